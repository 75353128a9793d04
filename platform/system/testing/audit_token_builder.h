#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/system/audit_token.h"

namespace platform::testing {

// A token naming process `pid` of generation `generation`, every other word zero.
inline audit_token_t makeAuditToken(pid_t pid, std::uint32_t generation) {
  audit_token_t token;
  token.val[5] = static_cast<std::uint32_t>(pid);
  token.val[7] = generation;
  return token;
}

}  // namespace platform::testing
