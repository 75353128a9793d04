#pragma once

// NEProvider and the content-filter data provider base class (NEFilterDataProvider).
//
// The system side (NEFilterProviderHost: on Linux, the layer's flow source) creates the
// provider, attaches itself, starts the filter, calls handleNewFlow for every new flow and
// handleReport for the reports the verdicts asked for, and stops the filter at the end. It calls
// the provider from one queue at a time. A provider reaches the system side only through
// applySettings.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/foundation/ns_error.h"
#include "platform/network_extension/ne_filter_flow.h"
#include "platform/network_extension/ne_filter_new_flow_verdict.h"
#include "platform/network_extension/ne_filter_report.h"
#include "platform/network_extension/ne_filter_settings.h"
#include "platform/network_extension/ne_provider.h"

namespace platform {

inline constexpr std::string_view NEFilterErrorDomain = "NEFilterErrorDomain";
enum : long {
  NEFilterErrorConfigurationInvalid = 1,
  NEFilterErrorConfigurationDisabled = 2,
  NEFilterErrorConfigurationInternalError = 6,
};

// Any value may arrive; these are some of the named ones.
enum NEProviderStopReason : long {
  NEProviderStopReasonNone = 0,
  NEProviderStopReasonUserInitiated = 1,
  NEProviderStopReasonProviderFailed = 2,
  NEProviderStopReasonConfigurationDisabled = 9,
  NEProviderStopReasonConfigurationRemoved = 10,
  NEProviderStopReasonSuperceded = 11,
};

using NEErrorCompletion = std::function<void(std::optional<NSError> error)>;

// What the system does with a filter provider's requests.
class NEFilterProviderHost {
 public:
  virtual ~NEFilterProviderHost() = default;
  // Installs `settings` (nothing removes them) and then calls `completion` once, from any
  // thread, with nothing on success.
  virtual void applySettings(const std::optional<NEFilterSettings>& settings,
                             NEErrorCompletion completion) = 0;
};

class NEFilterDataProvider : public NEProvider {
 public:
  // `completion` takes the error that kept the filter from starting, or nothing.
  virtual void startFilterWithCompletionHandler(NEErrorCompletion completion) = 0;
  virtual void stopFilterWithReason(NEProviderStopReason reason,
                                    std::function<void()> completion) = 0;
  virtual NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<const NEFilterFlow>& flow) = 0;
  virtual void handleReport(const NEFilterReport& report) = 0;

  // Hands `settings` to the system side. Without one attached, `completion` gets
  // NEFilterErrorDomain / NEFilterErrorConfigurationDisabled at once.
  void applySettings(const std::optional<NEFilterSettings>& settings, NEErrorCompletion completion);

  // For the system side (and tests standing in for it): attaches it before the filter starts.
  void setProviderHost(std::shared_ptr<NEFilterProviderHost> host);

 private:
  std::mutex lock_;
  std::shared_ptr<NEFilterProviderHost> host_;  // guarded by lock_
};

}  // namespace platform
