/*
 * Gatekeeps incoming XPC connections: each accepted one is bound to a requirement derived per call
 * and shares the single service_ object.
 */
#include "inventory/inventory_helper_listener_delegate.h"

#include <optional>
#include <string>

#include "common/code_signing_requirement.h"
#include "inventory/inventory_helper_protocol.h"
#include "platform/xpc/xpc_interface.h"

namespace velk::inventory {

// Default construction makes its own service, so two delegates built this way do not share one.
InventoryHelperListenerDelegate::InventoryHelperListenerDelegate()
    : InventoryHelperListenerDelegate(std::make_shared<InventoryHelperService>()) {}

InventoryHelperListenerDelegate::InventoryHelperListenerDelegate(
    std::shared_ptr<InventoryHelperService> service)
    : logger_(platform::os_log_create("velk-inventory", "IPC")), service_(std::move(service)) {}

bool InventoryHelperListenerDelegate::listenerShouldAcceptNewConnection(
    platform::NSXPCListener& /*listener*/,
    const std::shared_ptr<platform::NSXPCConnection>& newConnection) {
  // Built anew each time: the own signature is read per connection, nothing is cached.
  const std::optional<std::string> requirement = velk::codeSigningRequirement("velk-app");
  // The connection is refused and the fault logged; a later connection tries building the
  // requirement again.
  if (!requirement) {
    platform::os_log_fault(logger_, "Cannot authenticate the app without a signed Team identity");
    return false;
  }
  // Requirement, interface and exported object are all set before resume, since messages may
  // arrive once the connection runs.
  newConnection->setCodeSigningRequirement(*requirement);
  newConnection->setExportedInterface(
      platform::NSXPCInterface::interfaceWithProtocol(inventoryHelperProtocol()));
  newConnection->setExportedObject(service_);
  newConnection->resume();
  return true;
}

}  // namespace velk::inventory
