#pragma once

// What the kernel says about how a process runs, beyond its code: who it runs as, whether anyone
// traces it, and whether it was started in secure mode. A peer check of another user's process
// needs these: a program started in secure mode (a set-user-ID or set-group-ID start) ignores
// the loader's LD_ variables and is not dumpable, so no process of its user may trace it or
// write its memory. Parsing is kept apart from reading, so that the parsers can be fed any bytes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/system/audit_token.h"

namespace platform {

// The lines of /proc/PID/status a peer check reads.
struct ProcessStatus {
  uid_t realUid = 0, effectiveUid = 0, savedUid = 0;
  gid_t realGid = 0, effectiveGid = 0, savedGid = 0;
  pid_t tracer = 0;  // 0 when nobody traces it

  // Still holds the user or group its set-ID start gave it: an effective ID other than the real
  // one. A process that gives that up cannot take it back.
  bool holdsSetIdCredentials() const {
    return effectiveUid != realUid || effectiveGid != realGid;
  }
  bool operator==(const ProcessStatus&) const = default;
};

// The status text's Uid, Gid and TracerPid lines; nothing when one is missing, repeated or not
// numbers, or the text is longer than the kernel writes.
std::optional<ProcessStatus> parseProcessStatus(std::string_view text);

// Whether an auxiliary vector (pairs of native words, as /proc/PID/auxv holds it) says the
// process was started in secure mode (AT_SECURE not 0). Nothing when the bytes are not such a
// vector: a length that is not whole pairs, no end entry, bytes after it, or longer than the
// kernel keeps.
std::optional<bool> parseSecureMode(std::span<const std::uint8_t> auxv);

// The same of the process the token names. Nothing when that process has gone, its ID names
// another process now, or the file cannot be read: a process that is not dumpable shows its
// auxiliary vector only to processes with ptrace rights over it (CAP_SYS_PTRACE), its status to
// anyone.
std::optional<ProcessStatus> processStatus(const audit_token_t& token);
std::optional<bool> processStartedInSecureMode(const audit_token_t& token);

// What each reader takes at most: far above what the kernel writes for any process.
inline constexpr std::size_t kMaxStatusBytes = 16 * 1024;
inline constexpr std::size_t kMaxAuxvBytes = 4 * 1024;

}  // namespace platform
