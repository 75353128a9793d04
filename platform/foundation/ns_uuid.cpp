/*
 * Makes random version 4 identifiers, and converts 16 bytes to and from the 36-character dashed
 * text, writing upper-case hex digits.
 */
#include "platform/foundation/ns_uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <random>

#include "platform/foundation/hex_digit.h"

namespace platform {
namespace {

// Where each of the 32 digits of the text form stands.
constexpr std::array<std::uint8_t, 32> kDigitPositions = [] {
  std::array<std::uint8_t, 32> positions{};
  std::size_t digit = 0;
  // Skipping the four dash positions 8, 13, 18 and 23 leaves exactly 32 digit positions: 0 to 7,
  // then 9 to 12, and so on.
  for (std::uint8_t index = 0; index < 36; ++index) {
    if (index != 8 && index != 13 && index != 18 && index != 23) positions[digit++] = index;
  }
  return positions;
}();

}  // namespace

NSUUID NSUUID::UUID() {
  Bytes bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, so the loop keeps filling from where it
  // stopped, and EINTR simply retries.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No kernel randomness (a seccomp filter, say): an identifier must still be unique.
      std::random_device device;
      // The fallback overwrites all 16 bytes, including any already filled.
      for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(device());
      break;
    }
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return NSUUID(bytes);
}

std::optional<NSUUID> NSUUID::initWithUUIDString(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte i takes digits 2i and 2i+1 of the 32; for example, byte 4 reads text positions 9 and
    // 10, just after the first dash.
    const int high = hexDigitValue(text[kDigitPositions[2 * i]]);
    const int low = hexDigitValue(text[kDigitPositions[2 * i + 1]]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return NSUUID(bytes);
}

std::string NSUUID::UUIDString() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kUpperHexDigits[bytes_[i] >> 4]);
    text.push_back(kUpperHexDigits[bytes_[i] & 0x0F]);
  }
  return text;
}

}  // namespace platform
