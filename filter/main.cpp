// velk-filter: the content-filter system extension. NetworkExtension's system side creates the
// FilterDataProvider on its own (the Info.plist names its class); main only enters
// system-extension mode, starts the XPC server and parks the main thread.
//
// When the system side cannot be served (the platform has said why), the extension would never
// see a flow: it ends with status 1 rather than run on serving nothing. Without XPC it runs on
// and filters, as the server's start decides.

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
  if (!platform::NEProvider::startSystemExtensionMode()) return 1;
  velk::filter::FlowIPCServer::shared()->start();
  platform::dispatch_main();
}
