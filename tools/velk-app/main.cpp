// velk-app: the container application's part, for trying the system and for end-to-end tests.
// It must be signed as "velk-app" by the programs' own team to be served.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

constexpr const char* kUsage = R"(usage:
  velk-app inventory KIND [--helper PATH] [--timeout SECONDS] [--json]
  velk-app filter SERVICE [--block PATH ...] [--seconds N] [--json]
  velk-app --help

inventory: starts velk-inventory with a listening socket of its own, asks it for one kind of
  inventory and prints the HostInventory. KIND is launchItems, listeningSockets or
  systemExtensions (or the number 1, 2 or 3). The helper is by default the inventory service of
  the application bundle this program is in (Contents/XPCServices/velk-inventory.xpc/Contents/
  MacOS/velk-inventory), else velk-inventory beside this program. --timeout: how long to wait
  for the reply (default 120 seconds). The helper ends when velk-app does. Exit status: 0
  complete, 1 not started, 3 no reply (refused, helper ended, time-out), 4 empty reply, 5 not
  complete.
filter: registers with velk-filter's Mach service SERVICE, hands over the block list when --block
  is given (each PATH made absolute; --block "" alone sends an empty list, which unblocks all)
  and prints flow events and drop reports until interrupted, or for N seconds. For each PATH it
  says first when the filter will not block the program meant: a system program (under /usr/
  but not /usr/local/, /bin/, /sbin/, /System/, /Library/Apple/), a symbolic link, a folder, no
  file. Exit status: 0 done, 3 not served (register: or the block list refused), 4 connection
  lost, 5 another application registered and took over.
--json prints each inventory, flow event and drop report as one JSON object per line.
Either way velk-app is served only when signed as "velk-app" by the services' own team, with
VELK_DEVELOPER_ROOT_CERTS naming that team's developer root.
)";

// What was wrong with the command line, then the usage; exit status 2.
int misuse(const std::string& what) {
  std::fprintf(stderr, "velk-app: %s\n%s", what.c_str(), kUsage);
  return 2;
}

std::optional<int> positive(const std::string& text) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value > 0) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Reads a number of seconds above 0 given to option `name` into `into`; what was wrong otherwise.
std::optional<std::string> readSeconds(const std::string& name, const std::string& value,
                                       int& into) {
  const auto seconds = positive(value);
  if (!seconds) return name + " takes a whole number of seconds above 0, not '" + value + "'";
  into = *seconds;
  return std::nullopt;
}

int cannotLeaveHardenedRuntime() {
  std::perror("velk-app: cannot give up the set-group-ID start for a service of this user");
  return EXIT_FAILURE;
}

// A path as given on the command line, made absolute against the working directory: the
// services compare paths as the kernel reports them.
std::string absolute(const std::string& path) {
  std::error_code error;
  const auto made = std::filesystem::absolute(path, error);
  return error ? path : made.lexically_normal().string();
}

// Where the inventory service is: in this program's application bundle when it runs from one
// (X/Contents/MacOS/velk-app), else beside this program.
std::string defaultHelper(const std::string& self) {
  const std::filesystem::path program(self);
  const auto macos = program.parent_path();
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
  for (std::size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--json") {
      format = velk::tools::OutputFormat::kJson;
      continue;
    }
    if (!args[i].starts_with("-")) return "unexpected argument '" + args[i] + "'";
    if (i + 1 >= args.size()) return args[i] + " needs a value";
    if (auto wrong = take(args[i], args[i + 1])) return wrong;
    ++i;
  }
  return std::nullopt;
}

int inventoryCommand(const std::string& self, const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1].starts_with("-")) {
    return misuse("inventory needs a KIND: launchItems, listeningSockets or systemExtensions");
  }
  const auto kind = velk::tools::inventoryKindFromText(args[1]);
  if (!kind) {
    return misuse("unknown inventory kind '" + args[1] +
                  "': launchItems, listeningSockets, systemExtensions, or a number");
  }
  velk::tools::InventoryRun run;
  run.self = self;
  run.helperPath = defaultHelper(self);
  run.kind = *kind;
  const auto wrong = readOptions(args, 2, run.format,
                                 [&](const std::string& name, const std::string& value)
                                     -> std::optional<std::string> {
    if (name == "--helper") {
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
  if (args.size() < 2 || args[1].starts_with("-")) {
    return misuse("filter needs the SERVICE velk-filter serves (its NEMachServiceName) first");
  }
  velk::tools::FilterRun run;
  run.self = self;
  run.service = args[1];
  std::vector<std::string> warnings;
  const auto wrong = readOptions(args, 2, run.format,
                                 [&](const std::string& name, const std::string& value)
                                     -> std::optional<std::string> {
    if (name == "--block") {
      run.applyPolicy = true;
      if (value.empty()) return std::nullopt;
      const std::string path = absolute(value);
      const auto advice = velk::tools::adviseBlockPath(path);
      if (advice.refusal) {
        return "cannot block " + velk::tools::printablePath(path) + ": " + *advice.refusal;
      }
      for (const std::string& warning : advice.warnings) {
        warnings.push_back("--block " + velk::tools::printablePath(path) + ": " + warning);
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
  for (const std::string& warning : warnings) std::fprintf(stderr, "velk-app: %s\n", warning.c_str());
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
  if ((!args.empty() && isHelp(args[0])) || (args.size() == 2 && isHelp(args[1]))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.empty()) return misuse("a command is needed: inventory or filter");
  velk::tools::catchStopSignals();
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (args[0] == "inventory") return inventoryCommand(self, args);
  if (args[0] == "filter") return filterCommand(self, args);
  return misuse("unknown command '" + args[0] + "': inventory or filter");
}
