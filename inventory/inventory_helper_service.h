// The object the helper exports to the container application: it takes inventory requests, runs
// each collection on the one serial collect queue, and replies with the encoded HostInventory.
//
// collectInventory may be called from any thread (the XPC machinery calls it on connection
// queues, possibly several at once): it only reads immutable fields and queues work. Every
// accepted request is answered exactly once. Nothing here logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inventory/helper_inventory_collector.h"
#include "inventory/inventory_helper_protocol.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/xpc/xpc_connection.h"

namespace velk::inventory {

inline constexpr const char* kCollectQueueLabel = "velk-inventory.collect";

class InventoryHelperService final : public platform::NSXPCExportedObject {
 public:
  using Reply = std::function<void(std::vector<std::uint8_t>)>;

  // With a new collector (and inspector) over the real system.
  InventoryHelperService();
  explicit InventoryHelperService(std::shared_ptr<HelperInventoryCollector> collector);

  // An unknown kind is answered at once, on the calling thread, with empty data. Otherwise the
  // collection is queued and `reply` is called from the collect queue once it is done; this
  // returns before any collection.
  void collectInventory(std::int64_t kind, Reply reply) const;

  // One collection, encoded: the body of each queued work item.
  static void performCollection(InventoryHelperKind kind, HelperInventoryCollector& collector,
                                const Reply& reply);

  // The XPC entry point; the exported interface lets only collectInventory:reply: through.
  void invoke(const std::string& selector, const std::vector<platform::XPCValue>& arguments,
              platform::XPCReplyBlock reply) override;

 private:
  const platform::dispatch_queue_t queue_;
  const std::shared_ptr<HelperInventoryCollector> collector_;
};

}  // namespace velk::inventory
