#include "tools/velk-app/filter_client.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "common/flow_protocols.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_connection.h"
#include "tools/velk-app/signing_advice.h"
#include "tools/velk-app/xpc_outcome.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::tools {
namespace {

// Output lines of several connection threads must not interleave.
std::mutex& printLock() {
  static std::mutex lock;
  return lock;
}

void printLine(const std::string& line) {
  std::lock_guard guard(printLock());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

template <typename Message>
void printMessage(OutputFormat format, Heading heading, const std::vector<std::uint8_t>& bytes) {
  Message message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    printLine(undecodableLine(format, heading, bytes.size()));
  } else {
    printLine(messageLine(format, heading, message));
  }
}

class FlowAppObject : public platform::NSXPCExportedObject {
 public:
  explicit FlowAppObject(OutputFormat format) : format_(format) {}

  void invoke(const std::string& selector, const std::vector<platform::XPCValue>& arguments,
              platform::XPCReplyBlock) override {
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&arguments.at(0));
    if (bytes == nullptr) return;
    if (selector == kReceiveFlowEventSelector) {
      printMessage<velk::macos::v1::CapturedFlowEvent>(format_, {"flow event", "flowEvent"},
                                                       *bytes);
    } else if (selector == kReceiveEnforcementReportSelector) {
      printMessage<velk::macos::v1::EnforcementReport>(format_, {"drop report", "dropReport"},
                                                       *bytes);
    }
  }

 private:
  const OutputFormat format_;
};

// Whether the service still accepts connections: the filter is running.
bool serviceIsUp(const std::string& service) {
  const auto path = platform::xpc::servicePath(platform::xpc::runtimeDirectory(), service);
  return path.ok() && platform::xpc::connectTo(*path.value).ok();
}

void printAdvice(const FilterRun& run) {
  if (!serviceIsUp(run.service)) {
    std::fprintf(stderr,
                 "velk-app: no velk-filter serves %s in %s: start it with this VELK_RUNTIME_DIR, "
                 "or export the one it uses\n",
                 run.service.c_str(), platform::xpc::runtimeDirectory().c_str());
    return;
  }
  for (const std::string& advice : signingAdvice(run.self, std::nullopt)) {
    std::fprintf(stderr, "velk-app: %s\n", advice.c_str());
  }
}

// Set by SIGINT and SIGTERM; read by the waiting loop.
std::atomic<bool> stopRequested = false;
extern "C" void requestStop(int) { stopRequested = true; }

// Sends one request with a BOOL reply and waits for it; nothing on an error or time-out.
std::optional<bool> call(const std::shared_ptr<platform::NSXPCConnection>& connection,
                         std::string_view selector, std::vector<platform::XPCValue> arguments) {
  auto outcome = std::make_shared<XPCOutcome>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([outcome](const platform::NSError& error) {
    outcome->finishWithError(describeError(error));
  });
  proxy.send(selector, std::move(arguments),
              [outcome](const platform::XPCValue& value) { outcome->finishWithReply(value); });
  const bool answered = outcome->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                      [] { return !stopRequested.load(); });
  std::lock_guard guard(outcome->lock);
  if (!answered || outcome->error) {
    std::fprintf(stderr, "velk-app: %.*s got no answer: %s\n", static_cast<int>(selector.size()),
                 selector.data(),
                 outcome->error ? outcome->error->c_str() : "no reply");
    return std::nullopt;
  }
  const bool* flag = std::get_if<bool>(&*outcome->reply);
  return flag != nullptr && *flag;
}

}  // namespace

int runFilter(const FilterRun& run) {
  struct sigaction action {};
  action.sa_handler = requestStop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  auto connection = platform::NSXPCConnection::initWithMachServiceName(run.service);
  connection->setRemoteObjectInterface(
      platform::NSXPCInterface::interfaceWithProtocol(FlowProviderCommunication()));
  connection->setExportedInterface(
      platform::NSXPCInterface::interfaceWithProtocol(FlowAppCommunication()));
  connection->setExportedObject(std::make_shared<FlowAppObject>(run.format));
  auto lost = std::make_shared<std::atomic<bool>>(false);
  // The filter drops a registration on interruption; this application does not register again.
  connection->setInterruptionHandler([lost] { *lost = true; });
  connection->setInvalidationHandler([lost] { *lost = true; });
  connection->resume();

  const auto registered = call(connection, kRegisterSelector, {});
  printLine(answerLine(run.format, {"register", "register"},
                       !registered ? "no answer" : *registered ? "YES" : "NO"));
  if (registered != true) {
    connection->invalidate();
    if (!registered) printAdvice(run);
    return kFilterRefused;
  }
  if (run.applyPolicy) {
    velk::macos::v1::EnforcementPolicy policy;
    for (const std::string& path : run.blockedPaths) policy.add_blocked_executable_paths(path);
    std::string encoded;
    policy.SerializeToString(&encoded);
    const auto applied = call(connection, kApplyEnforcementPolicySelector,
                              {std::vector<std::uint8_t>(encoded.begin(), encoded.end())});
    const std::string heading =
        "block list of " + std::to_string(run.blockedPaths.size()) + " path(s)";
    printLine(answerLine(run.format, {heading, "blockList"},
                         !applied ? "no answer" : *applied ? "YES" : "NO"));
    if (applied != true) {
      connection->invalidate();
      return kFilterRefused;
    }
  }

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(run.seconds);
  while (!stopRequested && !*lost && (run.seconds <= 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read before invalidating: our own invalidation runs the invalidation handler as well.
  const bool lostByPeer = *lost;
  connection->invalidate();
  if (lostByPeer && !stopRequested) {
    // A registered connection ends only when the filter goes or invalidates it for a newer one.
    if (serviceIsUp(run.service)) {
      std::fprintf(stderr,
                   "velk-app: another application registered with %s and took over (the filter "
                   "serves one at a time)\n",
                   run.service.c_str());
      return kFilterTakenOver;
    }
    std::fprintf(stderr, "velk-app: the connection to %s was lost: velk-filter is gone\n",
                 run.service.c_str());
    return kFilterConnectionLost;
  }
  return kFilterDone;
}

}  // namespace velk::tools
