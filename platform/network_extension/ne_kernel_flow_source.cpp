/*
 * Judges the first queued packet of each new flow on one reading thread and answers the kernel
 * queue. read() takes a batch from the queue, runs judge() on each packet, appends each answer as
 * a verdict message and sends the whole batch in one call, then logs packets the queue could not
 * hold. judge() turns the netfilter hook into a direction, parses the headers and asks the
 * resolver for the socket owner. It then reuses a recent verdict, keyed by socket cookie,
 * direction and tuple, or builds a socket flow and asks the session. The session's state observer
 * reaches filterStateChanged() through a shared Link, which installs the kernel rules on start and
 * removes them on stop; the destructor cuts that Link before it stops the thread.
 */
#include "platform/network_extension/ne_kernel_flow_source.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/log/os_log.h"
#include "platform/system/packet_headers.h"
#include "platform/xpc/xpc_connection.h"

namespace platform {
namespace {

// Long enough to cover a connect()'s retransmitted SYNs (1 s and 3 s after the first) and a
// quick retry; short enough that a changed block list soon applies to a socket that keeps
// trying.
constexpr auto kVerdictLife = std::chrono::seconds(10);
constexpr std::size_t kVerdictCacheCapacity = 16384;
// Smallest gap between two missed-packet log lines after the first one; the first change in the
// missed count is logged at once.
constexpr auto kMissedLogInterval = std::chrono::seconds(5);

// A function-local static, so the log handle is created once, on first use, by whichever thread
// logs first.
const os_log_t& sourceLog() {
  static const os_log_t log = os_log_create("velk.platform", "kernel_flow_source");
  return log;
}

// inet_ntop reads the address layout from flow.family; the buffer fits either family and starts
// zeroed, so a failed conversion yields an empty string.
std::string addressText(const FlowTuple& flow) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(flow.family, flow.remoteAddress.data(), text, sizeof text);
  return text;
}

// Without an owner, or with an owner whose process is gone, the flow carries no process audit
// token. The remote end is given twice, as an NWHostEndpoint and as an nw endpoint, both built
// from the same host and port text.
std::shared_ptr<const NEFilterSocketFlow> makeSocketFlow(const FlowTuple& tuple, bool inbound,
                                                         const SocketOwner* owner) {
  NEFilterFlow::Properties properties;
  properties.direction = inbound ? NETrafficDirectionInbound : NETrafficDirectionOutbound;
  if (owner != nullptr && owner->process) {
    const auto bytes = auditTokenBytes(*owner->process);
    properties.sourceProcessAuditToken = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  NEFilterSocketFlow::SocketProperties socket;
  const std::string host = addressText(tuple);
  const std::string port = std::to_string(tuple.remotePort);
  socket.remoteEndpoint = NWHostEndpoint::endpointWithHostname(host, port);
  socket.remoteFlowEndpoint = nw_endpoint_create_host(host, port);
  socket.socketFamily = tuple.family;
  // Every protocol other than TCP is reported as a datagram socket.
  socket.socketType = tuple.protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
  socket.socketProtocol = tuple.protocol;
  return std::make_shared<const NEFilterSocketFlow>(std::move(properties), std::move(socket));
}

}  // namespace

// With no rules the drop mark is 0, and 0 turns off the returned-packet check in judge().
NEKernelFlowSource::NEKernelFlowSource(Parts parts)
    : session_(std::move(parts.session)),
      link_(std::make_shared<Link>()),
      queue_(std::move(parts.queue)),
      resolver_(std::move(parts.resolver)),
      rules_(std::move(parts.rules)),
      clock_(std::move(parts.clock)),
      reporter_(std::move(parts.reporter)),
      dropMark_(rules_ ? rules_->rules().dropMark : 0),
      cache_(kVerdictCacheCapacity, kVerdictLife) {
  // The observer captures the shared Link rather than this, so a state change that arrives after
  // destruction finds a null source instead of a dangling pointer; the lock keeps a callback and
  // the destructor from overlapping.
  link_->source = this;
  session_->addStateObserver([link = link_](bool running) {
    const std::lock_guard guard(link->lock);
    if (link->source != nullptr) link->source->filterStateChanged(running);
  });
}

// The link is cut first so no state callback runs on a source being torn down; stopping_ is set
// before wake() so that the receive() which wake ends leads the loop to see the flag and exit.
NEKernelFlowSource::~NEKernelFlowSource() {
  {
    const std::lock_guard guard(link_->lock);
    link_->source = nullptr;
  }
  stopping_ = true;
  queue_->wake();
  if (thread_.joinable()) thread_.join();
}

// Call at most once: assigning a new thread to a joinable thread_ calls std::terminate.
void NEKernelFlowSource::startReading() {
  thread_ = std::thread([this] { read(); });
}

// Without rules nothing is installed or removed. A stop removes rules only if this source
// installed them, so a failed install is never followed by a removal.
void NEKernelFlowSource::filterStateChanged(bool running) {
  if (!rules_) return;
  const KernelFlowRuleSet& set = rules_->rules();
  if (running) {
    packetsSinceInstall_ = 0;
    if (const auto failure = rules_->install()) {
      os_log_fault(sourceLog(),
                   "Cannot install the kernel rules of chain %{public}s: %{public}s; the filter "
                   "sees no flow of this machine",
                   set.chain, *failure);
      return;
    }
    rulesInstalled_ = true;
    os_log_info(sourceLog(),
                "Kernel flow source on: chain %{public}s in the mangle and filter tables "
                "(IPv4 and IPv6), queue %u, drop mark %u",
                set.chain, static_cast<unsigned>(set.queueNumber), set.dropMark);
    return;
  }
  if (!rulesInstalled_) return;
  rulesInstalled_ = false;
  std::string failure;
  const auto queued = rules_->remove(&failure);
  if (!failure.empty()) {
    os_log_fault(sourceLog(), "Cannot remove the kernel rules of chain %{public}s: %{public}s",
                 set.chain, failure);
  }
  const Statistics seen = statistics();
  const std::uint64_t judged = packetsSinceInstall_;
  // Packets the rules queued that judge() never saw: for example 120 queued and 100 judged gives
  // 20; an unknown count, or more judged than queued, gives 0.
  const std::uint64_t unseen = queued && *queued > judged ? *queued - judged : 0;
  os_log_info(sourceLog(),
              "Kernel flow source off: %llu new flows given to the filter, %llu packets answered "
              "from recent verdicts, %llu flows without a process, %llu passed unseen",
              seen.flows, seen.cached, seen.withoutSocket + seen.withoutProcess, unseen);
}

// A drop is answered as accept with the drop mark, so the source's reject rule refuses the
// connection; a kernel drop is used only for a marked packet that comes back.
NEKernelFlowSource::Answer NEKernelFlowSource::judge(const QueuedPacket& packet) {
  ++counters_.packets;
  ++packetsSinceInstall_;
  const Answer pass{QueueVerdict::kAccept, std::nullopt};
  // A packet that comes back marked was turned away already; if it reaches the queue again,
  // the reject rule is gone: drop it here rather than judge it twice.
  if (dropMark_ != 0 && packet.mark == dropMark_) return {QueueVerdict::kDrop, std::nullopt};
  // Only packets sent by this machine (LOCAL_OUT) or received by it (LOCAL_IN) are judged; any
  // other hook passes and counts as unreadable.
  bool inbound;
  switch (packet.hook) {
    case NF_INET_LOCAL_OUT:
      inbound = false;
      break;
    case NF_INET_LOCAL_IN:
      inbound = true;
      break;
    default:
      ++counters_.unreadable;
      return pass;
  }
  const auto headers = parsePacketHeaders(
      packet.payload, inbound ? PacketDirection::kInbound : PacketDirection::kOutbound);
  if (!headers) {
    ++counters_.unreadable;
    return pass;
  }
  const FlowTuple& tuple = headers->flow;
  const std::optional<SocketOwner> owner =
      resolver_ ? resolver_->ownerOf(tuple) : std::optional<SocketOwner>();

  const Clock::time_point now = clock_();
  // A key exists only when an owner was found: without a socket cookie nothing is cached, and each
  // such packet goes to the provider again.
  std::optional<FlowVerdictCache::Key> key;
  if (owner) key = FlowVerdictCache::Key::of(owner->cookie, inbound, tuple);
  std::optional<NEFilterNewFlowVerdict> verdict;
  if (key) verdict = cache_.find(*key, now);
  if (verdict) {
    ++counters_.cached;
  } else {
    if (!owner) {
      ++counters_.withoutSocket;
    } else if (!owner->process) {
      ++counters_.withoutProcess;
    }
    const auto flow = makeSocketFlow(tuple, inbound, owner ? &*owner : nullptr);
    verdict = session_->handleNewFlow(flow);
    // The session gives no verdict while the filter does not run; the packet passes and nothing is
    // cached.
    if (!verdict) {
      ++counters_.notRunning;
      return pass;
    }
    ++counters_.flows;
    if (key) cache_.insert(*key, *verdict, now);
    // Reports of an allowed flow are the reporter's from here on.
    if (reporter_ && verdict->decision() == NEFilterNewFlowVerdict::Decision::kAllow &&
        verdict->shouldReport()) {
      reporter_->flowAllowed(flow, tuple, owner ? &*owner : nullptr, *verdict);
    }
  }
  // Reached by fresh and cached verdicts alike, so drops also counts drops answered from the
  // cache.
  if (verdict->decision() == NEFilterNewFlowVerdict::Decision::kDrop) {
    ++counters_.drops;
    return {QueueVerdict::kAccept, dropMark_};
  }
  return pass;
}

// Logs once per change in the kernel's missed count, throttled after the first log: 0 missed logs
// nothing; 3 missed logs at once; 7 missed two seconds later waits until 5 s have passed since
// that log, then reports 4 new out of 7.
void NEKernelFlowSource::noteMissed() {
  const std::uint64_t missed = queue_->missedPackets();
  if (missed == missedLogged_) return;
  const Clock::time_point now = clock_();
  if (missedLogged_ != 0 && now - missedLoggedAt_ < kMissedLogInterval) return;
  os_log_error(sourceLog(),
               "%llu new flows passed unseen since the last count (%llu in all): the queue "
               "could not hold them",
               missed - missedLogged_, missed);
  missedLogged_ = missed;
  missedLoggedAt_ = now;
}

void NEKernelFlowSource::read() {
  std::vector<std::uint8_t> verdicts;
  while (!stopping_) {
    const std::vector<QueuedPacket> packets = queue_->receive();
    verdicts.clear();
    {
      // What the provider sends while judging (flow events, drop reports) goes out after the
      // verdicts: the packets wait for the verdicts, the application for nothing. On macOS the
      // verdict returns to the kernel while libxpc sends from its own queue.
      const ScopedSendDeferral deferral;
      for (const QueuedPacket& packet : packets) {
        const Answer answer = judge(packet);
        appendQueueVerdict(verdicts, queue_->queueNumber(), packet.id, answer.verdict,
                           answer.mark);
      }
      if (!queue_->send(verdicts)) {
        os_log_error(sourceLog(), "The kernel refused %zu verdicts", packets.size());
      }
    }
    noteMissed();
  }
}

// Each counter is loaded on its own, so while the reading thread runs the figures may come from
// slightly different moments.
NEKernelFlowSource::Statistics NEKernelFlowSource::statistics() const {
  Statistics s;
  s.packets = counters_.packets;
  s.flows = counters_.flows;
  s.cached = counters_.cached;
  s.unreadable = counters_.unreadable;
  s.withoutSocket = counters_.withoutSocket;
  s.withoutProcess = counters_.withoutProcess;
  s.drops = counters_.drops;
  s.notRunning = counters_.notRunning;
  return s;
}

}  // namespace platform
