#include "platform/system/kernel_socket_owner_resolver.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/foundation/unique_fd.h"

namespace platform {
namespace {

// Whether this process has `capability` in its effective set.
bool hasCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const auto word = static_cast<unsigned>(capability) / 32;
  return (data[word].effective & (1U << (static_cast<unsigned>(capability) % 32))) != 0;
}

// Sockets made before the program was attached get the process holding them, from one walk of
// /proc at start: a daemon's listener or a long-lived client would otherwise have no owner until
// it binds, connects or sends again, which a listener never does.
void seedExistingSockets(SocketDiag& diag, BpfSocketOwnerMap& owners) {
  constexpr std::size_t kMostSockets = 262144;
  std::unordered_map<std::uint64_t, std::uint64_t> cookieByInode;
  for (const int family : {AF_INET, AF_INET6}) {
    for (const std::uint8_t protocol : {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}}) {
      for (const auto& record : diag.all(family, protocol, kMostSockets)) {
        if (record.inode != 0) cookieByInode.emplace(record.inode, record.cookie);
      }
    }
  }
  if (cookieByInode.empty()) return;
  const std::uint64_t now = hostBootTimeNs();
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return;
  while (const dirent* process = ::readdir(proc.get())) {
    pid_t pid = 0;
    const std::string_view name(process->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size() || pid <= 0) {
      continue;
    }
    const std::string folder = "/proc/" + std::string(name) + "/fd";
    const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(folder.c_str()), ::closedir);
    if (!fds) continue;
    char link[64];
    while (const dirent* fd = ::readdir(fds.get())) {
      const ssize_t n = ::readlinkat(::dirfd(fds.get()), fd->d_name, link, sizeof link);
      std::uint64_t inode = 0;
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof link) ||
          std::sscanf(std::string(link, static_cast<std::size_t>(n)).c_str(), "socket:[%lu]", &inode) != 1) {
        continue;
      }
      if (const auto at = cookieByInode.find(inode); at != cookieByInode.end()) {
        owners.seed(at->second, SocketOwnerEntry{pid, now});
      }
    }
  }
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
  if (!token || audit_token_to_pid(*token) != pid) return std::nullopt;
  return KnownProcess{*token, *started};
}

KernelSocketOwnerResolver::Start KernelSocketOwnerResolver::create() {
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
  seedExistingSockets(*diag, *owners);
  return {std::make_unique<KernelSocketOwnerResolver>(std::move(diag), std::move(owners)), ""};
}

KernelSocketOwnerResolver::KernelSocketOwnerResolver(std::unique_ptr<SocketDiag> diag,
                                                     std::unique_ptr<SocketOwnerTable> owners,
                                                     const LibProc& libproc)
    : diag_(std::move(diag)), owners_(std::move(owners)), libproc_(libproc) {}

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

std::optional<audit_token_t> KernelSocketOwnerResolver::tokenFor(pid_t pid, std::uint64_t stampBootNs) {
  std::optional<KnownProcess> known;
  {
    const std::lock_guard guard(knownLock_);
    if (const auto at = known_.find(pid); at != known_.end()) known = at->second;
  }
  // The same process still holds the ID (its generation checked through a pidfd): its token
  // and start time stand.
  if (known && libproc_.isTokenCurrent(known->token)) {
    if (known->startedBootNs > stampBootNs) return std::nullopt;
    return known->token;
  }
  known = processStartedBy(libproc_, pid, stampBootNs);
  const std::lock_guard guard(knownLock_);
  if (!known) {
    known_.erase(pid);
    return std::nullopt;
  }
  if (known_.size() >= kKnownProcesses) known_.clear();
  known_[pid] = *known;
  return known->token;
}

KernelSocketOwnerResolver::Counts KernelSocketOwnerResolver::counts() const {
  return {lookups_.load(std::memory_order_relaxed), noSocket_.load(std::memory_order_relaxed),
          noProcess_.load(std::memory_order_relaxed)};
}

}  // namespace platform
