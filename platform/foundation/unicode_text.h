// Unicode text rules shared by the platform layer and the system: lenient UTF-8 decoding,
// canonical composition, the space-separator test and scalar-value ordering.
//
// Text in this code base is a std::string holding UTF-8. Every function here accepts any bytes;
// ill-formed sequences are read as U+FFFD, so nothing here fails.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Reads the scalar value at `offset` and advances `offset` past it. An ill-formed sequence
// yields U+FFFD and advances past its maximal subpart only (at least one byte), so the byte that
// broke the sequence starts the next read. REQUIRES: offset < bytes.size().
char32_t decodeNextScalar(std::string_view bytes, std::size_t& offset);

// Decodes bytes as UTF-8 into well-formed text, replacing each maximal ill-formed subpart with
// U+FFFD (the bytes C3 28 give U+FFFD then "("). Never fails; no bytes give empty text.
std::string decodeUTF8Replacing(std::span<const std::uint8_t> bytes);
std::string decodeUTF8Replacing(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool isWellFormedUTF8(std::string_view bytes);

// Appends the UTF-8 form of a scalar value; anything that is not a scalar value becomes U+FFFD.
void appendUTF8(std::string& text, char32_t scalar);

// The canonical composition (NFC) of the text; ill-formed input is decoded with replacement
// first.
std::string precomposedStringWithCanonicalMapping(std::string_view text);

// True when the two texts have the same canonical composition.
bool isCanonicallyEquivalent(std::string_view a, std::string_view b);

// Orders texts by the Unicode scalar values of their canonical compositions, scalar by scalar;
// a proper prefix orders first. Canonically equivalent texts compare equal.
std::strong_ordering compareByUnicodeScalars(std::string_view a, std::string_view b);

// True for the characters of Unicode general category Zs (space separators).
bool isSpaceSeparator(char32_t scalar);

}  // namespace platform
