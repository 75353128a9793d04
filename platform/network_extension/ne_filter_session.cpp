/*
 * Serialises every provider call and every filter-state change under one lock. It turns the
 * provider's start and stop completions, which may come on any thread, into blocking calls, and
 * records the settings the provider applies through a host it attaches to the provider. Flows and
 * reports reach the provider only between a successful start and the next stop. State observers
 * run under the same lock right after each change.
 */
#include "platform/network_extension/ne_filter_session.h"

#include <condition_variable>

namespace platform {
namespace {

// Waits for a completion handler that its callee calls once, from any thread; later calls are
// ignored.
template <typename T>
class Completion {
 public:
  void set(T value) {
    const std::lock_guard guard(lock_);
    // Only the first value counts. A later call, such as a provider completing twice, returns
    // without effect.
    if (value_) return;
    value_ = std::move(value);
    done_.notify_all();
  }
  T wait() {
    std::unique_lock guard(lock_);
    // The predicate covers spurious wakeups and the case where set ran before wait began.
    done_.wait(guard, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  std::optional<T> value_;  // guarded by lock_
};

}  // namespace

// Records the settings the provider applies. Holds nothing of the provider, which holds it.
class NEFilterSession::SettingsHost final : public NEFilterProviderHost {
 public:
  void applySettings(const std::optional<NEFilterSettings>& settings,
                     NEErrorCompletion completion) override {
    {
      const std::lock_guard guard(lock_);
      settings_ = settings;
    }
    // Completes on the calling thread, with no error, only after the settings are stored.
    completion(std::nullopt);
  }
  std::optional<NEFilterSettings> settings() const {
    const std::lock_guard guard(lock_);
    return settings_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<NEFilterSettings> settings_;  // guarded by lock_
};

NEFilterSession::NEFilterSession(std::shared_ptr<NEFilterDataProvider> provider)
    : provider_(std::move(provider)), host_(std::make_shared<SettingsHost>()) {
  provider_->setProviderHost(host_);
}

// After the host is detached, a provider that still calls applySettings gets the
// configuration-disabled error at once.
NEFilterSession::~NEFilterSession() { provider_->setProviderHost(nullptr); }

NEFilterSession::StartResult NEFilterSession::start() {
  const std::lock_guard guard(callLock_);
  if (running_) return {StartOutcome::kAlreadyStarted, std::nullopt};
  // The provider completes on whatever thread the host answers from; wait for it here so that
  // no other call overtakes the start.
  auto done = std::make_shared<Completion<std::optional<NSError>>>();
  // `done` is shared with the handler, so a duplicate completion that arrives after start has
  // returned still finds a live object.
  provider_->startFilterWithCompletionHandler(
      [done](std::optional<NSError> error) { done->set(std::move(error)); });
  // Waiting while callLock_ is held means no flow, report or stop can run between the provider's
  // start and running_ being set.
  std::optional<NSError> error = done->wait();
  // A failed start leaves running_ false, so the next start calls the provider again.
  if (error) return {StartOutcome::kFailed, std::move(error)};
  running_ = true;
  // Observers run under callLock_ before start returns, so whatever they set up is in place before
  // the first flow can be handed over.
  for (const StateObserver& observer : observers_) observer(true);
  return {StartOutcome::kStarted, std::nullopt};
}

bool NEFilterSession::stop(NEProviderStopReason reason) {
  const std::lock_guard guard(callLock_);
  if (!running_) return false;
  auto done = std::make_shared<Completion<bool>>();
  // The completion carries no value: true only marks it done, and a second call from the provider
  // is ignored.
  provider_->stopFilterWithReason(reason, [done] { done->set(true); });
  done->wait();
  running_ = false;
  for (const StateObserver& observer : observers_) observer(false);
  return true;
}

std::optional<NEFilterNewFlowVerdict> NEFilterSession::handleNewFlow(
    const std::shared_ptr<const NEFilterFlow>& flow) {
  const std::lock_guard guard(callLock_);
  if (!running_) return std::nullopt;
  return provider_->handleNewFlow(flow);
}

bool NEFilterSession::handleReport(const NEFilterReport& report) {
  const std::lock_guard guard(callLock_);
  if (!running_) return false;
  provider_->handleReport(report);
  return true;
}

bool NEFilterSession::isRunning() const {
  const std::lock_guard guard(callLock_);
  return running_;
}

std::optional<NEFilterSettings> NEFilterSession::appliedSettings() const {
  return host_->settings();
}

void NEFilterSession::addStateObserver(StateObserver observer) {
  const std::lock_guard guard(callLock_);
  observers_.push_back(std::move(observer));
}

}  // namespace platform
