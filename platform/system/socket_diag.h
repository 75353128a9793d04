#pragma once

// Socket diagnostics (NETLINK_SOCK_DIAG, inet_diag): the kernel's own look-up of one TCP or UDP
// socket by its addresses, the way it finds the socket for an arriving packet. For the first
// packet of an inbound TCP connection that is the listening socket; for UDP the bound socket.
//
// The request is built and the reply read by pure functions (the reply is outside bytes and is
// fuzzed); SocketDiag is the thin part that talks to the kernel.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/unique_fd.h"
#include "platform/system/flow_tuple.h"

namespace platform {

// The data a TCP socket has moved, from the kernel's TCP statistics: application bytes the peer
// acknowledged, bytes handed to the network (retransmissions included), and bytes received in
// order. Each count includes one for a SYN or FIN it covers; see tcpDataCounts.
struct TcpByteCounts {
  std::uint64_t bytesAcked = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesRetransmitted = 0;  // of bytesSent
  std::uint64_t bytesReceived = 0;
};

struct SocketDiagRecord {
  // The socket's addresses (protocol left as the request's: replies do not say). An IPv4 peer
  // of an IPv6 socket is given as IPv4.
  FlowTuple flow;
  std::uint64_t cookie = 0;
  std::uint64_t inode = 0;  // 0 for a socket no file refers to (a request or a closing socket)
  std::uint32_t uid = 0;
  std::uint8_t state = 0;   // TCP state numbers (TCP_ESTABLISHED = 1, TCP_CLOSE = 7, ...)
  std::optional<TcpByteCounts> tcp;  // when asked for and the kernel gave them
};

enum class SocketDiagStatus {
  kFound,
  kNoSocket,   // the kernel knows no such socket
  kMalformed,  // the reply did not read as one answer to the request
  kFailed,     // the kernel refused the request (errno in `error`)
};

struct SocketDiagAnswer {
  SocketDiagStatus status = SocketDiagStatus::kMalformed;
  SocketDiagRecord record;  // when found
  int error = 0;            // errno, when failed
};

// The request for the socket of `flow` (its local end is the socket's). `withTcpCounts` asks the
// kernel for a TCP socket's statistics as well.
std::vector<std::uint8_t> socketDiagRequest(const FlowTuple& flow, std::uint32_t sequence,
                                            bool withTcpCounts);

// Reads one reply (any number of netlink messages) to the request numbered `sequence`; messages
// of other numbers are passed over. Never reads past `bytes`; any layout the kernel would not
// write (short headers, lengths past the end, a short record) is kMalformed.
SocketDiagAnswer parseSocketDiagReply(std::span<const std::uint8_t> bytes, std::uint32_t sequence);

// The sockets announced in one datagram of the destroy broadcasts (SKNLGRP_INET_TCP_DESTROY and
// SKNLGRP_INET6_TCP_DESTROY), each with the protocol `protocol`; at most `limit` of them.
// Malformed messages end the reading; what came before them is kept.
std::vector<SocketDiagRecord> parseSocketDiagBroadcast(std::span<const std::uint8_t> bytes,
                                                       std::uint8_t protocol, std::size_t limit);

// Finds sockets of the network namespace the object was opened in. Thread-safe (one request at
// a time).
class SocketDiag {
 public:
  // Nothing, with errno set, when the netlink socket cannot be opened.
  static std::unique_ptr<SocketDiag> open();

  // The socket of `flow`: kNoSocket when it closed already.
  SocketDiagAnswer find(const FlowTuple& flow, bool withTcpCounts = false);

 private:
  explicit SocketDiag(UniqueFd fd) : fd_(std::move(fd)) {}

  std::mutex lock_;
  UniqueFd fd_;                  // guarded by lock_
  std::uint32_t sequence_ = 0;   // guarded by lock_
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(16384);  // guarded by lock_
};

}  // namespace platform
