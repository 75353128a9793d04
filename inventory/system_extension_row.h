// The installed system extensions that `systemextensionsctl list` prints, read from its output
// text. Pure functions: no state, no logging; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::inventory {

enum class SystemExtensionActivation { enabled, disabled, waitingForUser, other };

struct SystemExtensionRow {
  std::string identifier;                     // bundle identifier, without the version
  std::optional<std::string> teamIdentifier;  // absent when the table shows none
  SystemExtensionActivation activation = SystemExtensionActivation::other;

  friend bool operator==(const SystemExtensionRow&, const SystemExtensionRow&) = default;
};

// The table rows of one run in output order, or nothing when the output is unparsable: no
// "N extension(s)" count line, a count that does not read, a row without an identifier, or a
// number of rows other than the count.
std::optional<std::vector<SystemExtensionRow>> parseSystemExtensionList(std::string_view output);

// Classifies the text of a state column such as "[activated enabled]". Never fails.
SystemExtensionActivation classifyActivation(std::string_view state);

}  // namespace velk::inventory
