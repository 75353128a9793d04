/*
 * Resolves the process behind a flow's socket and confirms it is still the process that was
 * recorded. ownerOf asks socket diagnostics for the socket, looks its cookie up in the owner
 * table, and turns the recorded thread-group ID and stamp into an audit token through tokenFor.
 * tokenFor caches tokens per pid under knownLock_, and rebuilds an entry through processStartedBy
 * whenever libproc no longer finds the cached token current. Atomic counters record lookups and
 * the two ways a lookup falls short.
 */
#include "platform/system/kernel_socket_owner_resolver.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/foundation/unique_fd.h"

namespace platform {
namespace {

// Whether this process has `capability` in its effective set.
bool hasCapability(int capability) {
  // Version 3 returns two 32-bit words, so capabilities numbered 32 and above can be tested; pid 0
  // asks about the caller.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Example: CAP_BPF is 39, so word 1, bit 7; CAP_NET_ADMIN is 12, so word 0, bit 12.
  const auto word = static_cast<unsigned>(capability) / 32;
  return (data[word].effective & (1U << (static_cast<unsigned>(capability) % 32))) != 0;
}

}  // namespace

std::optional<audit_token_t> tokenOfProcessStartedBy(const LibProc& libproc, pid_t pid,
                                                     std::uint64_t stampBootNs) {
  const auto known = processStartedBy(libproc, pid, stampBootNs);
  if (!known) return std::nullopt;
  return known->token;
}

std::optional<KnownProcess> processStartedBy(const LibProc& libproc, pid_t pid, std::uint64_t stampBootNs) {
  if (pid <= 0) return std::nullopt;
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid);
  const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  const auto started = processStartBootTimeNs(folder.get());
  if (!started || *started > stampBootNs) return std::nullopt;
  // The token is made only while the pidfd's process still has this ID, which it had when the
  // folder was opened: the start time read is that process's.
  const auto token = libproc.auditTokenForPidfd(pidfd.get());
  // The pid check rejects a token made for any process other than the one asked about.
  if (!token || audit_token_to_pid(*token) != pid) return std::nullopt;
  return KnownProcess{*token, *started};
}

KernelSocketOwnerResolver::Start KernelSocketOwnerResolver::create() {
  // The capabilities are checked before any kernel object is opened; each later step returns its
  // own reason.
  if (!hasCapability(CAP_NET_ADMIN) || !hasCapability(CAP_BPF)) {
    return {nullptr, "attributing flows to processes needs CAP_NET_ADMIN and CAP_BPF"};
  }
  auto diag = SocketDiag::open();
  if (!diag) return {nullptr, std::string("cannot open socket diagnostics: ") + std::strerror(errno)};
  const auto netns = currentNetnsCookie();
  if (!netns) return {nullptr, "the kernel gives no network namespace cookie (SO_NETNS_COOKIE)"};
  std::string whyNot;
  auto owners = BpfSocketOwnerMap::attach(*netns, whyNot);
  if (!owners) return {nullptr, whyNot};
  return {std::make_unique<KernelSocketOwnerResolver>(std::move(diag), std::move(owners)), ""};
}

KernelSocketOwnerResolver::KernelSocketOwnerResolver(std::unique_ptr<SocketDiag> diag,
                                                     std::unique_ptr<SocketOwnerTable> owners,
                                                     const LibProc& libproc)
    : diag_(std::move(diag)), owners_(std::move(owners)), libproc_(libproc) {}

// Every call counts as a lookup. A found socket is returned even without an owner entry or a live
// process, with process empty and noProcess counted.
std::optional<SocketOwner> KernelSocketOwnerResolver::ownerOf(const FlowTuple& flow) {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  const SocketDiagAnswer answer = diag_->find(flow);
  if (answer.status != SocketDiagStatus::kFound) {
    noSocket_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  SocketOwner owner;
  owner.cookie = answer.record.cookie;
  owner.inode = answer.record.inode;
  owner.uid = answer.record.uid;
  if (const auto entry = owners_->ownerOfSocket(owner.cookie)) {
    owner.process = tokenFor(entry->tgid, entry->stampBootNs);
  }
  if (!owner.process) noProcess_.fetch_add(1, std::memory_order_relaxed);
  return owner;
}

// The lock is released while processStartedBy makes its system calls, so two threads may rebuild
// the same pid at once; the later write wins.
std::optional<audit_token_t> KernelSocketOwnerResolver::tokenFor(pid_t pid, std::uint64_t stampBootNs) {
  std::optional<KnownProcess> known;
  {
    const std::lock_guard guard(knownLock_);
    if (const auto at = known_.find(pid); at != known_.end()) known = at->second;
  }
  // The same process still holds the ID (its generation checked through a pidfd): its token
  // and start time stand.
  if (known && libproc_.isTokenCurrent(known->token)) {
    // Cached entries get the start-time check too, so an event stamped before the process started
    // gets nothing even though its token is known.
    if (known->startedBootNs > stampBootNs) return std::nullopt;
    return known->token;
  }
  known = processStartedBy(libproc_, pid, stampBootNs);
  const std::lock_guard guard(knownLock_);
  if (!known) {
    // A pid that fails the check is dropped, so its stale token is not tried again.
    known_.erase(pid);
    return std::nullopt;
  }
  // When full, the cache is emptied wholesale instead of evicting one entry, which keeps it at
  // 4096 entries at most.
  if (known_.size() >= kKnownProcesses) known_.clear();
  known_[pid] = *known;
  return known->token;
}

KernelSocketOwnerResolver::Counts KernelSocketOwnerResolver::counts() const {
  return {lookups_.load(std::memory_order_relaxed), noSocket_.load(std::memory_order_relaxed),
          noProcess_.load(std::memory_order_relaxed)};
}

}  // namespace platform
