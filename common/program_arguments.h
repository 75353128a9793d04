#pragma once

// The command line of the two background programs, which the system starts without arguments:
// a person who runs one with --help learns what it is, and any other argument is refused before
// the program does anything.

#include <optional>
#include <string_view>

namespace velk {

// Nothing when there are no arguments: the program goes on. For "--help" or "-h" alone, prints
// `usage` on standard output and gives 0; for anything else, says what was wrong and prints
// `usage` on standard error, and gives 2. The program then ends with the status given.
std::optional<int> answerArguments(int argc, const char* const* argv, std::string_view program,
                                   std::string_view usage);

}  // namespace velk
