#pragma once

#include <string>
#include <vector>

namespace velk::inventory::testing {

// A tool's output made of `all`, each line ended by `end`.
inline std::string lines(const std::vector<std::string>& all, const std::string& end = "\n") {
  std::string text;
  for (const std::string& line : all) text += line + end;
  return text;
}

}  // namespace velk::inventory::testing
