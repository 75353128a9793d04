// velk-app: the container application's part, for trying the system and for end-to-end tests.
// It must be signed as "velk-app" by the programs' own team to be served.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "schema/support/protobuf_log.h"
#include "tools/velk-app/block_path_advice.h"
#include "tools/velk-app/filter_client.h"
#include "tools/velk-app/hardened_runtime.h"
#include "tools/velk-app/inventory_client.h"
#include "tools/velk-app/stop_request.h"

namespace {

// Printed whole on standard output for --help, and after the reason on standard error for any
// misuse.
constexpr const char* kUsage = R"(usage:
  velk-app inventory KIND [--helper PATH] [--timeout SECONDS] [--json]
  velk-app filter SERVICE [--block PATH ...] [--seconds N] [--json]
  velk-app --help

inventory: starts velk-inventory with a listening socket of its own, asks it for one kind of
  inventory and prints the HostInventory. KIND is launchItems, listeningSockets or
  systemExtensions (or the number 1, 2 or 3), and comes before the options. The helper is by
  default the inventory service of the application bundle this program is in
  (Contents/XPCServices/velk-inventory.xpc/Contents/MacOS/velk-inventory), else velk-inventory
  beside this program. --timeout: how long to wait for the reply (default 120 seconds). The
  helper ends when velk-app does. Exit status: 0 complete, 1 not started, 3 no reply (refused,
  helper ended, time-out), 4 empty reply, 5 not complete.
filter: registers with velk-filter's Mach service SERVICE (given before the options), hands
  over the block list when --block is given (--block "" alone sends an empty list, which
  unblocks all) and prints flow events and drop reports until interrupted, or for N seconds.
  Each PATH is made absolute against the working directory, with . and .. resolved in its text
  (a/./b and a/x/../b become a/b), since the filter leaves out any path that contains /../
  (mind a symbolic link before a ..: the kernel resolves it first). For each PATH it
  says first when the filter will not block the program meant: a system program (under /usr/
  but not /usr/local/, /bin/, /sbin/, /System/, /Library/Apple/), a symbolic link, a folder, no
  file, or the same program as an earlier PATH. Exit status: 0 done, 3 not served (register:
  or the block list refused), 4 connection lost, 5 another application registered and took
  over.
Answers are printed as "register: YES" and "block list of N path(s): YES" (or NO, or no
answer); --json prints each answer, inventory, flow event and drop report as one JSON object
per line: {"register":"YES"}, {"blockList":"YES"}, {"inventory":...}, {"flowEvent":...},
{"dropReport":...}. A drop report holds, for each blocked program, the flows dropped since
since_unix_ms (when velk-filter started): running totals, sent again at each registration.
Both commands are served only when velk-app is signed as "velk-app" by the services' own team,
with VELK_DEVELOPER_ROOT_CERTS naming that team's developer root.
)";

// What was wrong with the command line, then the usage; exit status 2.
int misuse(const std::string& what) {
  // The usage follows the reason with no blank line between them, and 2 sets misuse apart from the
  // commands' own statuses 0, 1, 3, 4 and 5.
  std::fprintf(stderr, "velk-app: %s\n%s", what.c_str(), kUsage);
  return 2;
}

// Reads a number of seconds above 0 given to option `name` into `into`; what was wrong otherwise.
std::optional<std::string> readSeconds(const std::string& name, const std::string& value,
                                       int& into) {
  int seconds = 0;
  // from_chars takes no leading '+' or whitespace, so " 5" and "+5" stop early and fail the
  // whole-text check.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  const bool whole = !value.empty() && end == value.data() + value.size();
  // Only a positive value that overflows gets the 'too large' wording; "99999999999" reports the
  // int maximum, while "-99999999999" falls through to the general message.
  if (whole && error == std::errc::result_out_of_range && value.front() != '-') {
    return name + " " + value + " is too large: at most " +
           std::to_string(std::numeric_limits<int>::max()) + " seconds";
  }
  // An empty text, trailing characters ("12s"), zero and negatives ("-5" parses whole but is not
  // above 0) all end here, and `into` is left as it was.
  if (!whole || error != std::errc() || seconds <= 0) {
    return name + " takes a whole number of seconds above 0, not '" + value + "'";
  }
  into = seconds;
  return std::nullopt;
}

constexpr const char* kKinds =
    "launchItems, listeningSockets or systemExtensions, or the number 1, 2 or 3";

