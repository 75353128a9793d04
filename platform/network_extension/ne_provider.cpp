#include "platform/network_extension/ne_provider.h"

#include <cerrno>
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

// Why the runtime directory cannot hold the socket, in words a person can act on.
std::string runtimeDirectoryFault(const std::string& directory, int error) {
  switch (error) {
    case ENOTDIR:
      return "the runtime directory " + directory +
             " is not a directory (it may be a link, or lie under a file)";
    case EPERM:
      return "the runtime directory " + directory +
             " must belong to this user or root and be writable by no one else";
    default:
      return "the runtime directory " + directory + ": " + std::strerror(error);
  }
}

std::string listeningFault(int error) {
  switch (error) {
    case EADDRINUSE:
      return "another process serves it already";
    case EEXIST:
      return "a file that is not a socket is in the way";
    default:
      return std::strerror(error);
  }
}

}  // namespace

void NEProvider::registerFilterDataProviderClass(std::string className,
                                                 FilterDataProviderFactory factory) {
  Registry& shared = registry();
  const std::lock_guard guard(shared.lock);
  shared.factories[std::move(className)] = std::move(factory);
}

bool NEProvider::startSystemExtensionMode() {
  Registry& shared = registry();
  const std::lock_guard guard(shared.lock);
  if (shared.started) return shared.source != nullptr;
  shared.started = true;

  const auto bundle = NSBundle::mainBundle();
  const auto extension = bundle->objectForInfoDictionaryKey("NetworkExtension");
  const PropertyList* classes = extension ? extension->objectForKey("NEProviderClasses") : nullptr;
  const std::string* className = classes ? textAt(*classes, kFilterDataProviderClassKey) : nullptr;
  if (className == nullptr) {
    os_log_fault(providerLog(),
                 "%{public}s/Contents/Info.plist names no filter data provider class under "
                 "NetworkExtension / NEProviderClasses / %{public}s",
                 bundle->bundlePath(), std::string(kFilterDataProviderClassKey));
    return false;
  }
  const auto identifier = bundle->objectForInfoDictionaryKey("CFBundleIdentifier");
  const std::string* bundleIdentifier = identifier ? identifier->stringValue() : nullptr;
  if (bundleIdentifier == nullptr) {
    os_log_fault(providerLog(),
                 "%{public}s/Contents/Info.plist has no CFBundleIdentifier to name the flow "
                 "source socket after",
                 bundle->bundlePath());
    return false;
  }
  const auto factory = shared.factories.find(*className);
  if (factory == shared.factories.end()) {
    os_log_fault(providerLog(), "No filter data provider class named %{public}s", *className);
    return false;
  }

  const std::string directory = xpc::runtimeDirectory();
  const std::string name = *bundleIdentifier + ".flows";
  const auto path = xpc::servicePath(directory, name);
  if (!path) {
    os_log_fault(providerLog(), "Cannot serve the flow source at %{public}s/%{public}s: %{public}s",
                 directory, name,
                 std::string(path.error == EINVAL ? "the bundle identifier is not a file name"
                                                  : std::strerror(path.error)));
    return false;
  }
  if (const int error = xpc::prepareRuntimeDirectory(directory); error != 0) {
    os_log_fault(providerLog(), "Cannot serve the flow source at %{public}s: %{public}s",
                 *path.value, runtimeDirectoryFault(directory, error));
    return false;
  }
  auto source = NEFilterFlowSource::listen(*path.value, factory->second());
  if (!source) {
    os_log_fault(providerLog(), "Cannot serve the flow source at %{public}s: %{public}s",
                 *path.value, listeningFault(source.error));
    return false;
  }
  shared.source = std::move(*source.value);
  return true;
}

}  // namespace platform
