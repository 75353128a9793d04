// The XPC protocol of the inventory helper, and the kinds of inventory it can be asked for.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/xpc/protocol_description.h"

namespace velk::inventory {

// Carried over XPC as a signed 64-bit integer.
enum class InventoryHelperKind : std::int64_t {
  launchItems = 1,
  listeningSockets = 2,
  systemExtensions = 3,
};

// The kind of `value`, or nothing for any other number.
std::optional<InventoryHelperKind> inventoryHelperKind(std::int64_t value);

inline constexpr const char* kCollectInventorySelector = "collectInventory:reply:";

// One method: collectInventory:reply: takes the kind and replies with the encoded
// velk.v1.HostInventory, or empty data for an unknown kind or a failed encoding.
const platform::XPCProtocolDescription& inventoryHelperProtocol();

}  // namespace velk::inventory
