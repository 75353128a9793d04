/*
 * Reads and converts audit tokens by raw copy. The accessors read words 5 and 7, and the byte
 * conversions copy all 32 bytes in the host's order.
 */
#include "platform/system/audit_token.h"

#include <cstring>

namespace platform {

pid_t audit_token_to_pid(const audit_token_t& token) { return static_cast<pid_t>(token.val[5]); }

std::uint32_t audit_token_to_pidversion(const audit_token_t& token) { return token.val[7]; }

std::optional<audit_token_t> auditTokenFromBytes(std::span<const std::uint8_t> bytes) {
  // Any length other than exactly 32 bytes is rejected, not padded or truncated.
  if (bytes.size() != kAuditTokenSize) return std::nullopt;
  audit_token_t token;
  std::memcpy(token.val.data(), bytes.data(), kAuditTokenSize);
  return token;
}

std::array<std::uint8_t, kAuditTokenSize> auditTokenBytes(const audit_token_t& token) {
  std::array<std::uint8_t, kAuditTokenSize> bytes{};
  std::memcpy(bytes.data(), token.val.data(), kAuditTokenSize);
  return bytes;
}

}  // namespace platform
