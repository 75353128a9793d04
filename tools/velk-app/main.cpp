// velk-app: the container application's part, for trying the system and for end-to-end tests.
// It must be signed as "velk-app" by the programs' own team to be served.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "schema/support/protobuf_log.h"
#include "tools/velk-app/filter_client.h"
#include "tools/velk-app/inventory_client.h"

namespace {

constexpr const char* kUsage = R"(usage:
  velk-app inventory KIND [--helper PATH] [--timeout SECONDS] [--json]
  velk-app filter SERVICE [--block PATH ...] [--seconds N] [--json]
  velk-app --help

inventory: starts velk-inventory with a listening socket of its own, asks it for one kind of
  inventory and prints the HostInventory. KIND is launchItems, listeningSockets or
  systemExtensions (or the number 1, 2 or 3). The helper is by default the inventory service of
  the application bundle this program is in (Contents/XPCServices/velk-inventory.xpc/Contents/
  MacOS/velk-inventory), else velk-inventory beside this program. Exit status: 0 complete, 1 not
  started, 3 no reply (refused, helper ended, time-out), 4 empty reply, 5 not complete.
filter: registers with velk-filter's Mach service SERVICE, hands over the block list when --block
  is given (each PATH made absolute; --block "" alone sends an empty list, which unblocks all)
  and prints flow events and drop reports until interrupted, or for N seconds. Exit status: 0
  done, 3 not served (register: or the block list refused), 4 connection lost, 5 another
  application registered and took over.
--json prints each inventory, flow event and drop report as one JSON object per line.
Either way velk-app is served only when signed as "velk-app" by the services' own team, with
VELK_DEVELOPER_ROOT_CERTS naming that team's developer root.
)";

std::optional<int> positive(const std::string& text) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value > 0) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// A process of the same user may attach to a dumpable velk-app (ptrace) and speak for it. A
// process that is not dumpable lets only processes with CAP_SYS_PTRACE attach to it or read its
// executable (/proc/PID/exe), which the services' peer check reads. velk-inventory runs with
// velk-app's own credentials, so velk-app gives up being dumpable only when it holds that
// capability itself (then so does the helper, as does a service running as root).
void stopBeingDumpableWhereStillCheckable() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  if ((data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE)) != 0) {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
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

}  // namespace

int main(int argc, char** argv) {
  stopBeingDumpableWhereStillCheckable();
  velk::schema::installProtobufLogHandler();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto isHelp = [](const std::string& arg) { return arg == "--help" || arg == "-h"; };
  if ((!args.empty() && isHelp(args[0])) || (args.size() == 2 && isHelp(args[1]))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Connection threads may still be running: leave without running static destructors under them.
  auto leave = [](int code) {
    std::fflush(stdout);
    std::_Exit(code);
  };
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (args.size() >= 2 && args[0] == "inventory") {
    const auto kind = velk::tools::inventoryKindFromText(args[1]);
    velk::tools::InventoryRun run;
    run.self = self;
    run.helperPath = defaultHelper(self);
    run.kind = kind.value_or(0);
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--json") {
        run.format = velk::tools::OutputFormat::kJson;
      } else if (i + 1 >= args.size()) {
        return usage();
      } else if (args[i] == "--helper") {
        run.helperPath = absolute(args[++i]);
      } else if (args[i] == "--timeout" && positive(args[i + 1])) {
        run.timeoutSeconds = *positive(args[++i]);
      } else {
        return usage();
      }
    }
    if (!kind) return usage();
    leave(velk::tools::runInventory(run));
  }
  if (args.size() >= 2 && args[0] == "filter" && !args[1].starts_with("-")) {
    velk::tools::FilterRun run;
    run.self = self;
    run.service = args[1];
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--json") {
        run.format = velk::tools::OutputFormat::kJson;
      } else if (i + 1 >= args.size()) {
        return usage();
      } else if (args[i] == "--block") {
        run.applyPolicy = true;
        if (!args[++i].empty()) run.blockedPaths.push_back(absolute(args[i]));
      } else if (args[i] == "--seconds" && positive(args[i + 1])) {
        run.seconds = *positive(args[++i]);
      } else {
        return usage();
      }
    }
    leave(velk::tools::runFilter(run));
  }
  return usage();
}
