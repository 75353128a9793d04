// velk-filter: the content-filter system extension. NetworkExtension's system side creates the
// FilterDataProvider on its own (the Info.plist names its class); main only enters
// system-extension mode, starts the XPC server and parks the main thread.
//
// When the system side cannot be served (the platform has said why), the extension would never
// see a flow: it ends with status 1 rather than run on serving nothing. Without XPC it runs on
// and filters, as the server's start decides.

#include <memory>

#include "common/program_arguments.h"
#include "filter/filter_data_provider.h"
#include "filter/flow_ipc_server.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/network_extension/ne_filter_data_provider.h"

namespace {

constexpr const char* kUsage = R"(usage: velk-filter
       velk-filter --help
The content-filter system extension of velk, run from its bundle: X/Contents/MacOS/velk-filter
beside X/Contents/Info.plist, which names the provider class, the CFBundleIdentifier and the
NEMachServiceName. It serves the flow source (velk-flow-source) at the socket
CFBundleIdentifier.flows and velk-app at the socket of the Mach service, both in
VELK_RUNTIME_DIR, and drops the flows of the programs on the block list it keeps in
$XDG_DATA_HOME/Velk/enforcement-policy.pb. With VELK_FLOW_SOURCE=kernel (as root) it also
judges the real flows of its machine, through kernel rules of its own that it removes when it
ends by SIGTERM, SIGINT or SIGHUP. It runs until it is stopped by a signal, logging to standard
error (VELK_LOG_LEVEL, VELK_LOG_PRIVATE). It takes no arguments.
)";

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = velk::answerArguments(argc, argv, "velk-filter", kUsage)) return *status;
  // What the Objective-C runtime does for a class by itself: lets the system side create it by
  // name.
  platform::NEProvider::registerFilterDataProviderClass(
      "FilterDataProvider", [] { return std::make_shared<velk::filter::FilterDataProvider>(); });
  if (!platform::NEProvider::startSystemExtensionMode()) return 1;
  velk::filter::FlowIPCServer::shared()->start();
  platform::dispatch_main();
}
