// Reading the decimal numbers that system tools print. Only ASCII digits count; no blanks, no
// other bases.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::inventory {

// Digits, optionally after one "+"; a "-" only when the value is 0 ("-0", "-000"); at most
// 4,294,967,295. Leading zeros are allowed.
std::optional<std::uint32_t> readUnsigned32(std::string_view text);

// Digits, optionally after one "+" or "-", within the signed 64-bit range.
std::optional<std::int64_t> readSigned64(std::string_view text);

}  // namespace velk::inventory
