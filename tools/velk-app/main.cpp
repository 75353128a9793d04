// velk-app: the container application's part, for trying the system and for end-to-end tests.
// It must be signed as "velk-app" by the programs' own team to be served.
//
//   velk-app inventory KIND [--helper PATH] [--timeout SECONDS]
//       starts velk-inventory (default: beside this program) with a listening socket of its own,
//       asks it for KIND (launchItems, listeningSockets, systemExtensions, or a number) and
//       prints the HostInventory.
//   velk-app filter SERVICE [--block PATH ...] [--seconds N]
//       registers with velk-filter's Mach service SERVICE, hands over the block list when
//       --block is given (--block "" alone sends an empty list) and prints flow events and drop
//       reports until interrupted, or for N seconds.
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

constexpr const char* kUsage =
    "usage: velk-app inventory KIND [--helper PATH] [--timeout SECONDS]\n"
    "       velk-app filter SERVICE [--block PATH ...] [--seconds N]\n";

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
  return 64;
}

std::string besideThisProgram(const std::string& name) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? name : (self.parent_path() / name).string();
}

}  // namespace

int main(int argc, char** argv) {
  velk::schema::installProtobufLogHandler();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Connection threads may still be running: leave without running static destructors under them.
  auto leave = [](int code) {
    std::fflush(stdout);
    std::_Exit(code);
  };
  if (args.size() >= 2 && args[0] == "inventory") {
    const auto kind = velk::tools::inventoryKindFromText(args[1]);
    std::string helper = besideThisProgram("velk-inventory");
    int timeout = 120;
    for (std::size_t i = 2; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage();
      if (args[i] == "--helper") {
        helper = args[i + 1];
      } else if (args[i] == "--timeout" && positive(args[i + 1])) {
        timeout = *positive(args[i + 1]);
      } else {
        return usage();
      }
    }
    if (!kind) return usage();
    leave(velk::tools::runInventory(helper, *kind, timeout));
  }
  if (args.size() >= 2 && args[0] == "filter") {
    std::vector<std::string> blocked;
    bool applyPolicy = false;
    int seconds = 0;
    for (std::size_t i = 2; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage();
      if (args[i] == "--block") {
        applyPolicy = true;
        if (!args[i + 1].empty()) blocked.push_back(args[i + 1]);
      } else if (args[i] == "--seconds" && positive(args[i + 1])) {
        seconds = *positive(args[i + 1]);
      } else {
        return usage();
      }
    }
    leave(velk::tools::runFilter(args[1], blocked, applyPolicy, seconds));
  }
  return usage();
}
