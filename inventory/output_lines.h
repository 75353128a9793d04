// Cutting the text printed by a system tool into lines and fields.
#pragma once

#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

namespace velk::inventory {

// The non-empty lines of `output`, in order. A line ends at a line feed, vertical tab, form feed,
// carriage return, carriage return + line feed (one break), U+0085, U+2028 or U+2029.
std::vector<std::string_view> outputLines(std::string_view output);

// Replaces `fields` with the pieces of `line` between runs of U+0020 (a tab is part of a field);
// leading and trailing spaces give no empty field. Stops after `maximumFields` fields.
void splitAtSpaces(std::string_view line, std::vector<std::string_view>& fields,
                   std::size_t maximumFields = std::numeric_limits<std::size_t>::max());

// Replaces `columns` with the pieces of `line` between tabs, keeping empty ones: n tabs give
// n + 1 columns.
void splitAtTabs(std::string_view line, std::vector<std::string_view>& columns);

}  // namespace velk::inventory
