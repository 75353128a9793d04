#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/unique_fd.h"
#include "platform/system/audit_token.h"

namespace platform {

// What libproc and the audit subsystem tell about running processes: one virtual method per
// call, answered from /proc by default; a test double overrides what it needs to place.
//
// Buffer calls follow libproc: the buffer is zero-filled first, the answer is written as text
// followed by a zero byte, and the result is the text's length, or 0 when the process does not
// exist, cannot be inspected, or (for a path) the answer does not fit. Answers are well-formed
// UTF-8: a Linux name may hold any bytes, and each ill-formed sequence becomes U+FFFD.
//
// Audit tokens: auditTokenForPidfd is the one function that makes them and pidfdForAuditToken
// the one that checks them; everything else is built on these two. The generation in word 7 is
// unique per process where the kernel offers it: the inode number of the process's pidfd on
// pidfs (Linux 6.9 and later), which no later process gets, however quickly its ID is reused.
// Elsewhere it is the start time in clock ticks since boot, which a process that reuses the ID
// within the same tick shares. Both are truncated to 32 bits.
class LibProc {
 public:
  virtual ~LibProc() = default;

  // The backend that reads /proc.
  static const LibProc& system();

  // The path the process's executable was started from (see openProcessExecutable).
  virtual int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize) const;
  // The process's short name (/proc/PID/comm), cut to fit the buffer as libproc does (never
  // inside a character).
  virtual int proc_name(int pid, void* buffer, std::uint32_t buffersize) const;
  // The audit token of the running process `pid`, through a pidfd opened for it; nothing when
  // there is no such process.
  virtual std::optional<audit_token_t> auditTokenForPid(pid_t pid) const;
  // The audit token of the process that `pidfd` refers to (from pidfd_open or SO_PEERPIDFD);
  // nothing once that process has been reaped. Unlike a bare process ID, a pidfd cannot come to
  // name another process, so the token is never that of a process that reused the ID.
  virtual std::optional<audit_token_t> auditTokenForPidfd(int pidfd) const;

  // A pidfd of the process the token names, when a process with the token's ID and generation
  // has not been reaped; nothing otherwise. Holding the pidfd keeps the ID from being reused,
  // so what /proc/PID tells while it is held is about that process.
  std::optional<UniqueFd> pidfdForAuditToken(const audit_token_t& token) const;
  // Whether the token still names a running process: one with its ID and its generation.
  bool isTokenCurrent(const audit_token_t& token) const;
};

// The executable of a running process: the file, open with `flags` (O_CLOEXEC is added), and
// the path it was started from as well-formed text. That path is the text of /proc/PID/exe
// without the " (deleted)" the kernel appends once the name was unlinked (the file removed, or
// replaced by a rename over it): the suffix is kept only while the text still names the running
// file itself, as it does for a file really named so. A file renamed after start is reported
// under its new name. Nothing when the process is gone or cannot be inspected.
struct ProcessExecutable {
  UniqueFd file;
  std::string path;
};
std::optional<ProcessExecutable> openProcessExecutable(pid_t pid, int flags);

// The /proc folder of the process the token names (its ID and generation checked), open as a
// directory: files read through it describe that process and no other, since its ID is not
// reused while the folder's process has not been reaped. Nothing when the process has gone.
std::optional<UniqueFd> openProcessFolder(const audit_token_t& token);

// The inode of a pidfd where the kernel keeps pidfds on pidfs (Linux 6.9 and later): each
// process has one of its own that no other process ever gets. Nothing elsewhere.
std::optional<std::uint64_t> pidfsInode(int pidfd);
// Whether the process a pidfd names has exited.
bool pidfdExited(int pidfd);

// When the process whose /proc folder is open as `procFolder` started, in ns of the host's
// CLOCK_BOOTTIME (the clock eBPF programs read), whatever time namespace the caller is in. The
// kernel tells it in clock ticks, so it is the start of the tick the process started in.
std::optional<std::uint64_t> processStartBootTimeNs(int procFolder);

// libproc's calls, answered by LibProc::system().
int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize);
int proc_name(int pid, void* buffer, std::uint32_t buffersize);

}  // namespace platform
