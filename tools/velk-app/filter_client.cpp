#include "tools/velk-app/filter_client.h"

#include <signal.h>

#include <google/protobuf/text_format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/flow_protocols.h"
#include "platform/xpc/xpc_connection.h"
#include "tools/velk-app/xpc_outcome.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::tools {
namespace {

// Output lines of several connection threads must not interleave.
std::mutex& printLock() {
  static std::mutex lock;
  return lock;
}

template <typename Message>
void printMessage(const char* heading, const std::vector<std::uint8_t>& bytes) {
  Message message;
  std::lock_guard guard(printLock());
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    std::printf("%s: %zu undecodable bytes\n", heading, bytes.size());
  } else {
    std::string text;
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(message, &text);
    std::printf("%s: %s\n", heading, text.c_str());
  }
  std::fflush(stdout);
}

class FlowAppObject : public platform::NSXPCExportedObject {
 public:
  void invoke(const std::string& selector, const std::vector<platform::XPCValue>& arguments,
              platform::XPCReplyBlock) override {
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&arguments.at(0));
    if (bytes == nullptr) return;
    if (selector == kReceiveFlowEventSelector) {
      printMessage<velk::macos::v1::CapturedFlowEvent>("flow event", *bytes);
    } else if (selector == kReceiveEnforcementReportSelector) {
      printMessage<velk::macos::v1::EnforcementReport>("drop report", *bytes);
    } else {
      std::lock_guard guard(printLock());
      std::printf("%s: %zu bytes\n", selector.c_str(), bytes->size());
      std::fflush(stdout);
    }
  }
};

// Set by SIGINT and SIGTERM; read by the waiting loop.
std::atomic<bool> stopRequested = false;
extern "C" void requestStop(int) { stopRequested = true; }

// Sends one request with a BOOL reply and waits for it; nothing on an error or time-out.
std::optional<bool> call(const std::shared_ptr<platform::NSXPCConnection>& connection,
                         std::string_view selector, std::vector<platform::XPCValue> arguments) {
  auto outcome = std::make_shared<XPCOutcome>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([outcome](const platform::NSError& error) {
    outcome->finishWithError("error " + error.domain + " " + std::to_string(error.code));
  });
  proxy->send(std::string(selector), std::move(arguments),
              [outcome](const platform::XPCValue& value) { outcome->finishWithReply(value); });
  const bool answered = outcome->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                      [] { return !stopRequested.load(); });
  std::lock_guard guard(outcome->lock);
  if (!answered || outcome->error) {
    std::fprintf(stderr, "velk-app: %.*s: %s\n", static_cast<int>(selector.size()), selector.data(),
                 outcome->error ? outcome->error->c_str() : "no reply");
    return std::nullopt;
  }
  const bool* flag = std::get_if<bool>(&*outcome->reply);
  return flag != nullptr && *flag;
}

}  // namespace

int runFilter(const std::string& service, const std::vector<std::string>& blockedPaths,
              bool applyPolicy, int seconds) {
  struct sigaction action {};
  action.sa_handler = requestStop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  auto connection = platform::NSXPCConnection::initWithMachServiceName(service);
  connection->setRemoteObjectInterface(
      platform::NSXPCInterface::interfaceWithProtocol(FlowProviderCommunication()));
  connection->setExportedInterface(
      platform::NSXPCInterface::interfaceWithProtocol(FlowAppCommunication()));
  connection->setExportedObject(std::make_shared<FlowAppObject>());
  auto lost = std::make_shared<std::atomic<bool>>(false);
  // The filter drops a registration on interruption; this application does not register again.
  connection->setInterruptionHandler([lost] { *lost = true; });
  connection->setInvalidationHandler([lost] { *lost = true; });
  connection->resume();

  const auto registered = call(connection, kRegisterSelector, {});
  {
    std::lock_guard guard(printLock());
    std::printf("register: %s\n", !registered ? "no answer" : *registered ? "YES" : "NO");
    std::fflush(stdout);
  }
  if (registered != true) {
    connection->invalidate();
    return kFilterRefused;
  }
  if (applyPolicy) {
    velk::macos::v1::EnforcementPolicy policy;
    for (const std::string& path : blockedPaths) policy.add_blocked_executable_paths(path);
    std::string encoded;
    policy.SerializeToString(&encoded);
    const auto applied = call(connection, kApplyEnforcementPolicySelector,
                              {std::vector<std::uint8_t>(encoded.begin(), encoded.end())});
    {
      std::lock_guard guard(printLock());
      std::printf("block list of %zu path(s): %s\n", blockedPaths.size(),
                  !applied ? "no answer" : *applied ? "YES" : "NO");
      std::fflush(stdout);
    }
    if (applied != true) {
      connection->invalidate();
      return kFilterRefused;
    }
  }

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stopRequested && !*lost && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read before invalidating: our own invalidation runs the invalidation handler as well.
  const bool lostByPeer = *lost;
  connection->invalidate();
  if (lostByPeer && !stopRequested) {
    std::fprintf(stderr, "velk-app: the connection to %s was lost\n", service.c_str());
    return kFilterConnectionLost;
  }
  return kFilterDone;
}

}  // namespace velk::tools
