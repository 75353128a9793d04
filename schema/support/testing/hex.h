#pragma once

// Byte buffers written as hex text in tests ("0A 02 2F 61"), and back, so that expected wire bytes
// read like the tables they come from and failures print readably.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::schema::testing {

// Whitespace between bytes is ignored. Aborts the test program on malformed text.
std::vector<std::uint8_t> bytesFromHex(std::string_view hex);

// Upper-case hex, bytes separated by one space.
std::string hexOf(const std::vector<std::uint8_t>& bytes);

}  // namespace velk::schema::testing
