#pragma once

// Finds the process behind a flow without walking /proc: socket diagnostics turn the flow's
// addresses into the socket (its cookie and inode), and the eBPF socket-owner map turns the
// cookie into the process that made or last used the socket. A handful of system calls per flow,
// whatever the number of processes on the machine.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/system/flow_tuple.h"
#include "platform/system/libproc.h"
#include "platform/system/socket_diag.h"
#include "platform/system/socket_owner_map.h"

namespace platform {

// The audit token of process `pid`, made through a pidfd, if that process started no later than
// `stampBootNs` (CLOCK_BOOTTIME of the host, ns): a process that got the ID after the recorded
// owner exited started later and is not taken for it. The kernel tells start times in clock ticks
// (10 ms), so a process that reused the ID within the same tick as the event would pass; the
// ID would have to go round the whole PID space in that time. Nothing when no such process runs.
std::optional<audit_token_t> tokenOfProcessStartedBy(const LibProc& libproc, pid_t pid,
                                                     std::uint64_t stampBootNs);

// The same, with the process's start time (CLOCK_BOOTTIME of the host, ns).
struct KnownProcess {
  audit_token_t token;
  std::uint64_t startedBootNs = 0;
};
std::optional<KnownProcess> processStartedBy(const LibProc& libproc, pid_t pid, std::uint64_t stampBootNs);

class KernelSocketOwnerResolver final : public SocketOwnerResolver {
 public:
  struct Counts {
    std::uint64_t lookups = 0;
    std::uint64_t noSocket = 0;   // no socket matched (it closed already) or the look-up failed
    std::uint64_t noProcess = 0;  // a socket, but no running process holds it
  };

  // What create() gives: the resolver, or why it cannot run (for the caller to log).
  struct Start {
    std::unique_ptr<KernelSocketOwnerResolver> resolver;
    std::string whyNot;
  };

  // The real one, for the caller's network namespace: checks the privileges (CAP_NET_ADMIN and
  // CAP_BPF), opens socket diagnostics and attaches the socket-owner program. The program is
  // detached when the resolver is destroyed or the process exits. Sockets made before this call
  // get an owner only once a process connects, binds or sends on them again.
  static Start create();

  // From parts (tests place any table they need).
  KernelSocketOwnerResolver(std::unique_ptr<SocketDiag> diag, std::unique_ptr<SocketOwnerTable> owners,
                            const LibProc& libproc = LibProc::system());

  // Thread-safe.
  std::optional<SocketOwner> ownerOf(const FlowTuple& flow) override;

  Counts counts() const;

 private:
  // Tokens of the processes seen lately: one with many flows has its token made from /proc once,
  // and each later flow only checks that the ID still names that process. (The user IDs in the
  // token are those of its first flow.)
  static constexpr std::size_t kKnownProcesses = 4096;
  std::optional<audit_token_t> tokenFor(pid_t pid, std::uint64_t stampBootNs);

  const std::unique_ptr<SocketDiag> diag_;
  const std::unique_ptr<SocketOwnerTable> owners_;
  const LibProc& libproc_;
  std::atomic<std::uint64_t> lookups_ = 0;
  std::atomic<std::uint64_t> noSocket_ = 0;
  std::atomic<std::uint64_t> noProcess_ = 0;
  std::mutex knownLock_;
  std::unordered_map<pid_t, KnownProcess> known_;  // guarded by knownLock_
};

}  // namespace platform
