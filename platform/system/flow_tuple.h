#pragma once

// The addresses of one flow as the kernel sees its packets: family, transport protocol, and the
// local and remote ends. The kernel flow source reads it from a queued packet; socket look-ups
// (which socket, which process) and byte counts are keyed by it.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>

#include "platform/system/audit_token.h"

namespace platform {

struct FlowTuple {
  int family = AF_INET;                // AF_INET or AF_INET6
  std::uint8_t protocol = IPPROTO_TCP;  // IPPROTO_TCP or IPPROTO_UDP
  // Addresses in network byte order; an IPv4 address fills the first 4 bytes.
  std::array<std::uint8_t, 16> localAddress{};
  std::array<std::uint8_t, 16> remoteAddress{};
  std::uint16_t localPort = 0;  // host byte order
  std::uint16_t remotePort = 0;

  bool operator==(const FlowTuple&) const = default;
};

// The socket that owns a flow and the process that holds it.
struct SocketOwner {
  std::uint64_t cookie = 0;  // the kernel's socket cookie: unique while the machine runs
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  // The process that made, connected or last sent on the socket, while it still runs; nothing
  // when no process holds it any more (it exited, or its ID now names another process).
  std::optional<audit_token_t> process;
};

// Finds the owner of a flow from its tuple. The kernel flow source asks it once per new flow;
// a test places any answer it needs.
class SocketOwnerResolver {
 public:
  virtual ~SocketOwnerResolver() = default;
  // Nothing when no socket of this network namespace matches the tuple (it closed already).
  // For the first packet of an inbound TCP connection the owner is the listening socket.
  virtual std::optional<SocketOwner> ownerOf(const FlowTuple& flow) = 0;
};

}  // namespace platform
