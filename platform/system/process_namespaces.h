#pragma once

// Which user and PID namespaces a process lives in, as /proc/PID/ns shows them: what a peer check
// needs to tell a process of its own namespaces from one in namespaces of its own making, where
// any user may act with CAP_SYS_ADMIN (and so name other processes in its socket credentials).

#include <cstdint>
#include <optional>

#include "platform/system/audit_token.h"

namespace platform {

// A namespace as the kernel identifies it: the device and inode of its /proc/PID/ns file.
struct NamespaceIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const NamespaceIdentity&) const = default;
};

struct ProcessNamespaces {
  NamespaceIdentity user;
  NamespaceIdentity pid;  // the namespace the process itself lives in, not its children's

  bool operator==(const ProcessNamespaces&) const = default;
};

// The namespaces of this process.
std::optional<ProcessNamespaces> ownNamespaces();

// The namespaces of the process the token names. Nothing when that process has gone, when its ID
// names another process now, or when they cannot be read: a process that is not dumpable shows
// them only to processes with ptrace rights over it (CAP_SYS_PTRACE).
std::optional<ProcessNamespaces> processNamespaces(const audit_token_t& token);

}  // namespace platform
