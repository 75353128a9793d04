#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// NSUUID: 16 bytes, compared byte for byte.
class NSUUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // A new random (version 4) identifier.
  static NSUUID UUID();
  // The identifier written as 36 characters, hexadecimal digits of either case in groups of 8,
  // 4, 4, 4 and 12 joined by "-"; nothing for any other text.
  static std::optional<NSUUID> initWithUUIDString(std::string_view text);

  explicit NSUUID(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  // The canonical form: upper-case digits, groups of 8-4-4-4-12.
  std::string UUIDString() const;

  bool operator==(const NSUUID&) const = default;

 private:
  Bytes bytes_;
};

}  // namespace platform
