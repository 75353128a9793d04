// velk-filter: the content-filter system extension. NetworkExtension's system side creates the
// FilterDataProvider on its own; main only enters system-extension mode, starts the XPC server
// and parks the main thread.

#include "filter/flow_ipc_server.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/network_extension/ne_filter_data_provider.h"

int main() {
  platform::NEProvider::startSystemExtensionMode();
  velk::filter::FlowIPCServer::shared()->start();
  platform::dispatch_main();
}
