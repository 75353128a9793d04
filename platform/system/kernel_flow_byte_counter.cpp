#include "platform/system/kernel_flow_byte_counter.h"

#include <bpf/bpf.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "platform/system/socket_owner_map.h"

// The compiled program (flow_counts.bpf.c), embedded by the build.
extern "C" const unsigned char velk_flow_counts_bpf[];
extern "C" const unsigned long velk_flow_counts_bpf_size;

namespace platform {
namespace {

// Layouts of the program's maps.
struct UdpFlowKey {
  std::uint64_t cookie;
  std::uint8_t remote[16];
  std::uint16_t port;  // network byte order
  std::uint16_t family;
  std::uint32_t reserved;
};
static_assert(sizeof(UdpFlowKey) == 32);

struct UdpFlowBytes {
  std::uint64_t sent;
  std::uint64_t received;
};

struct TcpState {
  std::uint8_t active;
  std::uint8_t finReceived;
  std::uint8_t closed;
  std::uint8_t reserved[5];
  std::uint64_t bytesReceived;
  std::uint64_t bytesAcked;
};
static_assert(sizeof(TcpState) == 24);

UdpFlowKey udpKeyOf(const FlowTuple& flow, std::uint64_t cookie) {
  UdpFlowKey key{};
  key.cookie = cookie;
  std::memcpy(key.remote, flow.remoteAddress.data(), flow.family == AF_INET ? 4 : 16);
  key.port = htons(flow.remotePort);
  key.family = static_cast<std::uint16_t>(flow.family);
  return key;
}

constexpr std::uint8_t kTcpTimeWait = 6;
constexpr std::uint8_t kTcpClose = 7;
constexpr std::uint8_t kTcpListen = 10;
// Announcements read per call at most, so that a flood cannot hold the reporter's queue.
constexpr std::size_t kMostEndedPerCall = 65536;

}  // namespace

bool KernelFlowByteCounter::TupleLess::operator()(const FlowTuple& a, const FlowTuple& b) const {
  return std::tie(a.family, a.protocol, a.localAddress, a.remoteAddress, a.localPort, a.remotePort) <
         std::tie(b.family, b.protocol, b.localAddress, b.remoteAddress, b.localPort, b.remotePort);
}

KernelFlowByteCounter::Start KernelFlowByteCounter::create() {
  auto diag = SocketDiag::open();
  if (!diag) return {nullptr, std::string("cannot open socket diagnostics: ") + std::strerror(errno)};
  UniqueFd destroyed(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = (1U << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1U << (SKNLGRP_INET6_TCP_DESTROY - 1));
  if (!destroyed.valid() ||
      ::bind(destroyed.get(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
    return {nullptr, std::string("cannot listen to the kernel's TCP destroy announcements: ") +
                         std::strerror(errno)};
  }
  // Room for a burst of closing connections between two reads.
  const int buffer = 8 << 20;
  ::setsockopt(destroyed.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  const auto netns = currentNetnsCookie();
  if (!netns) return {nullptr, "the kernel gives no network namespace cookie (SO_NETNS_COOKIE)"};
  std::string whyNot;
  auto bpf = AttachedBpfObject::attach(
      velk_flow_counts_bpf, velk_flow_counts_bpf_size, "velk_flow_counts",
      [&netns](AttachedBpfObject& loaded, std::string& why) {
        const std::uint32_t zero = 0;
        if (bpf_map_update_elem(loaded.mapFd("watched_netns"), &zero, &*netns, BPF_ANY) != 0) {
          why = std::string("cannot set the watched network namespace: ") + std::strerror(errno);
          return false;
        }
        return true;
      },
      whyNot);
  if (!bpf) return {nullptr, whyNot};
  return {std::unique_ptr<KernelFlowByteCounter>(
              new KernelFlowByteCounter(std::move(diag), std::move(destroyed), std::move(bpf))),
          ""};
}

KernelFlowByteCounter::KernelFlowByteCounter(std::unique_ptr<SocketDiag> diag, UniqueFd destroyed,
                                             std::unique_ptr<AttachedBpfObject> bpf)
    : diag_(std::move(diag)),
      destroyed_(std::move(destroyed)),
      bpf_(std::move(bpf)),
      udpFlows_(bpf_->mapFd("udp_flows")),
      udpSockets_(bpf_->mapFd("udp_sockets")),
      tcpStates_(bpf_->mapFd("tcp_states")) {}

std::optional<KernelFlowByteCounter::TcpStateView> KernelFlowByteCounter::tcpState(std::uint64_t cookie) const {
  TcpState state{};
  if (cookie == 0 || bpf_map_lookup_elem(tcpStates_, &cookie, &state) != 0) return std::nullopt;
  return TcpStateView{state.active != 0, state.finReceived != 0, state.closed != 0,
                      state.bytesReceived, state.bytesAcked};
}

void KernelFlowByteCounter::learnSocket(std::uint64_t id, Counted& counted, const SocketDiagRecord& record) {
  // A listener is not the flow's socket: an inbound connection's own comes once it is accepted.
  if (record.state == kTcpListen || record.cookie == 0 || counted.socketCookie == record.cookie) return;
  if (counted.socketCookie != 0) tcpByCookie_.erase(counted.socketCookie);
  counted.socketCookie = record.cookie;
  tcpByCookie_[record.cookie] = id;
}

FlowByteCounts KernelFlowByteCounter::tcpCounts(const SocketDiagRecord& record, bool ended) const {
  FlowByteCounts counts;
  counts.ended = ended;
  if (!record.tcp) return counts;
  const TcpByteCounts& tcp = *record.tcp;
  counts.sent = tcp.bytesSent >= tcp.bytesRetransmitted ? tcp.bytesSent - tcp.bytesRetransmitted : 0;
  const auto state = tcpState(record.cookie);
  const bool finReceived = state && state->finReceived;
  counts.received = tcp.bytesReceived - (finReceived && tcp.bytesReceived > 0 ? 1 : 0);
  return counts;
}

std::optional<FlowByteCounts> KernelFlowByteCounter::closedCounts(std::uint64_t cookie) const {
  const auto state = tcpState(cookie);
  if (!state || !state->closed) return std::nullopt;
  FlowByteCounts final;
  final.sent = state->bytesAcked - (state->active && state->bytesAcked > 0 ? 1 : 0);
  final.received = state->bytesReceived - (state->finReceived && state->bytesReceived > 0 ? 1 : 0);
  final.ended = true;
  return final;
}

std::optional<FlowByteCounts> KernelFlowByteCounter::udpCounts(const Counted& counted) const {
  const UdpFlowKey key = udpKeyOf(counted.flow, counted.cookie);
  UdpFlowBytes bytes{};
  if (bpf_map_lookup_elem(udpFlows_, &key, &bytes) != 0) return std::nullopt;
  std::uint64_t released = 0;
  const bool gone = bpf_map_lookup_elem(udpSockets_, &counted.cookie, &released) == 0 && released != 0;
  return FlowByteCounts{bytes.sent, bytes.received, gone};
}

void KernelFlowByteCounter::startCounting(std::uint64_t id, const FlowTuple& flow, std::uint64_t cookie) {
  const std::lock_guard guard(lock_);
  flows_[id] = Counted{flow, cookie, 0, {}, false, false};
  if (flow.protocol == IPPROTO_TCP) {
    tcpByTuple_[flow] = id;
    // An outbound connection's socket is already there, waiting for its first packet's verdict.
    const auto answer = diag_->find(flow);
    if (answer.status == SocketDiagStatus::kFound) learnSocket(id, flows_[id], answer.record);
    return;
  }
  const UdpFlowKey key = udpKeyOf(flow, cookie);
  const UdpFlowBytes zero{};
  bpf_map_update_elem(udpFlows_, &key, &zero, BPF_NOEXIST);
  const std::uint64_t open = 0;
  bpf_map_update_elem(udpSockets_, &cookie, &open, BPF_NOEXIST);
  ++udpSocketUsers_[cookie];
}

std::optional<FlowByteCounts> KernelFlowByteCounter::countsOf(std::uint64_t id) {
  const std::lock_guard guard(lock_);
  const auto at = flows_.find(id);
  if (at == flows_.end()) return std::nullopt;
  Counted& counted = at->second;
  if (counted.flow.protocol == IPPROTO_UDP) {
    const auto counts = udpCounts(counted);
    if (counts) counted.last = *counts;
    return counts;
  }
  const auto answer = diag_->find(counted.flow, /*withTcpCounts=*/true);
  // For an inbound connection whose own socket is gone the look-up falls through to the listener.
  if (answer.status == SocketDiagStatus::kNoSocket ||
      (answer.status == SocketDiagStatus::kFound && answer.record.state == kTcpListen)) {
    // The kernel unhashes a socket before its destroy announcement goes out (from a work
    // item): one more round for the announcement before the socket counts as vanished.
    if (!counted.missing) {
      counted.missing = true;
      return counted.last;
    }
    // Closed by a reset while its program still holds it: unhashed, so only the counts the
    // connection's last state change left tell its end. The program never closed it, so no FIN
    // of ours is in them; the SYN of an active open is.
    return closedCounts(counted.socketCookie);
  }
  if (answer.status != SocketDiagStatus::kFound) return counted.last;  // ask again later
  if (answer.record.state == kTcpTimeWait || !answer.record.tcp) {
    // A time-wait socket keeps no counts; the destroy announcement that has them is on its way,
    // so it gets one more round before the last counts seen are taken as final.
    if (answer.record.state != kTcpTimeWait) return counted.last;  // a connection not yet accepted
    if (!counted.seenTimeWait) {
      counted.seenTimeWait = true;
      return counted.last;
    }
    FlowByteCounts final = counted.last;
    final.ended = true;
    return final;
  }
  learnSocket(id, counted, answer.record);
  counted.last = tcpCounts(answer.record, answer.record.state == kTcpClose);
  return counted.last;
}

std::vector<std::pair<std::uint64_t, FlowByteCounts>> KernelFlowByteCounter::takeEnded() {
  std::vector<std::pair<std::uint64_t, FlowByteCounts>> ended;
  std::vector<std::uint8_t> buffer(65536);
  const std::lock_guard guard(lock_);
  std::size_t read = 0;
  while (read < kMostEndedPerCall) {
    const ssize_t n = ::recv(destroyed_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        ++lost_;
        continue;
      }
      break;
    }
    const auto records = parseSocketDiagBroadcast(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), IPPROTO_TCP,
        kMostEndedPerCall - read);
    read += records.empty() ? 1 : records.size();
    for (const auto& record : records) {
      // An aborted connection (closed with a zero linger, or disconnected) is announced without
      // its peer's address and with its counts cleared: it is known by its cookie, and its
      // counts are those its last state change left.
      const auto byTuple = tcpByTuple_.find(record.flow);
      const auto byCookie = tcpByCookie_.find(record.cookie);
      if (byTuple != tcpByTuple_.end()) {
        ended.emplace_back(byTuple->second, tcpCounts(record, true));
      } else if (byCookie != tcpByCookie_.end()) {
        const auto final = closedCounts(record.cookie);
        ended.emplace_back(byCookie->second, final ? *final : tcpCounts(record, true));
      }
    }
  }
  return ended;
}

void KernelFlowByteCounter::stopCounting(std::uint64_t id) {
  const std::lock_guard guard(lock_);
  const auto at = flows_.find(id);
  if (at == flows_.end()) return;
  const Counted& counted = at->second;
  if (counted.flow.protocol == IPPROTO_TCP) {
    if (const auto byTuple = tcpByTuple_.find(counted.flow);
        byTuple != tcpByTuple_.end() && byTuple->second == id) {
      tcpByTuple_.erase(byTuple);
    }
    if (counted.socketCookie != 0) {
      tcpByCookie_.erase(counted.socketCookie);
      bpf_map_delete_elem(tcpStates_, &counted.socketCookie);
    }
  } else {
    const UdpFlowKey key = udpKeyOf(counted.flow, counted.cookie);
    bpf_map_delete_elem(udpFlows_, &key);
    if (--udpSocketUsers_[counted.cookie] == 0) {
      udpSocketUsers_.erase(counted.cookie);
      bpf_map_delete_elem(udpSockets_, &counted.cookie);
    }
  }
  flows_.erase(at);
}

std::uint64_t KernelFlowByteCounter::lostAnnouncements() {
  const std::lock_guard guard(lock_);
  return lost_;
}

}  // namespace platform
