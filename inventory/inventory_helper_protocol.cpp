#include "inventory/inventory_helper_protocol.h"

namespace velk::inventory {

std::optional<InventoryHelperKind> inventoryHelperKind(std::int64_t value) {
  // One unsigned comparison rejects 0, every negative number and everything above 3.
  if (static_cast<std::uint64_t>(value) - 1 > 2) return std::nullopt;
  return static_cast<InventoryHelperKind>(value);
}

const platform::XPCProtocolDescription& inventoryHelperProtocol() {
  static const platform::XPCProtocolDescription protocol{
      "InventoryHelperProtocol",
      {{kCollectInventorySelector, {platform::XPCValueKind::int64}, platform::XPCValueKind::data}}};
  return protocol;
}

}  // namespace velk::inventory
