#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/system/audit_token.h"

namespace platform {

// What libproc and the audit subsystem tell about running processes: one virtual method per
// call, answered from /proc by default; a test double overrides what it needs to place.
//
// Buffer calls follow libproc: the buffer is zero-filled first, the answer is written as text
// followed by a zero byte, and the result is the text's length, or 0 when the process does not
// exist, cannot be inspected, or (for a path) the answer does not fit.
class LibProc {
 public:
  virtual ~LibProc() = default;

  // The backend that reads /proc.
  static const LibProc& system();

  // The path of the process's executable (/proc/PID/exe).
  virtual int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize) const;
  // The process's short name (/proc/PID/comm), cut to fit the buffer as libproc does.
  virtual int proc_name(int pid, void* buffer, std::uint32_t buffersize) const;
  // The audit token of the running process `pid`; nothing when there is no such process.
  // The generation in word 7 is the process's start time in clock ticks since boot, truncated
  // to 32 bits: it changes whenever the ID is given to a new process.
  virtual std::optional<audit_token_t> auditTokenForPid(pid_t pid) const;
  // The audit token of the process that `pidfd` refers to (from pidfd_open or SO_PEERPIDFD);
  // nothing once that process has been reaped. Unlike a bare process ID, a pidfd cannot come to
  // name another process, so the token is never that of a process that reused the ID.
  virtual std::optional<audit_token_t> auditTokenForPidfd(int pidfd) const;

  // Whether the token still names a running process: one with its ID and its generation.
  bool isTokenCurrent(const audit_token_t& token) const;
};

// libproc's calls, answered by LibProc::system().
int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize);
int proc_name(int pid, void* buffer, std::uint32_t buffersize);

}  // namespace platform
