// The container application's use of velk-inventory: start the helper with a listening socket
// of its own (descriptor 3, LISTEN_FDS=1), ask it for one kind of inventory, print the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/velk-app/output_format.h"

namespace velk::tools {

// "launchItems", "listeningSockets", "systemExtensions" or the number 1, 2, 3; nothing for any
// other text.
std::optional<std::int64_t> inventoryKindFromText(std::string_view text);

// Exit statuses of `velk-app inventory`.
enum InventoryExit : int {
  kInventoryComplete = 0,
  kInventoryCannotStart = 1,   // no socket or no helper process
  kInventoryNoReply = 3,       // refused, connection lost, helper ended, or time-out
  kInventoryEmptyReply = 4,    // empty or undecodable data
  kInventoryNotComplete = 5,   // a decoded inventory whose status is not complete
};

struct InventoryRun {
  std::string self;        // this program's path, whose signature the helper checks
  std::string helperPath;  // the velk-inventory to start
  std::int64_t kind = 0;
  int timeoutSeconds = 120;
  OutputFormat format = OutputFormat::kText;
};

// Starts the helper, makes one collectInventory:reply: request and prints the decoded
// HostInventory on standard output; stops the helper before returning. Without a reply it says
// on standard error what in the signatures or settings keeps the helper from serving.
int runInventory(const InventoryRun& run);

}  // namespace velk::tools
