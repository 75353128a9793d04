#include "tools/velk-app/filter_client.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/flow_protocols.h"
#include "platform/system/libproc.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_connection.h"
#include "tools/velk-app/block_path_advice.h"
#include "tools/velk-app/signing_advice.h"
#include "tools/velk-app/stop_request.h"
#include "tools/velk-app/xpc_outcome.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::tools {
namespace {

constexpr int kAnswerSeconds = 60;

// Output lines of several connection threads must not interleave.
std::mutex& printLock() {
  static std::mutex lock;
  return lock;
}

// REQUIRES: printLock() held.
void printLineLocked(const std::string& line) { writeOutput(line + "\n"); }

void printLine(const std::string& line) {
  std::lock_guard guard(printLock());
  printLineLocked(line);
}

// Prints what the filter sends. Lines are held back until the answers to this application's own
// requests are printed: the filter sends its first drop report as soon as it has answered
// register:, and that report must not read as if it came before the answer.
class FlowAppObject : public platform::NSXPCExportedObject {
 public:
  explicit FlowAppObject(OutputFormat format) : format_(format) {}

  void invoke(const std::string& selector, const std::vector<platform::XPCValue>& arguments,
              platform::XPCReplyBlock) override {
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&arguments.at(0));
    if (bytes == nullptr) return;
    std::optional<std::string> line;
    if (selector == kReceiveFlowEventSelector) {
      line = lineFor<velk::macos::v1::CapturedFlowEvent>({"flow event", "flowEvent"}, *bytes);
    } else if (selector == kReceiveEnforcementReportSelector) {
      line = lineFor<velk::macos::v1::EnforcementReport>({"drop report", "dropReport"}, *bytes);
    }
    if (!line) return;
    std::lock_guard guard(printLock());
    if (released_) {
      printLineLocked(*line);
    } else {
      held_.push_back(std::move(*line));
    }
  }

  // Prints the lines held so far, in arrival order, and every later one at once.
  void release() {
    std::lock_guard guard(printLock());
    released_ = true;
    for (const std::string& line : held_) printLineLocked(line);
    held_.clear();
  }

 private:
  template <typename Message>
  std::optional<std::string> lineFor(Heading heading, const std::vector<std::uint8_t>& bytes) {
    Message message;
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return undecodableLine(format_, heading, bytes.size());
    }
    // A report without a program says nothing has been dropped: no line for it.
    if constexpr (std::is_same_v<Message, velk::macos::v1::EnforcementReport>) {
      if (message.programs().empty()) return std::nullopt;
    }
    return messageLine(format_, heading, message);
  }

  const OutputFormat format_;
  bool released_ = false;          // guarded by printLock()
  std::deque<std::string> held_;   // guarded by printLock()
};

// Whether the service still accepts connections (the filter is running): 0, or why it cannot be
// reached. The probe stays until the service has had its look at it (its hello comes, or it
// closes the connection), for at most two seconds, so that the service meets a peer that leaves
// after its check, not one gone before.
int reachService(const std::string& service) {
  const auto path = platform::xpc::servicePath(platform::xpc::runtimeDirectory(), service);
  const auto probe = path.ok() ? platform::xpc::connectTo(*path.value)
                               : platform::SysResult<platform::UniqueFd>::failure(path.error);
  if (!probe.ok()) return probe.error;
  pollfd answer{probe.value->get(), POLLIN, 0};
  ::poll(&answer, 1, 2000);
  return 0;
}

bool serviceIsUp(const std::string& service) { return reachService(service) == 0; }

