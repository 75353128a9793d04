/*
 * Turns the process into a filter system extension. startSystemExtensionMode reads the filter data
 * provider class and the bundle identifier from the main bundle's Info.plist, builds the provider
 * with a factory registered under that class name, wraps it in an NEFilterSession, and serves that
 * session on a Unix socket named after the bundle. When VELK_FLOW_SOURCE selects the kernel, the
 * same session is also fed from a netfilter queue, and the filter starts at once, with a signal
 * hook that stops it before the process ends. The registry's state sits behind one mutex, which
 * startSystemExtensionMode holds throughout, so a registration made meanwhile waits. Socket
 * failures make startup fail; kernel failures only turn the kernel source off.
 */
#include "platform/network_extension/ne_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dispatch/no_destructor.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/log/os_log.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/network_extension/kernel_flow_reporter.h"
#include "platform/network_extension/ne_filter_flow_source.h"
#include "platform/network_extension/ne_filter_session.h"
#include "platform/network_extension/ne_kernel_flow_source.h"
#include "platform/system/kernel_flow_byte_counter.h"
#include "platform/system/kernel_flow_rules.h"
#include "platform/system/kernel_socket_owner_resolver.h"
#include "platform/system/netfilter_queue.h"
#include "platform/xpc/unix_socket.h"

namespace platform {
namespace {

// Created on first use and shared by every fault entry in this file.
const os_log_t& providerLog() {
  static const os_log_t log = os_log_create("velk.platform", "network_extension");
  return log;
}

// Process-wide provider state. started stays true after the first startSystemExtensionMode even
// when that call failed, and later calls take a non-null source as the sign of success.
struct Registry {
  std::mutex lock;
  std::map<std::string, NEProvider::FilterDataProviderFactory> factories;  // guarded by lock
  bool started = false;                                                    // guarded by lock
  std::shared_ptr<NEFilterSession> session;                                // guarded by lock
  std::unique_ptr<NEFilterFlowSource> source;                              // guarded by lock
  std::unique_ptr<NEKernelFlowSource> kernelSource;                        // guarded by lock
};

Registry& registry() {
  static NoDestructor<Registry> shared;
  return *shared;
}

// Null when the key is absent; otherwise whatever the value's stringValue gives, which callers
// also test for null.
const std::string* textAt(const PropertyList& dictionary, const char* key) {
  const PropertyList* value = dictionary.objectForKey(key);
  return value == nullptr ? nullptr : value->stringValue();
}

// Why the runtime directory cannot hold the socket, in words a person can act on.
std::string runtimeDirectoryFault(const std::string& directory, int error) {
  // error is the errno that prepareRuntimeDirectory returned; only ENOTDIR and EPERM get their own
  // wording.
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

// Gives the reason for a failed NEFilterFlowSource::listen, logged after the socket path; codes
// without their own wording fall back to strerror.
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

// Gives the reason for a failed NetfilterQueue::open. Three codes share the missing-support
// message.
std::string queueFault(int error) {
  switch (error) {
    case EPERM:
      return "reading a netfilter queue needs CAP_NET_ADMIN";
    case EBUSY:
      return "another process reads the queue";
    case EPROTONOSUPPORT:
    case ENOENT:
    case EINVAL:
      return "the kernel has no netfilter queue support (nfnetlink_queue)";
    default:
      return std::strerror(error);
  }
}

// On SIGTERM, SIGINT or SIGHUP the filter is stopped (which takes the kernel rules away) before
// the process ends by the same signal. The handler only writes the signal's number to a pipe; a
// thread of its own does the rest.
int terminationPipe[2] = {-1, -1};

// Makes only async-signal-safe calls. Saving and restoring errno leaves the interrupted code's
// errno as it was, and the write result is ignored because nothing useful can be done inside a
// handler. Each handled signal number fits in the one byte written.
extern "C" void onTerminationSignal(int signalNumber) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signalNumber);
  [[maybe_unused]] const ssize_t written = ::write(terminationPipe[1], &number, 1);
  errno = saved;
}

// Runs at most once per process, because startKernelFlowSource is only reached under the first
// startSystemExtensionMode. If the pipe cannot be made, no handler is installed and the signals
// keep their earlier behaviour.
void stopFilterOnTermination(std::shared_ptr<NEFilterSession> session) {
  if (::pipe2(terminationPipe, O_CLOEXEC) != 0) return;
  // The detached thread holds its own reference to the session, which keeps the session alive
  // until a signal arrives.
  std::thread([session = std::move(session)] {
    unsigned char number = 0;
    // Retries a read that a signal cut short with EINTR; on any other error the thread returns
    // without stopping the filter.
    while (::read(terminationPipe[0], &number, 1) != 1) {
      if (errno != EINTR) return;
    }
    // The filter is stopped while the process is still alive. After that, the disposition is reset
    // to the default, so the raised signal ends the process with that signal's own status.
    session->stop(NEProviderStopReasonUserInitiated);
    std::signal(number, SIG_DFL);
    std::raise(number);
    // Reached only if raise returns; the exit status is then 128 plus the signal number, e.g. 143
    // for SIGTERM (15).
    std::_Exit(128 + number);
  }).detach();
  // The handlers are installed only after the pipe and its reader exist, so every byte the handler
  // writes has a reader.
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signalNumber, &action, nullptr);
  }
}

