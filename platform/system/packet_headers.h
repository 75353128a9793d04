#pragma once

// Reads the network and transport headers of a packet the kernel queued: which flow it belongs
// to, seen from this machine. The bytes are the kernel's copy of a packet that any host on the
// network may have written: every length is checked against what was captured, and a packet
// that does not carry a whole TCP or UDP header gives nothing.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/system/flow_tuple.h"

namespace platform {

enum class PacketDirection {
  kOutbound,  // leaving this machine: the source is the local end
  kInbound,   // arriving at this machine: the destination is the local end
};

struct PacketHeaders {
  FlowTuple flow;
  // TCP flags (SYN 0x02, RST 0x04, ACK 0x10, ...); 0 for UDP.
  std::uint8_t tcpFlags = 0;
};

// The flow of an IPv4 or IPv6 packet carrying TCP or UDP. IPv6 extension headers are followed
// (at most 8 of them). Nothing for another version or protocol, a header cut short by the
// capture, an inconsistent length, or a fragment other than the first.
std::optional<PacketHeaders> parsePacketHeaders(std::span<const std::uint8_t> packet,
                                                PacketDirection direction);

}  // namespace platform
