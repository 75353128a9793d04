// A stand-in for macOS's /usr/bin/systemextensionsctl, as far as velk-inventory uses it:
//
//   velk-systemextensionsctl list
//
// Linux has no system extensions: it prints the macOS layout of a fixed list that holds the one
// extension of this product, velk-filter, as activated and enabled, so that the whole path from
// tool output to inventory is exercised. The list is the same on every run.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: systemextensionsctl list\n"
      "Prints the system extensions in the layout of macOS systemextensionsctl: a fixed list\n"
      "holding velk-filter (a stand-in for /usr/bin/systemextensionsctl).\n";
  const std::string command = argc == 2 ? argv[1] : "";
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command != "list") {
    const std::string first = argc > 1 ? argv[1] : "";
    const std::string wrong = argc == 1        ? "a command is needed: this stand-in knows list"
                              : first == "list" ? "list takes no arguments"
                                                : "unknown command '" + first +
                                                      "': this stand-in knows list";
    std::fprintf(stderr, "systemextensionsctl: %s\n%s", wrong.c_str(), kUsage);
    return 2;
  }
  std::fputs(
      "1 extension(s)\n"
      "--- com.apple.system_extension.network_extension\n"
      "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n"
      "*\t*\t-\tcom.velk.filter (1.0/1)\tvelk-filter\t[activated enabled]\n",
      stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
