// Accepts the container application's connections to the helper: each must satisfy the
// requirement built from the helper's own signature for "velk-app", and gets the one service.
// Called by the XPC machinery on its queues, possibly several at once; holds only immutable state.
#pragma once

#include <memory>

#include "inventory/inventory_helper_service.h"
#include "platform/log/os_log.h"
#include "platform/xpc/xpc_listener.h"

namespace velk::inventory {

class InventoryHelperListenerDelegate final : public platform::NSXPCListenerDelegate {
 public:
  // With a new service over the real system.
  InventoryHelperListenerDelegate();
  explicit InventoryHelperListenerDelegate(std::shared_ptr<InventoryHelperService> service);

  // Refuses every connection, with a fault entry each time, when the requirement cannot be built
  // (the helper's own signature has no usable team). Otherwise sets the requirement, exports the
  // service, resumes the connection and accepts it.
  bool listenerShouldAcceptNewConnection(
      platform::NSXPCListener& listener,
      const std::shared_ptr<platform::NSXPCConnection>& newConnection) override;

 private:
  const platform::os_log_t logger_;
  const std::shared_ptr<InventoryHelperService> service_;
};

}  // namespace velk::inventory
