// /proc/PID/auxv and /proc/PID/status of a peer as a peer check reads them: the kernel writes
// them, but what they hold (its command line's place, its name in the status) is the peer's.
// The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "platform/system/process_hardening.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto secure = platform::parseSecureMode(rest);
    velk::fuzz::check(!secure || rest.size() <= platform::kMaxAuxvBytes, "bounded vector");
    velk::fuzz::check(!secure || rest.size() % (2 * sizeof(unsigned long)) == 0, "whole pairs");
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const auto status = platform::parseProcessStatus(text);
  velk::fuzz::check(!status || text.size() <= platform::kMaxStatusBytes, "bounded text");
  velk::fuzz::check(!status || status->tracer >= 0, "a tracer is a process or none");
  return 0;
}
