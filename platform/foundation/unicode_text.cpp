/*
 * Validates, decodes and encodes UTF-8, and normalizes text to NFC through utf8proc. decodeScalar
 * is the one decoder: validation, replacing decoding and reading one scalar at a time all rest on
 * it and on leadRule's table of well-formed sequences. Normalizing first replaces ill-formed
 * input, and the equivalence and ordering checks compare normalized forms.
 */
#include "platform/foundation/unicode_text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace platform {
namespace {

constexpr std::uint8_t byteAt(std::string_view bytes, std::size_t index) {
  // Bytes are read as unsigned so that comparisons with 0x80 and above hold where char is signed.
  return static_cast<std::uint8_t>(bytes[index]);
}

// The well-formed byte sequences: the lead byte fixes the length and the range allowed for the
// second byte; later bytes are always 80..BF.
struct LeadRule {
  std::size_t length;
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
  char32_t leadBits;
};

// For example, lead E2 gives length 3 and lead bits 2; for E2 82 AC the loop in decodeScalar
// builds ((2 << 6) | 0x02) << 6 | 0x2C = 0x20AC. The narrowed second-byte ranges after E0 and F0
// rule out overlong forms, as the rejection of C0 and C1 does for two bytes.
constexpr LeadRule leadRule(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF, lead & 0x1Fu};
  if (lead == 0xE0) return {3, 0xA0, 0xBF, 0};
  if (lead == 0xED) return {3, 0x80, 0x9F, 0x0D};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF, lead & 0x0Fu};
  if (lead == 0xF0) return {4, 0x90, 0xBF, 0};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF, lead & 0x07u};
  if (lead == 0xF4) return {4, 0x80, 0x8F, 4};  // nothing above U+10FFFF
  return {0, 0, 0, 0};                          // continuation byte, C0, C1, F5..FF
}

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<std::uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

// Reads one scalar; nothing when the sequence at `offset` is ill-formed. Advances `offset` past
// the scalar or past the maximal ill-formed subpart (at least one byte).
std::optional<char32_t> decodeScalar(std::string_view bytes, std::size_t& offset) {
  const std::uint8_t lead = byteAt(bytes, offset);
  if (lead < 0x80) {
    ++offset;
    return lead;
  }
  const LeadRule rule = leadRule(lead);
  if (rule.length == 0) {
    ++offset;
    return std::nullopt;
  }
  char32_t scalar = rule.leadBits;
  std::size_t next = offset + 1;
  for (std::size_t i = 1; i < rule.length; ++i, ++next) {
    const std::uint8_t low = i == 1 ? rule.secondLow : 0x80;
    const std::uint8_t high = i == 1 ? rule.secondHigh : 0xBF;
    // A byte out of range is not consumed: for E2 82 41, offset moves past E2 82 only, and the
    // next call reads 41 as a scalar of its own. When the input ends mid-sequence, offset stops at
    // its size.
    if (next >= bytes.size() || byteAt(bytes, next) < low || byteAt(bytes, next) > high) {
      offset = next;
      return std::nullopt;
    }
    scalar = (scalar << 6) | (byteAt(bytes, next) & 0x3Fu);
  }
  offset = next;
  return scalar;
}

bool isWellFormed(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (!decodeScalar(text, offset)) return false;
  }
  return true;
}

}  // namespace

// Every ASCII byte is well-formed alone, so pure ASCII text needs no decoding.
bool isWellFormedUTF8(std::string_view bytes) { return isAscii(bytes) || isWellFormed(bytes); }

char32_t decodeNextScalar(std::string_view bytes, std::size_t& offset) {
  return decodeScalar(bytes, offset).value_or(kReplacementCharacter);
}

void appendUTF8(std::string& text, char32_t scalar) {
  // Values above U+10FFFF and surrogates are written as kReplacementCharacter instead. For
  // example, U+00E9 is below 0x800, so it becomes C0 | 3 = C3 followed by 80 | 0x29 = A9.
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = kReplacementCharacter;
  const auto put = [&text](char32_t byte) { text.push_back(static_cast<char>(byte)); };
  if (scalar < 0x80) {
    put(scalar);
  } else if (scalar < 0x800) {
    put(0xC0 | (scalar >> 6));
    put(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    put(0xE0 | (scalar >> 12));
    put(0x80 | ((scalar >> 6) & 0x3F));
    put(0x80 | (scalar & 0x3F));
  } else {
    put(0xF0 | (scalar >> 18));
    put(0x80 | ((scalar >> 12) & 0x3F));
    put(0x80 | ((scalar >> 6) & 0x3F));
    put(0x80 | (scalar & 0x3F));
  }
}

std::string decodeUTF8Replacing(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t runStart = 0;  // well-formed bytes not yet copied start here
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // ASCII bytes only lengthen the current run; a run is copied whole when an ill-formed part
    // ends it, or at the end of the input.
    if (byteAt(bytes, offset) < 0x80) {
      ++offset;
      continue;
    }
    const std::size_t start = offset;
    if (!decodeScalar(bytes, offset)) {
      text.append(bytes.substr(runStart, start - runStart));
      // Each maximal ill-formed subpart becomes one kReplacementCharacter, so the output can grow
      // past the reserved size.
      appendUTF8(text, kReplacementCharacter);
      runStart = offset;
    }
  }
  text.append(bytes.substr(runStart));
  return text;
}

std::string decodeUTF8Replacing(std::span<const std::uint8_t> bytes) {
  // Bytes and chars share size and alignment; the view only reinterprets them for reading.
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return decodeUTF8Replacing(view);
}

std::string precomposedStringWithCanonicalMapping(std::string_view text) {
  // ASCII text is already its own NFC form.
  if (isAscii(text)) return std::string(text);
  std::string wellFormed;
  // utf8proc_map accepts only valid UTF-8, so ill-formed parts are replaced first; wellFormed owns
  // the bytes that text then views, so it has to outlive the call.
  if (!isWellFormed(text)) {
    wellFormed = decodeUTF8Replacing(text);
    text = wellFormed;
  }
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc allocates the result with malloc, so it is released with free.
  const std::unique_ptr<std::uint8_t, FreeDeleter> owned(mapped);
  if (length < 0) return std::string(text);  // only on allocation failure: keep the input
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(length));
}

bool isCanonicallyEquivalent(std::string_view a, std::string_view b) {
  // Equal bytes are equivalent, and normalizing them is skipped.
  if (a == b) return true;
  return precomposedStringWithCanonicalMapping(a) == precomposedStringWithCanonicalMapping(b);
}

std::strong_ordering compareByUnicodeScalars(std::string_view a, std::string_view b) {
  // In well-formed UTF-8, byte order (bytes read as unsigned) is scalar-value order.
  const std::string composedA = precomposedStringWithCanonicalMapping(a);
  const std::string composedB = precomposedStringWithCanonicalMapping(b);
  const int order = std::string_view(composedA).compare(composedB);
  return order < 0 ? std::strong_ordering::less
                   : order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool isSpaceSeparator(char32_t scalar) {
  if (scalar > 0x10FFFF) return false;
  // The range check keeps values outside Unicode away from utf8proc_category; only category Zs
  // counts as a space separator.
  return utf8proc_category(static_cast<utf8proc_int32_t>(scalar)) == UTF8PROC_CATEGORY_ZS;
}

}  // namespace platform
