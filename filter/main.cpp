// velk-filter: the content-filter system extension. NetworkExtension's system side creates the
// FilterDataProvider on its own (the Info.plist names its class); main only enters
// system-extension mode, starts the XPC server and parks the main thread.

#include <memory>

#include "filter/filter_data_provider.h"
#include "filter/flow_ipc_server.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/network_extension/ne_filter_data_provider.h"

int main() {
  // What the Objective-C runtime does for a class by itself: lets the system side create it by
  // name.
  platform::NEProvider::registerFilterDataProviderClass(
      "FilterDataProvider", [] { return std::make_shared<velk::filter::FilterDataProvider>(); });
  platform::NEProvider::startSystemExtensionMode();
  velk::filter::FlowIPCServer::shared()->start();
  platform::dispatch_main();
}
