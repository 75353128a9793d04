#pragma once

// NEProvider: what a system extension's providers share, and the switch into system-extension
// mode.

#include <functional>
#include <memory>
#include <string>

namespace platform {

class NEFilterDataProvider;

// Info.plist: NetworkExtension / NEProviderClasses / this key names the filter data provider class.
inline constexpr const char* kFilterDataProviderClassKey = "com.apple.networkextension.filter-data";

class NEProvider {
 public:
  virtual ~NEProvider() = default;

  using FilterDataProviderFactory = std::function<std::shared_ptr<NEFilterDataProvider>()>;

  // Makes `className` creatable by name, as the Objective-C runtime makes every class. Call
  // before startSystemExtensionMode.
  static void registerFilterDataProviderClass(std::string className,
                                              FilterDataProviderFactory factory);

  // Creates the filter data provider that the main bundle's Info.plist names and serves it to
  // the system side: the flow source socket "<CFBundleIdentifier>.flows" in the runtime
  // directory. The socket is named after the bundle, which every extension has, not after its
  // Mach service, so that flows arrive whatever the extension's XPC configuration.
  // False, after a fault entry that says why (the Info.plist entry, or the socket path and the
  // reason), when the system side cannot be served: the extension then would never see a flow,
  // so the caller should end the process. Called once by main, before dispatch_main; later calls
  // answer as the first did.
  [[nodiscard]] static bool startSystemExtensionMode();
};

}  // namespace platform
