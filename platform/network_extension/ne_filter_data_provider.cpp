/*
 * Lets a filter provider hand its settings to the system-side host attached to it. The host
 * pointer is swapped under a lock, and a provider with no host answers at once with a
 * configuration-disabled error.
 */
#include "platform/network_extension/ne_filter_data_provider.h"

#include <utility>

namespace platform {

void NEFilterDataProvider::applySettings(const std::optional<NEFilterSettings>& settings,
                                         NEErrorCompletion completion) {
  std::shared_ptr<NEFilterProviderHost> host;
  {
    const std::lock_guard guard(lock_);
    // The host is copied out under the lock so the call below runs unlocked, and a detach running
    // at the same time cannot destroy the host mid-call.
    host = host_;
  }
  if (host == nullptr) {
    completion(NSError{std::string(NEFilterErrorDomain), NEFilterErrorConfigurationDisabled,
                       "The filter is not attached to the system", std::nullopt});
    return;
  }
  host->applySettings(settings, std::move(completion));
}

void NEFilterDataProvider::setProviderHost(std::shared_ptr<NEFilterProviderHost> host) {
  const std::lock_guard guard(lock_);
  host_ = std::move(host);
}

}  // namespace platform
