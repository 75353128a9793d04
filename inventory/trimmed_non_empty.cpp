/*
 * Trims tabs and Unicode space separators from both ends of a UTF-8 text, decoding one scalar at a
 * time with the platform helpers.
 */
#include "inventory/trimmed_non_empty.h"

#include "platform/foundation/unicode_text.h"

namespace velk::inventory {
namespace {

bool isBlank(char32_t scalar) { return scalar == U'\t' || platform::isSpaceSeparator(scalar); }

}  // namespace

std::string_view trimmingBlanks(std::string_view text) {
  std::size_t begin = text.size();  // start of the first non-blank scalar
  std::size_t end = 0;              // end of the last non-blank scalar
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    // decodeNextScalar moves offset past the scalar, so start..offset spans its bytes; begin keeps
    // the first non-blank start and end the last non-blank end.
    if (!isBlank(platform::decodeNextScalar(text, offset))) {
      if (begin == text.size()) begin = start;
      end = offset;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::optional<std::string> trimmedNonEmpty(std::string_view text) {
  const std::string_view trimmed = trimmingBlanks(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace velk::inventory
