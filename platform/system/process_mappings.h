#pragma once

// The executable code a running process has mapped, as /proc/PID/maps tells it: what a peer
// check needs to see code loaded beside a program (a preloaded library, say). Parsing is kept
// apart from reading, so that the parser can be fed any bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/audit_token.h"

namespace platform {

struct CodeMapping {
  std::uint64_t device = 0;  // as stat reports st_dev; 0 with inode 0 for memory of no file
  std::uint64_t inode = 0;
  std::string path;  // as the kernel shows it: "[vdso]" for its own code, empty for anonymous memory

  bool operator==(const CodeMapping&) const = default;
};

// The executable mappings listed in the text of a maps file, in order; nothing when the text is
// not such a list.
std::optional<std::vector<CodeMapping>> parseCodeMappings(std::string_view maps);

// The executable mappings of the process the token names. Nothing when that process has gone,
// when its ID names another process now, or when its maps cannot be read: a process that is not
// dumpable shows them only to processes with ptrace rights over it (CAP_SYS_PTRACE).
std::optional<std::vector<CodeMapping>> processCodeMappings(const audit_token_t& token);

}  // namespace platform
