/*
 * Converts between byte buffers and spaced hex text for tests. Parsing aborts the process on a bad
 * character or an odd number of digits.
 */
#include "schema/support/testing/hex.h"

#include <cstdio>
#include <cstdlib>

namespace velk::schema::testing {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> bytesFromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // Holds the first digit of a byte until the second arrives; -1 means no digit is pending. For
  // "2F", high becomes 2, then 2 * 16 + 15 = 47 is pushed.
  int high = -1;
  for (const char c : hex) {
    // Whitespace is skipped even between a byte's two digits, so "2 F" also yields 47.
    if (c == ' ' || c == '\n' || c == '\t') continue;
    const int value = nibble(c);
    if (value < 0) {
      std::fprintf(stderr, "bytesFromHex: bad character '%c'\n", c);
      std::abort();
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  if (high >= 0) {
    std::fprintf(stderr, "bytesFromHex: odd number of digits\n");
    std::abort();
  }
  return bytes;
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t b : bytes) {
    // A space goes before every byte except the first, so the text never ends with a space.
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace velk::schema::testing
