// Socket-diagnostics replies as the kernel flow source reads them (the first four bytes pick the
// request number the reply is read against), the same bytes as a datagram of the destroy
// broadcasts, and as a mountinfo text in which the cgroup-v2 hierarchy is looked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/system/socket_diag.h"
#include "platform/system/socket_owner_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  std::uint32_t sequence = 1;
  if (size >= 4) std::memcpy(&sequence, data, 4);
  for (const std::uint32_t number : {std::uint32_t{1}, sequence}) {
    const auto answer = platform::parseSocketDiagReply(bytes, number);
    if (answer.status == platform::SocketDiagStatus::kFailed && answer.error <= 0) std::abort();
  }
  const auto announced = platform::parseSocketDiagBroadcast(bytes, IPPROTO_TCP, 16);
  if (announced.size() > 16) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto mount = platform::cgroup2MountPoint(text); mount && mount->size() > size) std::abort();
  return 0;
}
