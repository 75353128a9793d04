#pragma once

// Hexadecimal digits: read by table, for the parsers that read many of them per request, and
// written in upper case.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

namespace detail {
inline constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int digit = 0; digit < 10; ++digit) values['0' + digit] = static_cast<std::int8_t>(digit);
  for (int digit = 0; digit < 6; ++digit) {
    values['a' + digit] = values['A' + digit] = static_cast<std::int8_t>(10 + digit);
  }
  return values;
}();
}  // namespace detail

// The value of a hexadecimal digit of either case; -1 for any other character.
inline int hexDigitValue(char c) { return detail::kHexDigitValues[static_cast<unsigned char>(c)]; }

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Two upper-case digits for every byte.
inline std::string hexEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    out += {kUpperHexDigits[byte >> 4], kUpperHexDigits[byte & 0x0F]};
  }
  return out;
}

}  // namespace platform
