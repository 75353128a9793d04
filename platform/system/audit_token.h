#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace platform {

// The BSM audit token: eight 32-bit words, as on macOS. Word 5 is the process ID and word 7 the
// process generation (its start time), so that a token never matches a process that later got
// the same ID. Words 0-4 and 6 are the audit user, effective user and group, real user and
// group, and audit session. Tokens compare byte for byte.
struct audit_token_t {
  std::array<std::uint32_t, 8> val{};

  bool operator==(const audit_token_t&) const = default;
};

inline constexpr std::size_t kAuditTokenSize = sizeof(audit_token_t);
static_assert(kAuditTokenSize == 32);

// The process ID of the token (word 5).
pid_t audit_token_to_pid(const audit_token_t& token);
// The process generation of the token (word 7).
std::uint32_t audit_token_to_pidversion(const audit_token_t& token);

// A token from exactly 32 bytes, copied unchanged (the words in the buffer's byte order);
// nothing for any other length.
std::optional<audit_token_t> auditTokenFromBytes(std::span<const std::uint8_t> bytes);
// The 32 bytes of the token.
std::array<std::uint8_t, kAuditTokenSize> auditTokenBytes(const audit_token_t& token);

}  // namespace platform
