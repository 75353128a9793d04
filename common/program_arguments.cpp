/*
 * Decides from the command line whether a background program goes on, and with which exit status
 * it ends otherwise. Usage goes to standard output only when it is asked for.
 */
#include "common/program_arguments.h"

#include <cstdio>
#include <string>

namespace velk {

std::optional<int> answerArguments(int argc, const char* const* argv, std::string_view program,
                                   std::string_view usage) {
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    // A failed flush, such as on a closed output, turns the help answer into status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const std::string message = std::string(program) + ": takes no arguments, but was given '" +
                              std::string(first) + "'" + (argc > 2 ? " and more" : "") + "\n";
  std::fputs(message.c_str(), stderr);
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return 2;
}

}  // namespace velk
