/*
 * Parses an IPv4 or IPv6 header, walks any IPv6 extension headers to a TCP or UDP header, and
 * reads its ports and TCP flags into a FlowTuple. Every read is bounded by the captured span,
 * first cut down to the length the IP header claims, so a truncated or inconsistent packet yields
 * nullopt instead of a read past the end. Addresses and ports are collected in packet order,
 * source first, and only at the end assigned to local and remote according to the direction.
 */
#include "platform/system/packet_headers.h"

#include <algorithm>

namespace platform {
namespace {

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr int kMaxIpv6ExtensionHeaders = 8;

// Reads big-endian (network order); the caller must already know that both at and at + 1 lie
// inside bytes.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The transport header at `at`, for `protocol`; fills ports and flags of `headers` in the
// packet's own orientation (source first).
bool readTransport(std::span<const std::uint8_t> packet, std::size_t at, std::uint8_t protocol,
                   PacketHeaders& headers, std::uint16_t& sourcePort,
                   std::uint16_t& destinationPort) {
  const std::size_t need = protocol == IPPROTO_TCP ? kTcpHeader : kUdpHeader;
  // The room check subtracts only after at <= size is known, so it cannot wrap. For example, at 20
  // in a 39-byte capture leaves 19 bytes, short of the 20 that TCP needs.
  if (at > packet.size() || packet.size() - at < need) return false;
  sourcePort = read16(packet, at);
  destinationPort = read16(packet, at + 2);
  headers.flow.protocol = protocol;
  // Byte 13 of a TCP header holds the flags; for UDP, tcpFlags keeps its default of 0.
  if (protocol == IPPROTO_TCP) headers.tcpFlags = packet[at + 13];
  return true;
}

bool isTransport(std::uint8_t protocol) {
  return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP;
}

}  // namespace

std::optional<PacketHeaders> parsePacketHeaders(std::span<const std::uint8_t> packet,
                                                PacketDirection direction) {
  if (packet.empty()) return std::nullopt;
  PacketHeaders headers;
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;

  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < kIpv4MinHeader) return std::nullopt;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes and 0x46 gives 24, so IPv4
    // options shift the transport header.
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    const std::size_t totalLength = read16(packet, 2);
    if (headerLength < kIpv4MinHeader || headerLength > packet.size() ||
        totalLength < headerLength) {
      return std::nullopt;
    }
    // Only the first fragment carries the ports.
    if ((read16(packet, 6) & 0x1fff) != 0) return std::nullopt;
    const std::uint8_t protocol = packet[9];
    if (!isTransport(protocol)) return std::nullopt;
    // The capture may be shorter than the packet, never longer than what the header claims.
    const auto captured = packet.first(std::min(packet.size(), totalLength));
    // The transport header is read from the span cut to the total length, so a header that runs
    // past the datagram is rejected even when the capture holds more bytes.
    if (!readTransport(captured, headerLength, protocol, headers, sourcePort, destinationPort)) {
      return std::nullopt;
    }
    headers.flow.family = AF_INET;
    std::copy_n(packet.begin() + 12, 4, source.begin());
    std::copy_n(packet.begin() + 16, 4, destination.begin());
  } else if (version == 6) {
    if (packet.size() < kIpv6Header) return std::nullopt;
    const std::size_t payloadLength = read16(packet, 4);
    // The payload length excludes the fixed 40-byte header, so the datagram ends at 40 +
    // payloadLength; a shorter capture keeps its own size, and captured is never under 40 bytes.
    const auto captured = packet.first(std::min(packet.size(), kIpv6Header + payloadLength));
    std::uint8_t next = packet[6];
    std::size_t at = kIpv6Header;
    for (int seen = 0; !isTransport(next); ++seen) {
      // Each pass handles one extension header, so a ninth is refused. Every extension is at least
      // 8 bytes, and at never passes captured.size() because each step checks its length against
      // what remains, so the subtraction cannot wrap.
      if (seen == kMaxIpv6ExtensionHeaders || captured.size() - at < 8) return std::nullopt;
      std::size_t length = 0;
      switch (next) {
        case 0:    // hop-by-hop options
        case 43:   // routing
        case 60:   // destination options
          // This length field counts 8-byte units beyond the first: 0 means 8 bytes and 1 means
          // 16.
          length = (static_cast<std::size_t>(captured[at + 1]) + 1) * 8;
          break;
        case 44:  // fragment: only the first one carries the ports
          // The top 13 bits of bytes 2-3 are the fragment offset, and any set bit there marks a
          // later fragment; the low 3 flag bits, such as more-fragments, are masked off.
          if ((read16(captured, at + 2) & 0xfff8) != 0) return std::nullopt;
          length = 8;
          break;
        case 51:  // authentication header
          // The authentication header counts 4-byte units minus 2, so a field of 4 gives (4 + 2) *
          // 4 = 24 bytes.
          length = (static_cast<std::size_t>(captured[at + 1]) + 2) * 4;
          break;
        default:  // no next header, ESP, or a protocol that is not TCP or UDP
          return std::nullopt;
      }
      if (length > captured.size() - at) return std::nullopt;
      // The next-header byte is read before advancing, so the loop condition tests the type of the
      // header that follows.
      next = captured[at];
      at += length;
    }
    if (!readTransport(captured, at, next, headers, sourcePort, destinationPort)) {
      return std::nullopt;
    }
    headers.flow.family = AF_INET6;
    std::copy_n(packet.begin() + 8, 16, source.begin());
    std::copy_n(packet.begin() + 24, 16, destination.begin());
  } else {
    return std::nullopt;
  }

  // An outbound packet comes from this machine, so its source is the local end; for an inbound
  // packet the destination is.
  const bool outbound = direction == PacketDirection::kOutbound;
  headers.flow.localAddress = outbound ? source : destination;
  headers.flow.remoteAddress = outbound ? destination : source;
  headers.flow.localPort = outbound ? sourcePort : destinationPort;
  headers.flow.remotePort = outbound ? destinationPort : sourcePort;
  return headers;
}

}  // namespace platform
