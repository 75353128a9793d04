/*
 * Parses decimal text into fixed-width integers by stripping one optional sign and handing the
 * digits to readMagnitude with the range's upper limit. A sign or range failure yields nothing
 * rather than a wrapped value.
 */
#include "inventory/decimal_text.h"

#include <limits>

namespace velk::inventory {
namespace {

// The magnitude of a run of digits, when it is not empty, holds only digits and is at most
// `limit`.
std::optional<std::uint64_t> readMagnitude(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This tests for overflow before multiplying, so value never exceeds limit. For the 32-bit
    // limit 4294967295 with value 429496729, digit 6 gives (4294967295-6)/10 = 429496728, which is
    // rejected; digit 5 gives 429496729, which is accepted as 4294967295.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> readUnsigned32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = readMagnitude(text, std::numeric_limits<std::uint32_t>::max());
  // A lone sign leaves empty digits and fails. "-0" passes, while "-5" is rejected.
  if (!magnitude || (negative && *magnitude != 0)) return std::nullopt;
  return static_cast<std::uint32_t>(*magnitude);
}

std::optional<std::int64_t> readSigned64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative value may reach 9223372036854775808, one past the positive maximum.
  const auto magnitude = readMagnitude(text, negative ? kMax + 1 : kMax);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // That magnitude cannot be negated as int64, so the minimum is returned directly.
  if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace velk::inventory
