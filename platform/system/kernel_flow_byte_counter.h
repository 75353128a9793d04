#pragma once

// The kernel's data counts of followed flows, for the reports of the kernel flow source.
//
// TCP: the kernel's own statistics of the socket (sock_diag with tcp_info): data sent is what
// was handed to the network once (retransmissions taken out), data received what arrived in
// order, less the one the peer's FIN counts for (an eBPF sockops program notes which sockets
// received a FIN). The final counts come with the kernel's announcement that the socket was
// destroyed (the TCP destroy broadcasts); a connection reset while its program still holds the
// socket is seen closed at a check, with the counts its last state change left (data sent is
// then what the peer acknowledged). For an inbound connection the flow's socket is
// the one the listener accepted, found by the flow's addresses.
//
// UDP: an eBPF program counts the payload of each datagram of a followed flow (socket and remote
// end) as it passes the socket, and notes when the socket is released. Datagrams over IPv6 with
// extension headers before UDP are not counted.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/foundation/unique_fd.h"
#include "platform/system/attached_bpf_object.h"
#include "platform/system/flow_byte_counter.h"
#include "platform/system/socket_diag.h"

namespace platform {

class KernelFlowByteCounter final : public FlowByteCounter {
 public:
  struct Start {
    std::unique_ptr<KernelFlowByteCounter> counter;
    std::string whyNot;
  };
  // For the caller's network namespace. Needs CAP_NET_ADMIN and CAP_BPF; says why otherwise.
  static Start create();

  void startCounting(std::uint64_t id, const FlowTuple& flow, std::uint64_t cookie) override;
  std::optional<FlowByteCounts> countsOf(std::uint64_t id) override;
  std::vector<std::pair<std::uint64_t, FlowByteCounts>> takeEnded() override;
  void stopCounting(std::uint64_t id) override;

  // Destroy announcements the kernel dropped because they came faster than they were read.
  std::uint64_t lostAnnouncements();

 private:
  struct Counted {
    FlowTuple flow;
    std::uint64_t cookie = 0;
    std::uint64_t socketCookie = 0;  // TCP: the flow's own socket, once seen
    FlowByteCounts last;
    bool seenTimeWait = false;
    bool missing = false;
  };
  struct TupleLess {
    bool operator()(const FlowTuple& a, const FlowTuple& b) const;
  };

  KernelFlowByteCounter(std::unique_ptr<SocketDiag> diag, UniqueFd destroyed,
                        std::unique_ptr<AttachedBpfObject> bpf);
  struct TcpStateView {
    bool active;
    bool finReceived;
    bool closed;
    std::uint64_t bytesReceived;
    std::uint64_t bytesAcked;
  };
  std::optional<TcpStateView> tcpState(std::uint64_t cookie) const;
  void learnSocket(std::uint64_t id, Counted& counted, const SocketDiagRecord& record);
  FlowByteCounts tcpCounts(const SocketDiagRecord& record, bool ended) const;
  // The final counts of a TCP socket from its last state change, when it has closed.
  std::optional<FlowByteCounts> closedCounts(std::uint64_t cookie) const;
  std::optional<FlowByteCounts> udpCounts(const Counted& counted) const;

  const std::unique_ptr<SocketDiag> diag_;
  const UniqueFd destroyed_;  // the TCP destroy broadcasts, non-blocking
  const std::unique_ptr<AttachedBpfObject> bpf_;
  const int udpFlows_;
  const int udpSockets_;
  const int tcpStates_;
  std::mutex lock_;
  std::unordered_map<std::uint64_t, Counted> flows_;                 // guarded by lock_
  std::map<FlowTuple, std::uint64_t, TupleLess> tcpByTuple_;         // guarded by lock_
  std::unordered_map<std::uint64_t, std::uint64_t> tcpByCookie_;     // guarded by lock_
  std::unordered_map<std::uint64_t, std::uint32_t> udpSocketUsers_;  // guarded by lock_
  std::uint64_t lost_ = 0;                                           // guarded by lock_
};

}  // namespace platform
