#pragma once

// The one filter of the extension as the system side runs it: the provider, whether its filter
// runs, and the settings it applied. Every flow source of the process (the scripted one, the
// kernel one) goes through the same session, so that the provider is called one call at a time
// and all of them agree on whether the filter runs:
//   start while it runs           -> kAlreadyStarted, the provider is not called
//   stop, flow or report while it does not run -> not handed to the provider
// Thread safety: every member may be called from any thread; provider calls are serialised.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/network_extension/ne_filter_data_provider.h"

namespace platform {

class NEFilterSession {
 public:
  // Attaches itself to `provider` as its host; detaches when it goes away.
  explicit NEFilterSession(std::shared_ptr<NEFilterDataProvider> provider);
  ~NEFilterSession();
  NEFilterSession(const NEFilterSession&) = delete;
  NEFilterSession& operator=(const NEFilterSession&) = delete;

  enum class StartOutcome { kStarted, kAlreadyStarted, kFailed };
  struct StartResult {
    StartOutcome outcome = StartOutcome::kFailed;
    std::optional<NSError> error;  // the provider's, for kFailed
  };
  StartResult start();
  // False when the filter was not running.
  bool stop(NEProviderStopReason reason);
  // The provider's verdict; nothing while the filter does not run.
  std::optional<NEFilterNewFlowVerdict> handleNewFlow(const std::shared_ptr<const NEFilterFlow>& flow);
  // False while the filter does not run.
  bool handleReport(const NEFilterReport& report);

  bool isRunning() const;
  std::optional<NEFilterSettings> appliedSettings() const;

  // Called after the filter started (true) and after it stopped (false), on the thread that
  // started or stopped it, before any other provider call: what a source sets up for a running
  // filter is in place before its first flow. Must not call back into the session.
  using StateObserver = std::function<void(bool running)>;
  void addStateObserver(StateObserver observer);

 private:
  class SettingsHost;

  const std::shared_ptr<NEFilterDataProvider> provider_;
  const std::shared_ptr<SettingsHost> host_;
  mutable std::mutex callLock_;  // held for each provider call and state change
  bool running_ = false;         // guarded by callLock_
  std::vector<StateObserver> observers_;  // guarded by callLock_
};

}  // namespace platform
