// What the kernel sends on a netfilter queue socket: any bytes, read as one datagram. Every
// packet read must lie inside the datagram, and a verdict for it must be writable.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "platform/system/netfilter_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  // The queue number the seeds use; other numbers must be skipped, not misread.
  const platform::QueueDatagram parsed = platform::parseQueueDatagram(datagram, 7);
  std::vector<std::uint8_t> verdicts;
  for (const platform::QueuedPacket& packet : parsed.packets) {
    velk::fuzz::check(packet.payload.empty() || (packet.payload.data() >= data &&
                                                  packet.payload.data() + packet.payload.size() <= data + size),
                      "a payload lies inside the datagram");
    platform::appendQueueVerdict(verdicts, 7, packet.id, platform::QueueVerdict::kAccept, packet.mark);
  }
  velk::fuzz::check(parsed.packets.size() <= size / 16 + 1, "no more packets than headers fit");
  return 0;
}