// Hands the kernel source's allowed flows to the reporter, whose reports reach the provider
// through the session: one provider call at a time, and none while the filter does not run.
class SessionFlowReporter final : public NEFlowReporter {
 public:
  // The report callback holds only a weak reference, so the reporter never keeps the session
  // alive, and reports that arrive after the session is gone are dropped. Reports run on a serial
  // dispatch queue of their own.
  SessionFlowReporter(std::unique_ptr<FlowByteCounter> counter,
                      const std::shared_ptr<NEFilterSession>& session)
      : reporter_(std::move(counter),
                  dispatch_queue_create("velk.kernel_flow_reports", DISPATCH_QUEUE_SERIAL),
                  [weak = std::weak_ptr<NEFilterSession>(session)](const NEFilterReport& report) {
                    if (const auto held = weak.lock()) held->handleReport(report);
                  }) {}

  void flowAllowed(const std::shared_ptr<const NEFilterSocketFlow>& flow, const FlowTuple& tuple,
                   const SocketOwner* owner, const NEFilterNewFlowVerdict& verdict) override {
    // Without the socket there is nothing to count: the flow gets no reports.
    if (owner == nullptr) return;
    // The socket cookie and the verdict's statistics report frequency go to the reporter along
    // with the tuple and the flow.
    reporter_.follow(tuple, owner->cookie, flow, verdict.statisticsReportFrequency());
  }

 private:
  KernelFlowReporter reporter_;
};

