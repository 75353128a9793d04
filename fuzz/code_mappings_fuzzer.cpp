// /proc/PID/maps or smaps text as a peer check reads it, in the pieces its reads give: the file
// names in it are the peer's to choose, and so are the counts of the pages it wrote.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "platform/system/process_mappings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs are short; a first byte of 0xF0 or above stretches the line holding its second byte's
  // place by 32 KiB or so, around the bound on a line's length, which the text must meet however
  // it is fed.
  std::string stretched;
  if (size >= 2 && data[0] >= 0xF0) {
    stretched.assign(reinterpret_cast<const char*>(data), size);
    const std::size_t at = 2 + data[1] % (size - 1);
    stretched.insert(std::min(at, size), 32 * 1024 - 8 + (data[0] - 0xF0), 'p');
    data = reinterpret_cast<const std::uint8_t*>(stretched.data());
    size = stretched.size();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mappings = platform::parseCodeMappings(text);

  // The same text in pieces, as long as its first byte says, reads as the whole.
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
  platform::CodeMappingsParser parser;
  for (std::size_t at = 0; at < size; at += piece) parser.feed(text.substr(at, piece));
  velk::fuzz::check(parser.finish() == mappings, "read in pieces as whole");

  if (!mappings) return 0;
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  velk::fuzz::check(mappings->size() <= lines, "at most one mapping a line");
  for (const auto& mapping : *mappings) {
    velk::fuzz::check(mapping.path.find('\n') == std::string::npos, "a path stays on its line");
    velk::fuzz::check(mapping.inode != 0 || mapping.device == 0, "memory of no file has no device");
  }
  return 0;
}
