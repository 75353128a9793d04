#include "platform/network_extension/ne_filter_flow_source.h"

#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <vector>

#include "platform/network_extension/flow_source_request.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_connection.h"

namespace platform {
namespace {

// A request line longer than this ends the connection.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

bool writeAll(const UniqueFd& socket, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const iovec buffer{const_cast<char*>(text.data() + done), text.size() - done};
    const auto written = xpc::writeBuffers(socket, std::span<const iovec>(&buffer, 1));
    if (!written) return false;
    done += *written.value;
  }
  return true;
}

// Waits for a completion handler that its callee calls once, from any thread; later calls are
// ignored.
template <typename T>
class Completion {
 public:
  void set(T value) {
    const std::lock_guard guard(lock_);
    if (value_) return;
    value_ = std::move(value);
    done_.notify_all();
  }
  T wait() {
    std::unique_lock guard(lock_);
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
class NEFilterFlowSource::SettingsHost final : public NEFilterProviderHost {
 public:
  void applySettings(const std::optional<NEFilterSettings>& settings,
                     NEErrorCompletion completion) override {
    {
      const std::lock_guard guard(lock_);
      settings_ = settings;
    }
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

SysResult<std::unique_ptr<NEFilterFlowSource>> NEFilterFlowSource::listen(
    const std::string& path, std::shared_ptr<NEFilterDataProvider> provider) {
  using Result = SysResult<std::unique_ptr<NEFilterFlowSource>>;
  xpc::SocketFile bound;
  auto listening = xpc::listenAt(path, &bound);
  if (!listening) return Result::failure(listening.error);
  return Result::success(std::unique_ptr<NEFilterFlowSource>(
      new NEFilterFlowSource(std::move(*listening.value), path, bound, std::move(provider))));
}

NEFilterFlowSource::NEFilterFlowSource(UniqueFd socket, std::string path,
                                       xpc::SocketFile boundFile,
                                       std::shared_ptr<NEFilterDataProvider> provider)
    : socket_(std::move(socket)),
      path_(std::move(path)),
      boundFile_(boundFile),
      provider_(std::move(provider)),
      host_(std::make_shared<SettingsHost>()) {
  provider_->setProviderHost(host_);
  thread_ = std::thread([this] { serve(); });
}

NEFilterFlowSource::~NEFilterFlowSource() {
  {
    const std::lock_guard guard(lock_);
    stopping_ = true;
    xpc::shutdownSocket(socket_);
    if (current_ != nullptr) xpc::shutdownSocket(*current_);
  }
  thread_.join();
  xpc::removeListeningPath(boundFile_, path_);
  provider_->setProviderHost(nullptr);
}

std::optional<NEFilterSettings> NEFilterFlowSource::appliedSettings() const {
  return host_->settings();
}

void NEFilterFlowSource::serve() {
  for (;;) {
    auto accepted = xpc::acceptOn(socket_);
    {
      const std::lock_guard guard(lock_);
      if (stopping_) return;
      if (!accepted) continue;
      current_ = &*accepted.value;
    }
    const auto credentials = xpc::peerCredentials(*accepted.value);
    if (credentials && (credentials.value->uid == ::getuid() || credentials.value->uid == 0)) {
      serveConnection(*accepted.value);
    }
    const std::lock_guard guard(lock_);
    current_ = nullptr;
  }
}

void NEFilterFlowSource::serveConnection(const UniqueFd& connection) {
  std::string pending;
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (;;) {
    const auto got = xpc::readSome(connection, buffer);
    if (!got || *got.value == 0) return;
    pending.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got.value));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      bool answered = false;
      {
        // What the provider sends while it handles the request goes out after the answer: the
        // system waits for a verdict, the application for nothing.
        const ScopedSendDeferral deferral;
        std::string response = handle(std::string_view(pending).substr(0, newline));
        response.push_back('\n');
        pending.erase(0, newline + 1);
        answered = writeAll(connection, response);
      }
      if (!answered) return;
    }
    if (pending.size() > kMaxLineBytes) return;
  }
}

std::string NEFilterFlowSource::handle(std::string_view line) {
  const auto request = parseFlowSourceRequest(line);
  if (!request) return "invalid";
  if (std::holds_alternative<FlowSourceStart>(*request)) {
    if (running_) return "refused already started";
    // The provider completes on whatever thread the host answers from; wait for it here so that
    // responses stay in request order.
    auto done = std::make_shared<Completion<std::optional<NSError>>>();
    provider_->startFilterWithCompletionHandler(
        [done](std::optional<NSError> error) { done->set(std::move(error)); });
    const std::optional<NSError> error = done->wait();
    if (error) return "error " + error->domain + " " + std::to_string(error->code);
    running_ = true;
    return "started";
  }
  if (!running_) return "refused not started";
  if (const auto* stop = std::get_if<FlowSourceStop>(&*request)) {
    auto done = std::make_shared<Completion<bool>>();
    provider_->stopFilterWithReason(stop->reason, [done] { done->set(true); });
    done->wait();
    running_ = false;
    return "stopped";
  }
  if (const auto* flow = std::get_if<FlowSourceNewFlow>(&*request)) {
    return formatVerdict(provider_->handleNewFlow(flow->flow));
  }
  provider_->handleReport(std::get<FlowSourceReport>(*request).report);
  return "ok";
}

}  // namespace platform
