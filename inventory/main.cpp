// velk-inventory: the container application's inventory service. Sets up the one listener and
// hands the thread to it for the rest of the process.
#include <memory>

#include "common/program_arguments.h"
#include "inventory/inventory_helper_listener_delegate.h"
#include "platform/xpc/xpc_listener.h"
#include "schema/support/protobuf_log.h"

namespace {

constexpr const char* kUsage = R"(usage: velk-inventory
       velk-inventory --help
The inventory service of velk-app: answers requests for launch items, listening sockets and
system extensions on the listening socket it is started with (descriptor 3, LISTEN_FDS=1), as
`velk-app inventory` starts it, and serves only a velk-app signed by its own team. Without
that socket it logs a fault and exits with status 1. It takes no arguments.
)";

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = velk::answerArguments(argc, argv, "velk-inventory", kUsage)) {
    return *status;
  }
  velk::schema::installProtobufLogHandler();
  // Kept for the life of the process; there is no teardown.
  static const std::shared_ptr<velk::inventory::InventoryHelperListenerDelegate> delegate =
      std::make_shared<velk::inventory::InventoryHelperListenerDelegate>();
  static const std::shared_ptr<platform::NSXPCListener> listener =
      platform::NSXPCListener::serviceListener();
  listener->setDelegate(delegate);
  listener->resume();  // serves the main queue; never returns
}
