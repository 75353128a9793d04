#include "platform/network_extension/ne_provider.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/dispatch/no_destructor.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/log/os_log.h"
#include "platform/network_extension/ne_filter_flow_source.h"
#include "platform/xpc/unix_socket.h"

namespace platform {
namespace {

const os_log_t& providerLog() {
  static const os_log_t log = os_log_create("velk.platform", "network_extension");
  return log;
}

struct Registry {
  std::mutex lock;
  std::map<std::string, NEProvider::FilterDataProviderFactory> factories;  // guarded by lock
  bool started = false;                                                    // guarded by lock
  std::unique_ptr<NEFilterFlowSource> source;                              // guarded by lock
};

Registry& registry() {
  static NoDestructor<Registry> shared;
  return *shared;
}

const std::string* textAt(const PropertyList& dictionary, const char* key) {
  const PropertyList* value = dictionary.objectForKey(key);
  return value == nullptr ? nullptr : value->stringValue();
}

}  // namespace

void NEProvider::registerFilterDataProviderClass(std::string className,
                                                 FilterDataProviderFactory factory) {
  Registry& shared = registry();
  const std::lock_guard guard(shared.lock);
  shared.factories[std::move(className)] = std::move(factory);
}

void NEProvider::startSystemExtensionMode() {
  Registry& shared = registry();
  const std::lock_guard guard(shared.lock);
  if (shared.started) return;
  shared.started = true;

  const auto extension = NSBundle::mainBundle()->objectForInfoDictionaryKey("NetworkExtension");
  const PropertyList* classes = extension ? extension->objectForKey("NEProviderClasses") : nullptr;
  const std::string* className = classes ? textAt(*classes, kFilterDataProviderClassKey) : nullptr;
  const std::string* service = extension ? textAt(*extension, "NEMachServiceName") : nullptr;
  if (className == nullptr || service == nullptr) {
    os_log_error(providerLog(), "The Info.plist names no filter data provider and service");
    return;
  }
  const auto factory = shared.factories.find(*className);
  if (factory == shared.factories.end()) {
    os_log_error(providerLog(), "No provider class %{public}s", *className);
    return;
  }
  const std::string directory = xpc::runtimeDirectory();
  const int error = xpc::prepareRuntimeDirectory(directory);
  const auto path = xpc::servicePath(directory, *service + ".flows");
  if (error != 0 || !path) {
    os_log_error(providerLog(), "Cannot serve the flow source in %{public}s: %{public}s", directory,
                 std::string(std::strerror(error != 0 ? error : path.error)));
    return;
  }
  shared.source = NEFilterFlowSource::listen(*path.value, factory->second());
}

}  // namespace platform
