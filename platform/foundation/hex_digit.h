#pragma once

// Reading hexadecimal digits by table, for the parsers that read many of them per request.

#include <array>
#include <cstdint>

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

}  // namespace platform