// Why `text` is no inventory kind.
std::string whyNotAKind(const std::string& text) {
  std::int64_t number = 0;
  // Parses as a 64-bit number only to tell apart the wording of the refusal; the kind itself was
  // already judged by inventoryKindFromText.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The empty check is needed because an empty text also leaves `end` at the end of the text.
  if (text.empty() || end != text.data() + text.size()) {
    return "unknown inventory kind '" + text + "': " + kKinds;
  }
  // For example, "99999999999999999999" overflows int64 and is named too large, while "7" and "-1"
  // parse and reach the last message, that there is no such kind.
  if (error == std::errc::result_out_of_range) {
    return "the number " + text + " is too large for an inventory kind: " + kKinds;
  }
  return "there is no inventory kind " + text + ": " + kKinds;
}

// What is wrong when the first argument of a command, which names what it works on (`what`,
// described by `meaning`), is missing or an option; nothing when it is there.
std::optional<std::string> wrongFirstArgument(const std::vector<std::string>& args,
                                              const std::string& what, const std::string& meaning,
                                              std::initializer_list<std::string_view> options) {
  const std::string& command = args[0];
  // args[0] always holds the command name, since main dispatches on it before calling here.
  if (args.size() < 2) return command + " needs a " + what + ": " + meaning;
  const std::string& first = args[1];
  for (const std::string_view option : options) {
    if (first == option) {
      return command + " takes its " + what + " first, then the options: '" + first +
             "' came before it";
    }
  }
  // A negative number is for the caller to judge (an inventory kind -1 is no kind).
  const bool number = first.size() > 1 && first[0] == '-' &&
                      first.find_first_not_of("0123456789", 1) == std::string::npos;
  // A lone "-" is no number (its size is 1), so it is named an unknown option; "-1" passes through
  // for the kind parser to reject.
  if (first.starts_with("-") && !number) {
    return "unknown option '" + first + "' of " + command + "; its " + what + " comes first";
  }
  return std::nullopt;
}

int cannotLeaveHardenedRuntime() {
  // perror appends the text of the current errno, which is whatever leaveHardenedRuntime left
  // behind.
  std::perror("velk-app: cannot give up the set-group-ID start for a service of this user");
  return EXIT_FAILURE;
}

// A path as given on the command line, made absolute against the working directory: the
// services compare paths as the kernel reports them.
std::string absolute(const std::string& path) {
  std::error_code error;
  const auto made = std::filesystem::absolute(path, error);
  // When absolute() fails, the path is kept as given; otherwise lexical_normal resolves . and ..
  // in the text only, so with working directory /w, "a/x/../b" becomes "/w/a/b" without following
  // links.
  return error ? path : made.lexically_normal().string();
}

// Where the inventory service is: in this program's application bundle when it runs from one
// (X/Contents/MacOS/velk-app), else beside this program.
std::string defaultHelper(const std::string& self) {
  const std::filesystem::path program(self);
  const auto macos = program.parent_path();
  // For "/X/Contents/MacOS/velk-app" this gives
  // "/X/Contents/XPCServices/velk-inventory.xpc/Contents/MacOS/velk-inventory"; for
  // "/opt/bin/velk-app", "/opt/bin/velk-inventory". An empty `self` yields the relative
  // "velk-inventory".
  if (macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents") {
    return (macos.parent_path() / "XPCServices/velk-inventory.xpc/Contents/MacOS/velk-inventory")
        .string();
  }
  return (macos / "velk-inventory").string();
}

// The options of a command: --json, and those taking a value, which `take` reads. Returns what
// was wrong, or nothing.
template <typename Take>
std::optional<std::string> readOptions(const std::vector<std::string>& args, std::size_t from,
                                       velk::tools::OutputFormat& format, Take take) {
  // --json may come anywhere among the options; every other option consumes the next argument as
  // its value even when that value starts with "-", so "--block --json" blocks a path "--json".
  for (std::size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--json") {
      format = velk::tools::OutputFormat::kJson;
      continue;
    }
    // A second operand after the first argument, such as "filter svc extra", is refused here.
    if (!args[i].starts_with("-")) return "unexpected argument '" + args[i] + "'";
    if (i + 1 >= args.size()) return args[i] + " needs a value";
    if (auto wrong = take(args[i], args[i + 1])) return wrong;
    ++i;
  }
  return std::nullopt;
}

