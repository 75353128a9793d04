/*
 * Builds IPv4 and IPv6 packets byte by byte, with helpers for transport headers, extension chains
 * and truncation, and checks parsePacketHeaders against a table of accepted and rejected packets.
 * Each case is parsed in both directions. An accepted case must give the same addresses and ports
 * in both, with local and remote swapped. A second test compares a whole FlowTuple to check how an
 * IPv4 address fills the 16-byte arrays.
 */
#include "platform/system/packet_headers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes high byte first, the network order that the parser's reads expect.
void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

Bytes transport(std::uint8_t protocol, std::uint16_t sourcePort, std::uint16_t destinationPort,
                std::uint8_t flags = 0x02) {
  Bytes header(protocol == IPPROTO_TCP ? 20 : 8, 0);
  put16(header, 0, sourcePort);
  put16(header, 2, destinationPort);
  if (protocol == IPPROTO_TCP) {
    // A data offset of 5 in the high nibble describes a 20-byte header with no options; the flags
    // default to SYN, 0x02, which the table's check expects of every TCP case.
    header[12] = 5 << 4;
    header[13] = flags;
  }
  return header;
}

Bytes ipv4(std::uint8_t protocol, const Bytes& payload, std::uint16_t fragment = 0) {
  Bytes packet(20, 0);
  // 0x45 means version 4 with a 5-word (20-byte) header.
  packet[0] = 0x45;
  put16(packet, 2, static_cast<std::uint16_t>(20 + payload.size()));
  // The fragment field holds 3 flag bits above a 13-bit offset counted in 8-byte units: 0x2000 is
  // more-fragments at offset 0, while 0x0010 is offset 16, i.e. 128 bytes.
  put16(packet, 6, fragment);
  packet[8] = 64;
  packet[9] = protocol;
  inet_pton(AF_INET, "10.0.0.1", &packet[12]);
  inet_pton(AF_INET, "10.0.0.2", &packet[16]);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// IPv6 from fd00::1 to fd00::2, with `extensions` (already chained) before the payload.
Bytes ipv6(std::uint8_t next, const Bytes& extensions, const Bytes& payload) {
  Bytes packet(40, 0);
  packet[0] = 0x60;
  // The IPv6 payload length counts the extensions and the transport header, not the fixed 40
  // bytes.
  put16(packet, 4, static_cast<std::uint16_t>(extensions.size() + payload.size()));
  packet[6] = next;
  inet_pton(AF_INET6, "fd00::1", &packet[8]);
  inet_pton(AF_INET6, "fd00::2", &packet[24]);
  packet.insert(packet.end(), extensions.begin(), extensions.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// An 8-byte extension header naming `next` as the one after it.
Bytes extension(std::uint8_t next, std::uint8_t lengthField = 0) {
  // A lengthField of n gives (n + 1) * 8 bytes, the same rule the parser applies to hop-by-hop,
  // routing and destination options.
  Bytes header((lengthField + 1) * 8, 0);
  header[0] = next;
  header[1] = lengthField;
  return header;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

std::string text(int family, const std::array<std::uint8_t, 16>& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, address.data(), buffer, sizeof buffer);
  return buffer;
}

TEST(PacketHeadersTest, ReadsTheFlowOfEachPacketOrNothing) {
  const Bytes tcp = transport(IPPROTO_TCP, 40000, 443);
  const Bytes udp = transport(IPPROTO_UDP, 5353, 53);
  Bytes ipv4WithOptions = ipv4(IPPROTO_TCP, tcp);
  ipv4WithOptions[0] = 0x46;  // one word of options: the ports move 4 bytes on
  ipv4WithOptions.insert(ipv4WithOptions.begin() + 20, {1, 1, 1, 1});
  // The total length is rewritten to cover the four inserted option bytes; otherwise the parser
  // would cut the TCP header four bytes short and reject the packet.
  put16(ipv4WithOptions, 2, static_cast<std::uint16_t>(ipv4WithOptions.size()));
  Bytes ipv4LongerThanClaimed = ipv4(IPPROTO_TCP, tcp);
  put16(ipv4LongerThanClaimed, 2, 30);  // the total length ends inside the TCP header

  struct Case {
    const char* what;
    Bytes packet;
    bool parses;
    int family = AF_INET;
    std::uint8_t protocol = IPPROTO_TCP;
    std::uint16_t sourcePort = 40000;
    std::uint16_t destinationPort = 443;
  };
  // The defaults describe an IPv4 TCP flow from port 40000 to 443. In the IPv6 fragment cases,
  // setting byte 3 to 1 sets only the more-fragments flag, while setting byte 2 to 1 gives a
  // non-zero offset and so a later fragment.
  const std::vector<Case> cases = {
      {"IPv4 TCP SYN", ipv4(IPPROTO_TCP, tcp), true},
      {"IPv4 UDP", ipv4(IPPROTO_UDP, udp), true, AF_INET, IPPROTO_UDP, 5353, 53},
      {"IPv4 with options", ipv4WithOptions, true},
      {"IPv4 first fragment", ipv4(IPPROTO_TCP, tcp, 0x2000), true},
      {"IPv4 later fragment", ipv4(IPPROTO_TCP, tcp, 0x0010), false},
      {"IPv4 ICMP", ipv4(IPPROTO_ICMP, Bytes(8, 0)), false},
      {"IPv4 header length below 5 words", [&] { Bytes p = ipv4(IPPROTO_TCP, tcp); p[0] = 0x44; return p; }(), false},
      {"IPv4 header length past the capture", [&] { Bytes p = ipv4(IPPROTO_TCP, tcp); p[0] = 0x4f; return cut(p, 40); }(), false},
      {"IPv4 total length shorter than the TCP header", ipv4LongerThanClaimed, false},
      {"IPv4 TCP header cut by the capture", cut(ipv4(IPPROTO_TCP, tcp), 39), false},
      {"IPv4 cut inside the IP header", cut(ipv4(IPPROTO_TCP, tcp), 19), false},
      {"IPv6 TCP", ipv6(IPPROTO_TCP, {}, tcp), true, AF_INET6},
      {"IPv6 UDP after hop-by-hop and destination options",
       ipv6(0, concat(extension(60), extension(IPPROTO_UDP, 1)), udp), true, AF_INET6, IPPROTO_UDP, 5353, 53},
      {"IPv6 first fragment", ipv6(44, [] { Bytes f = extension(IPPROTO_TCP); f[3] = 1; return f; }(), tcp), true, AF_INET6},
      {"IPv6 later fragment", ipv6(44, [] { Bytes f = extension(IPPROTO_TCP); f[2] = 1; return f; }(), tcp), false},
      {"IPv6 no next header", ipv6(59, {}, tcp), false},
      {"IPv6 extension longer than the packet", ipv6(0, extension(IPPROTO_TCP, 200), {}), false},
      {"IPv6 nine extension headers", [&] {
         Bytes chain;
         // The IPv6 header names 60 as the first extension, and nine destination-options headers
         // then precede TCP, one more than the parser will follow.
         for (int i = 0; i < 9; ++i) chain = concat(chain, extension(i == 8 ? IPPROTO_TCP : 60));
         return ipv6(60, chain, tcp);
       }(), false},
      {"IPv6 TCP header cut by the capture", cut(ipv6(IPPROTO_TCP, {}, tcp), 59), false},
      {"IPv6 payload length ends before the TCP header",
       [&] { Bytes p = ipv6(IPPROTO_TCP, {}, tcp); put16(p, 4, 4); return p; }(), false},
      {"version 5", [&] { Bytes p = ipv4(IPPROTO_TCP, tcp); p[0] = 0x55; return p; }(), false},
      {"empty", {}, false},
  };
  // For each case, a packet that parses must parse in both directions, and a rejected one in
  // neither.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outbound = parsePacketHeaders(c.packet, PacketDirection::kOutbound);
    const auto inbound = parsePacketHeaders(c.packet, PacketDirection::kInbound);
    ASSERT_EQ(outbound.has_value(), c.parses);
    ASSERT_EQ(inbound.has_value(), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(outbound->flow.family, c.family);
    EXPECT_EQ(outbound->flow.protocol, c.protocol);
    // The helpers always send from the first address to the second, so the expected text depends
    // only on the family.
    const std::string source = c.family == AF_INET ? "10.0.0.1" : "fd00::1";
    const std::string destination = c.family == AF_INET ? "10.0.0.2" : "fd00::2";
    // Leaving: the source is ours; arriving: the destination is.
    EXPECT_EQ(text(c.family, outbound->flow.localAddress), source);
    EXPECT_EQ(text(c.family, outbound->flow.remoteAddress), destination);
    EXPECT_EQ(outbound->flow.localPort, c.sourcePort);
    EXPECT_EQ(outbound->flow.remotePort, c.destinationPort);
    EXPECT_EQ(text(c.family, inbound->flow.localAddress), destination);
    EXPECT_EQ(text(c.family, inbound->flow.remoteAddress), source);
    EXPECT_EQ(inbound->flow.localPort, c.destinationPort);
    EXPECT_EQ(inbound->flow.remotePort, c.sourcePort);
    // Only TCP carries flags, and every TCP case uses the transport helper's default SYN.
    EXPECT_EQ(outbound->tcpFlags, c.protocol == IPPROTO_TCP ? 0x02 : 0);
  }
}

TEST(PacketHeadersTest, AnIpv4AddressFillsOnlyTheFirstFourBytes) {
  Bytes packet = ipv4(IPPROTO_TCP, transport(IPPROTO_TCP, 1, 2));
  const auto headers = parsePacketHeaders(packet, PacketDirection::kOutbound);
  ASSERT_TRUE(headers);
  // expected starts as a default FlowTuple and inet_pton writes only 4 bytes of each address, so
  // the equality also checks that the parser leaves bytes 4 to 15 as a default FlowTuple has them.
  FlowTuple expected;
  expected.family = AF_INET;
  expected.protocol = IPPROTO_TCP;
  inet_pton(AF_INET, "10.0.0.1", expected.localAddress.data());
  inet_pton(AF_INET, "10.0.0.2", expected.remoteAddress.data());
  expected.localPort = 1;
  expected.remotePort = 2;
  EXPECT_EQ(headers->flow, expected);
}

}  // namespace
}  // namespace platform
