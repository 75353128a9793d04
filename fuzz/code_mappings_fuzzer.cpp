// /proc/PID/maps text as a peer check reads it: the file names in it are the peer's to choose.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "platform/system/process_mappings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mappings = platform::parseCodeMappings(text);
  if (!mappings) return 0;
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  velk::fuzz::check(mappings->size() <= lines, "at most one mapping a line");
  for (const auto& mapping : *mappings) {
    velk::fuzz::check(mapping.path.find('\n') == std::string::npos, "a path stays on its line");
    velk::fuzz::check(mapping.inode != 0 || mapping.device == 0, "memory of no file has no device");
  }
  return 0;
}