int inventoryCommand(const std::string& self, const std::vector<std::string>& args) {
  // The kind must come first so that a value such as "--timeout 5" is never mistaken for it.
  if (auto wrong = wrongFirstArgument(args, "KIND", kKinds, {"--json", "--helper", "--timeout"})) {
    return misuse(*wrong);
  }
  const auto kind = velk::tools::inventoryKindFromText(args[1]);
  if (!kind) return misuse(whyNotAKind(args[1]));
  velk::tools::InventoryRun run;
  run.self = self;
  // The default is set before the options are read so that --helper, when given, replaces it.
  run.helperPath = defaultHelper(self);
  run.kind = *kind;
  const auto wrong = readOptions(args, 2, run.format,
                                 [&](const std::string& name, const std::string& value)
                                     -> std::optional<std::string> {
    if (name == "--helper") {
      // A repeated --helper or --timeout keeps the last value given.
      run.helperPath = absolute(value);
    } else if (name == "--timeout") {
      return readSeconds(name, value, run.timeoutSeconds);
    } else {
      return "unknown option '" + name + "' of inventory";
    }
    return std::nullopt;
  });
  if (wrong) return misuse(*wrong);
  // The helper runs as this user, who could then trace it and it as well.
  if (!velk::tools::leaveHardenedRuntime()) return cannotLeaveHardenedRuntime();
  // An inventory cut short by a signal is not an answer: the caller learns which signal it was.
  velk::tools::leave(velk::tools::runInventory(run), velk::tools::OnStop::endBySignal);
}

int filterCommand(const std::string& self, const std::vector<std::string>& args) {
  if (auto wrong = wrongFirstArgument(args, "SERVICE",
                                      "the Mach service velk-filter serves (its NEMachServiceName)",
                                      {"--json", "--block", "--seconds"})) {
    return misuse(*wrong);
  }
  velk::tools::FilterRun run;
  run.self = self;
  // The service name is taken as given; whether it exists is only learned when runFilter
  // registers.
  run.service = args[1];
  std::vector<std::string> warnings;
  const auto wrong = readOptions(args, 2, run.format,
                                 [&](const std::string& name, const std::string& value)
                                     -> std::optional<std::string> {
    if (name == "--block") {
      // Set before the empty check, so --block "" alone still sends a list, an empty one.
      run.applyPolicy = true;
      if (value.empty()) return std::nullopt;
      const std::string path = absolute(value);
      const auto advice = velk::tools::adviseBlockPath(path);
      if (advice.refusal) {
        // A refusal is a misuse of the command line: it ends the run with status 2 before anything
        // is sent.
        return "cannot block " + velk::tools::printablePath(path) + ": " + *advice.refusal;
      }
      for (const std::string& warning : advice.warnings) {
        warnings.push_back("--block " + velk::tools::printablePath(path) + ": " + warning);
      }
      // A duplicate is warned about but still appended, so the list sent may repeat a program; the
      // warning says the filter keeps it once.
      if (const auto same = velk::tools::sameProgramAs(path, run.blockedPaths)) {
        warnings.push_back(
            "--block " + velk::tools::printablePath(path) + ": " +
            (*same == path ? std::string("given twice")
                           : "the same program as --block " + velk::tools::printablePath(*same) +
                                 " (the filter compares paths in Unicode's composed form, NFC)") +
            ": the filter keeps it once");
      }
      run.blockedPaths.push_back(path);
    } else if (name == "--seconds") {
      return readSeconds(name, value, run.seconds);
    } else {
      return "unknown option '" + name + "' of filter";
    }
    return std::nullopt;
  });
  if (wrong) return misuse(*wrong);
  // Warnings are printed only after the whole command line parsed, so a later misuse shows the
  // usage without them.
  for (const std::string& warning : warnings) std::fprintf(stderr, "velk-app: %s\n", warning.c_str());
  // The runtime is dropped only when the service is served by this same user; otherwise the
  // process keeps it.
  if (velk::tools::servedByOwnUser(run.service) && !velk::tools::leaveHardenedRuntime()) {
    return cannotLeaveHardenedRuntime();
  }
  // Printing until interrupted is how a filter run ends: done, status 0.
  velk::tools::leave(velk::tools::runFilter(run), velk::tools::OnStop::exitWithStatus);
}

}  // namespace

int main(int argc, char** argv) {
  velk::tools::stopBeingDumpableWhereStillCheckable();
  velk::schema::installProtobufLogHandler();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto isHelp = [](const std::string& arg) { return arg == "--help" || arg == "-h"; };
  // Help is given for "--help" first, or as the second of exactly two arguments, so "filter
  // --help" prints the usage but "filter svc --help" is handled by the command.
  if ((!args.empty() && isHelp(args[0])) || (args.size() == 2 && isHelp(args[1]))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.empty()) return misuse("a command is needed: inventory or filter");
  // The stop handlers are installed before watchOutput starts its thread, the order stop_request.h
  // asks for, and after the help and misuse exits, which need neither.
  velk::tools::catchStopSignals();
  velk::tools::watchOutput();
  std::error_code error;
  // The error is not checked: on failure `self` is empty and defaultHelper falls back to a
  // relative "velk-inventory".
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (args[0] == "inventory") return inventoryCommand(self, args);
  if (args[0] == "filter") return filterCommand(self, args);
  return misuse("unknown command '" + args[0] + "': inventory or filter");
}
