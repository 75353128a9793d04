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
  // the system side: the flow source socket "<NEMachServiceName>.flows" in the runtime directory.
  // A missing name, an unknown class or a socket that cannot be made is logged, and the process
  // then gets no flows. Called once by main, before dispatch_main; later calls do nothing.
  static void startSystemExtensionMode();
};

}  // namespace platform