// With VELK_FLOW_SOURCE=kernel, the machine's own flows reach the filter too, and the filter
// starts at once, as NetworkExtension starts an enabled filter. Anything that keeps the kernel
// source from working is logged as a fault; the scripted source serves on regardless.
void startKernelFlowSource(Registry& shared, const std::string& bundleIdentifier) {
  const char* setting = std::getenv("VELK_FLOW_SOURCE");
  const std::string choice = setting == nullptr ? "" : setting;
  // Unset, empty and "scripted" all mean the scripted source alone; the kernel source must be
  // asked for.
  if (choice.empty() || choice == "scripted") return;
  if (choice != "kernel") {
    os_log_fault(providerLog(),
                 "VELK_FLOW_SOURCE=%{public}s names no flow source (scripted or kernel): serving "
                 "the scripted source only",
                 choice);
    return;
  }
  // The queue opens on the number that the rule set names, so the queue and the rules installed
  // later refer to the same queue.
  const KernelFlowRuleSet rules = kernelFlowRuleSet(bundleIdentifier);
  NetfilterQueue::Options options;
  options.queueNumber = rules.queueNumber;
  auto queue = NetfilterQueue::open(options);
  if (!queue) {
    os_log_fault(providerLog(),
                 "The kernel flow source is off: netfilter queue %u: %{public}s; serving the "
                 "scripted source only",
                 static_cast<unsigned>(rules.queueNumber), queueFault(queue.error));
    return;
  }
  // It watches the network namespace of this thread: the process's own.
  KernelSocketOwnerResolver::Start owners = KernelSocketOwnerResolver::create();
  std::shared_ptr<SocketOwnerResolver> resolver = std::move(owners.resolver);
  if (resolver == nullptr) {
    os_log_fault(providerLog(),
                 "No socket-owner look-up is available (%{public}s): the kernel flow source's "
                 "flows carry no process, and no flow can be blocked",
                 owners.whyNot);
  }
  // Like the resolver, the byte counter watches this thread's network namespace.
  KernelFlowByteCounter::Start counting = KernelFlowByteCounter::create();
  std::shared_ptr<NEFlowReporter> reporter;
  if (counting.counter == nullptr) {
    os_log_fault(providerLog(),
                 "No flow byte counts are available (%{public}s): allowed flows of the kernel "
                 "flow source get no statistics or closing reports",
                 counting.whyNot);
  } else {
    // shared.session was created by startSystemExtensionMode before this function ran, so it is
    // non-null here.
    reporter = std::make_shared<SessionFlowReporter>(std::move(counting.counter), shared.session);
  }
  NEKernelFlowSource::Parts parts;
  parts.session = shared.session;
  parts.reporter = std::move(reporter);
  // Dereferenced only after the failed-open check above has returned.
  parts.queue = std::move(*queue.value);
  parts.resolver = std::move(resolver);
  parts.rules = std::make_unique<KernelFlowRules>(rules);
  auto source = std::make_unique<NEKernelFlowSource>(std::move(parts));
  source->startReading();
  // The signal hook goes in before the session starts, so a signal that arrives once the filter
  // runs still stops it.
  stopFilterOnTermination(shared.session);
  const NEFilterSession::StartResult started = shared.session->start();
  // When the start fails, the fault is logged and the source is still kept below. Only a started
  // filter whose rules were not installed gets stopped, and its source is then dropped on return.
  if (started.outcome == NEFilterSession::StartOutcome::kFailed) {
    os_log_fault(providerLog(), "The filter did not start: %{public}s#%{public}ld",
                 started.error->domain, started.error->code);
  } else if (!source->rulesInstalled()) {
    // Without its rules (already logged why) the source sees nothing: leave the filter to the
    // scripted source, stopped, as it would be without the kernel source.
    shared.session->stop(NEProviderStopReasonProviderFailed);
    os_log_fault(providerLog(), "The kernel flow source is off; serving the scripted source only");
    return;
  }
  // Kept in the registry; if it were not kept, the source would be destroyed when this function
  // returns.
  shared.kernelSource = std::move(source);
}

}  // namespace

// Registering a name a second time replaces its earlier factory.
void NEProvider::registerFilterDataProviderClass(std::string className,
                                                 FilterDataProviderFactory factory) {
  Registry& shared = registry();
  const std::lock_guard guard(shared.lock);
  shared.factories[std::move(className)] = std::move(factory);
}

bool NEProvider::startSystemExtensionMode() {
  Registry& shared = registry();
  const std::lock_guard guard(shared.lock);
  // Later calls return what the first call produced: true only if the socket source was set up.
  // Because the lock is held for the whole start, a concurrent call waits and then sees that
  // result.
  if (shared.started) return shared.source != nullptr;
  shared.started = true;

  const auto bundle = NSBundle::mainBundle();
  const auto extension = bundle->objectForInfoDictionaryKey("NetworkExtension");
  const PropertyList* classes = extension ? extension->objectForKey("NEProviderClasses") : nullptr;
  // A missing level anywhere along NetworkExtension / NEProviderClasses / key leaves className
  // null.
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
  // For example, the identifier org.example.filter gives a socket named org.example.filter.flows
  // in the runtime directory.
  const std::string name = *bundleIdentifier + ".flows";
  const auto path = xpc::servicePath(directory, name);
  // EINVAL gets its own wording; any other error is reported with strerror.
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
  // The provider is created only after every Info.plist and path check has passed. The session
  // exists before listen because the source serves it.
  shared.session = std::make_shared<NEFilterSession>(factory->second());
  auto source = NEFilterFlowSource::listen(*path.value, shared.session);
  if (!source) {
    os_log_fault(providerLog(), "Cannot serve the flow source at %{public}s: %{public}s",
                 *path.value, listeningFault(source.error));
    return false;
  }
  shared.source = std::move(*source.value);
  // Runs after the socket source is stored; whatever happens to the kernel source, the result
  // stays true.
  startKernelFlowSource(shared, *bundleIdentifier);
  return true;
}

}  // namespace platform
