#include "inventory/output_lines.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk::inventory {
namespace {

// Bytes that may begin a line break: LF, VT, FF, CR, and the lead bytes of U+0085 (C2 85) and
// of U+2028/U+2029 (E2 80 A8/A9).
constexpr std::array<bool, 256> kMayBreak = [] {
  std::array<bool, 256> table{};
  for (const std::uint8_t b : {0x0A, 0x0B, 0x0C, 0x0D, 0xC2, 0xE2}) table[b] = true;
  return table;
}();

// Length of the line break at `i`, or 0 when none starts there.
std::size_t breakLength(std::string_view text, std::size_t i) {
  const auto at = [&text](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  switch (at(i)) {
    case 0x0D:
      return i + 1 < text.size() && at(i + 1) == 0x0A ? 2 : 1;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      return 1;
    case 0xC2:
      return i + 1 < text.size() && at(i + 1) == 0x85 ? 2 : 0;
    case 0xE2:
      return i + 2 < text.size() && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

// True when none of the eight bytes can begin a line break: all are at least 0x0E and below
// 0x80. Lets the scan skip plain ASCII text a word at a time.
bool wordIsPlain(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const std::uint64_t belowFourteen = (word - kOnes * 0x0E) & ~word & kHighBits;
  return ((word & kHighBits) | belowFourteen) == 0;
}

}  // namespace

std::vector<std::string_view> outputLines(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < output.size()) {
    if (i + 8 <= output.size() && wordIsPlain(output.data() + i)) {
      i += 8;
      continue;
    }
    if (!kMayBreak[static_cast<std::uint8_t>(output[i])]) {
      ++i;
      continue;
    }
    const std::size_t length = breakLength(output, i);
    if (length == 0) {
      ++i;
      continue;
    }
    if (i > start) lines.push_back(output.substr(start, i - start));
    i += length;
    start = i;
  }
  if (start < output.size()) lines.push_back(output.substr(start));
  return lines;
}

void splitAtSpaces(std::string_view line, std::vector<std::string_view>& fields,
                   std::size_t maximumFields) {
  fields.clear();
  std::size_t i = 0;
  while (i < line.size() && fields.size() < maximumFields) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
}

void splitAtTabs(std::string_view line, std::vector<std::string_view>& columns) {
  columns.clear();
  std::size_t start = 0;
  for (std::size_t tab = line.find('\t'); tab != std::string_view::npos;
       tab = line.find('\t', start)) {
    columns.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  columns.push_back(line.substr(start));
}

}  // namespace velk::inventory
