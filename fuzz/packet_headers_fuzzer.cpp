// Packets as the kernel queues them: any bytes, read in both directions. What parses must read
// the same either way, with the two ends swapped.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/support/fuzz_support.h"
#include "platform/system/packet_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  const auto outbound = platform::parsePacketHeaders(packet, platform::PacketDirection::kOutbound);
  const auto inbound = platform::parsePacketHeaders(packet, platform::PacketDirection::kInbound);
  velk::fuzz::check(outbound.has_value() == inbound.has_value(), "both directions parse alike");
  if (!outbound) return 0;
  velk::fuzz::check(outbound->flow.localAddress == inbound->flow.remoteAddress &&
                        outbound->flow.localPort == inbound->flow.remotePort &&
                        outbound->flow.remoteAddress == inbound->flow.localAddress,
                    "the ends swap with the direction");
  velk::fuzz::check(outbound->flow.protocol == IPPROTO_TCP || outbound->flow.protocol == IPPROTO_UDP,
                    "only TCP and UDP parse");
  return 0;
}
