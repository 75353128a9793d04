// Request lines the flow source writes to velk-filter, cut at newlines as the extension reads
// them. A request that parses is written back in the canonical form, which must parse again and
// be written the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "platform/network_extension/flow_source_request.h"

namespace {

void checkLine(std::string_view line) {
  const auto request = platform::parseFlowSourceRequest(line);
  if (!request) return;
  const std::string canonical = platform::formatFlowSourceRequest(*request);
  const auto reparsed = platform::parseFlowSourceRequest(canonical);
  velk::fuzz::check(reparsed.has_value(), "a written request parses");
  velk::fuzz::check(platform::formatFlowSourceRequest(*reparsed) == canonical,
                    "a written request is written the same way again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::size_t newline = text.find('\n');
    checkLine(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return 0;
}
