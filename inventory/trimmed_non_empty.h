// Trimming of blanks in texts read from property lists and tool output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::inventory {

// `text` without leading and trailing blanks: tabs and Unicode space separators (category Zs).
// Line breaks are not blanks.
std::string_view trimmingBlanks(std::string_view text);

// The trimmed text, or nothing when only blanks (or nothing) remain.
std::optional<std::string> trimmedNonEmpty(std::string_view text);

}  // namespace velk::inventory