// The executable of the process that served `connection` (or made its listening socket).
std::optional<std::string> serviceExecutable(const platform::NSXPCConnection& connection) {
  std::string buffer(4096, '\0');
  const int length = platform::LibProc::system().proc_pidpath(
      connection.processIdentifier(), buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  if (length <= 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

// Why `connection` was not served. A connection that reached a service says who refused it, so
// no new connection is made then: the service logs one refusal for this application's attempt,
// not one per look. Only one that reached nothing is followed by a probe, to tell why.
void printAdvice(const FilterRun& run, const platform::NSXPCConnection& connection) {
  if (connection.processIdentifier() == 0) {
    const std::string directory = platform::xpc::runtimeDirectory();
    int error = platform::xpc::prepareRuntimeDirectory(directory);
    if (error == EPERM) {
      std::fprintf(stderr,
                   "velk-app: %s is no runtime directory to connect in: it must be a folder of "
                   "this user or root that no one else may write (set VELK_RUNTIME_DIR to "
                   "another)\n",
                   directory.c_str());
      return;
    }
    if (error == 0) error = reachService(run.service);
    if (error == EACCES || error == EPERM) {
      std::fprintf(stderr,
                   "velk-app: this user may not connect to %s in %s (%s): the folder or the "
                   "socket does not let this user in; run velk-app as the user velk-filter runs "
                   "as, or give both a VELK_RUNTIME_DIR that this user may use\n",
                   run.service.c_str(), directory.c_str(), std::strerror(error));
      return;
    }
    if (error == ENOENT || error == ECONNREFUSED) {
      std::fprintf(stderr,
                   "velk-app: no velk-filter serves %s in %s: start it with this "
                   "VELK_RUNTIME_DIR, or export the one it uses\n",
                   run.service.c_str(), directory.c_str());
      return;
    }
    if (error != 0) {
      std::fprintf(stderr, "velk-app: cannot connect to %s in %s: %s\n", run.service.c_str(),
                   directory.c_str(), std::strerror(error));
      return;
    }
  }
  for (const std::string& advice : filterSigningAdvice(run.self, serviceExecutable(connection))) {
    std::fprintf(stderr, "velk-app: %s\n", advice.c_str());
  }
}

// Sends one request with a BOOL reply and waits for it; nothing on an error or time-out.
std::optional<bool> call(const std::shared_ptr<platform::NSXPCConnection>& connection,
                         std::string_view selector, std::vector<platform::XPCValue> arguments) {
  auto outcome = std::make_shared<XPCOutcome>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([outcome](const platform::NSError& error) {
    outcome->finishWithError(describeError(error));
  });
  proxy.send(selector, std::move(arguments),
              [outcome](const platform::XPCValue& value) { outcome->finishWithReply(value); });
  const bool answered =
      outcome->wait(std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds),
                    [] { return !stopRequested(); });
  std::lock_guard guard(outcome->lock);
  if (!answered || outcome->error) {
    if (stopRequested()) return std::nullopt;
    std::fprintf(stderr, "velk-app: %.*s got no answer: %s\n", static_cast<int>(selector.size()),
                 selector.data(),
                 outcome->error ? outcome->error->c_str()
                                : ("no reply within " + std::to_string(kAnswerSeconds) +
                                   " seconds").c_str());
    return std::nullopt;
  }
  const bool* flag = std::get_if<bool>(&*outcome->reply);
  return flag != nullptr && *flag;
}

}  // namespace

int runFilter(const FilterRun& run) {
  auto connection = platform::NSXPCConnection::initWithMachServiceName(run.service);
  connection->setRemoteObjectInterface(
      platform::NSXPCInterface::interfaceWithProtocol(FlowProviderCommunication()));
  connection->setExportedInterface(
      platform::NSXPCInterface::interfaceWithProtocol(FlowAppCommunication()));
  const auto printer = std::make_shared<FlowAppObject>(run.format);
  connection->setExportedObject(printer);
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
    if (!registered && !stopRequested()) printAdvice(run, *connection);
    return kFilterRefused;
  }
  if (run.applyPolicy) {
    velk::macos::v1::EnforcementPolicy policy;
    for (const std::string& path : run.blockedPaths) policy.add_blocked_executable_paths(path);
    std::string encoded;
    policy.SerializeToString(&encoded);
    const auto applied = call(connection, kApplyEnforcementPolicySelector,
                              {std::vector<std::uint8_t>(encoded.begin(), encoded.end())});
    // Paths the filter leaves out, and paths of a program named before, are not programs it keeps.
    std::string heading = "block list of " + std::to_string(run.blockedPaths.size()) + " path(s)";
    if (const std::size_t programs = programsKept(run.blockedPaths);
        programs != run.blockedPaths.size()) {
      heading += ", " + std::to_string(programs) + " program(s)";
    }
    printLine(answerLine(run.format, {heading, "blockList"},
                         !applied ? "no answer" : *applied ? "YES" : "NO"));
    if (applied != true) {
      connection->invalidate();
      return kFilterRefused;
    }
  }
  printer->release();

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(run.seconds);
  while (!stopRequested() && !*lost &&
         (run.seconds <= 0 || std::chrono::steady_clock::now() < end)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Read before invalidating: our own invalidation runs the invalidation handler as well.
  const bool lostByPeer = *lost;
  connection->invalidate();
  if (lostByPeer && !stopRequested()) {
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
