// velk-inventory: the container application's inventory service. Sets up the one listener and
// hands the thread to it for the rest of the process.
#include <memory>

#include "inventory/inventory_helper_listener_delegate.h"
#include "platform/xpc/xpc_listener.h"
#include "schema/support/protobuf_log.h"

int main() {
  velk::schema::installProtobufLogHandler();
  // Kept for the life of the process; there is no teardown.
  static const std::shared_ptr<velk::inventory::InventoryHelperListenerDelegate> delegate =
      std::make_shared<velk::inventory::InventoryHelperListenerDelegate>();
  static const std::shared_ptr<platform::NSXPCListener> listener =
      platform::NSXPCListener::serviceListener();
  listener->setDelegate(delegate);
  listener->resume();  // serves the main queue; never returns
}
