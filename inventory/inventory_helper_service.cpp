/*
 * Checks a requested inventory kind, runs the matching collector call on a serial utility-QoS
 * dispatch queue and passes the encoded HostInventory to the reply. invoke unpacks an XPC call
 * into collectInventory. collectInventory answers unknown kinds at once with empty data and queues
 * the rest, with performCollection as the queued body. The queue and the shared collector are
 * fixed at construction, so concurrent callers only read them, and the serial queue runs
 * collections one at a time in submission order.
 */
#include "inventory/inventory_helper_service.h"

#include <optional>
#include <utility>
#include <variant>

#include "schema/support/message_codec.h"

namespace velk::inventory {

InventoryHelperService::InventoryHelperService()
    : InventoryHelperService(std::make_shared<HelperInventoryCollector>()) {}

// The queue is serial, so the collector that the work items share by pointer is used by one queued
// collection at a time.
InventoryHelperService::InventoryHelperService(std::shared_ptr<HelperInventoryCollector> collector)
    : queue_(platform::dispatch_queue_create(
          kCollectQueueLabel, platform::dispatch_queue_attr_make_with_qos_class(
                                  platform::DISPATCH_QUEUE_SERIAL, platform::QOS_CLASS_UTILITY, 0))),
      collector_(std::move(collector)) {}

void InventoryHelperService::collectInventory(std::int64_t kind, Reply reply) const {
  const std::optional<InventoryHelperKind> known = inventoryHelperKind(kind);
  if (!known) {
    reply({});
    return;
  }
  // The lambda copies the shared_ptr, so the collector stays alive until the work item has run;
  // the reply is moved in and called once from the queue.
  platform::dispatch_async(queue_, [kind = *known, collector = collector_,
                                    reply = std::move(reply)] {
    performCollection(kind, *collector, reply);
  });
}

void InventoryHelperService::performCollection(InventoryHelperKind kind,
                                               HelperInventoryCollector& collector,
                                               const Reply& reply) {
  v1::HostInventory inventory;
  // There is no default case because collectInventory passes on only kinds that
  // inventoryHelperKind accepted, and those are these three.
  switch (kind) {
    case InventoryHelperKind::launchItems:
      inventory = collector.collectLaunchItems();
      break;
    case InventoryHelperKind::listeningSockets:
      inventory = collector.collectListeningSockets();
      break;
    case InventoryHelperKind::systemExtensions:
      inventory = collector.collectSystemExtensions();
      break;
  }
  // A failed encoding is answered with empty data, like an unknown kind.
  reply(schema::encode(inventory).value_or(std::vector<std::uint8_t>{}));
}

void InventoryHelperService::invoke(const std::string& selector,
                                    const std::vector<platform::XPCValue>& arguments,
                                    platform::XPCReplyBlock reply) {
  // A call with another selector, a wrong argument count or no reply block is dropped without any
  // reply.
  if (selector != kCollectInventorySelector || arguments.size() != 1 || !reply) return;
  const auto* kind = std::get_if<std::int64_t>(&arguments.front());
  // A non-integer argument is dropped in the same way; an integer outside the known kinds still
  // reaches collectInventory and gets empty data.
  if (kind == nullptr) return;
  // Wraps the XPC reply block so the byte vector goes back as a data value.
  collectInventory(*kind, [reply = std::move(reply)](std::vector<std::uint8_t> bytes) {
    reply(platform::XPCValue(std::move(bytes)));
  });
}

}  // namespace velk::inventory
