#include "platform/xpc/xpc_peer_validator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <utility>
#include <vector>

#include "platform/dispatch/no_destructor.h"
#include "platform/dispatch/worker_pool.h"
#include "platform/foundation/property_list.h"
#include "platform/log/os_log.h"
#include "platform/security/code_signing.h"
#include "platform/system/process_hardening.h"
#include "platform/system/process_mappings.h"
#include "platform/system/process_namespaces.h"
#include "platform/xpc/unix_socket.h"

namespace platform {
namespace {

std::optional<FileIdentity> executableOf(pid_t pid) {
  struct stat status {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(link.c_str(), &status) != 0) return std::nullopt;
  return fileIdentityFrom(status);
}

bool checkWithCodeSigning(const audit_token_t& peer, const std::string& requirementText) {
  SecRequirementRef requirement;
  if (SecRequirementCreateWithString(requirementText, kSecCSDefaultFlags, requirement) !=
      errSecSuccess) {
    return false;
  }
  const auto bytes = auditTokenBytes(peer);
  const PropertyList attributes = PropertyList::dictionary(
      {{std::string(kSecGuestAttributeAudit),
        PropertyList::data(PropertyList::Data(bytes.begin(), bytes.end()))}});
  SecCodeRef guest;
  if (SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, guest) !=
      errSecSuccess) {
    return false;
  }
  // Everything but the program bytes first: identifier, team, signature and anchor cost no more
  // than the signature's own size, so a peer that fails them costs no hashing.
  SecStaticCodeRef staticCode;
  if (SecCodeCopyStaticCode(guest, kSecCSDefaultFlags, staticCode) != errSecSuccess ||
      SecStaticCodeCheckValidity(staticCode, kSecCSDoNotValidateExecutable, requirement) !=
          errSecSuccess) {
    return false;
  }
  return SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement) == errSecSuccess;
}

// A file only root can change: owned by root and writable by nobody else, and so is every folder
// on its path, so that nobody else can swap it either.
bool onlyRootCanChange(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `rootFolders` holds the folders found so during one check: the libraries of a process share a
// few, each looked at once.
bool rootOnlyFile(const CodeMapping& mapping, std::set<std::string>& rootFolders) {
  if (mapping.path.empty() || mapping.path.front() != '/') return false;
  struct stat status {};
  // The name must still lead to the very file mapped (not one renamed or deleted since).
  if (::stat(mapping.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_ino) != mapping.inode ||
      static_cast<std::uint64_t>(status.st_dev) != mapping.device || !onlyRootCanChange(status)) {
    return false;
  }
  std::vector<std::string> checked;
  std::string folder = mapping.path;
  while (folder.size() > 1) {
    folder.erase(folder.find_last_of('/') == 0 ? 1 : folder.find_last_of('/'));
    if (rootFolders.contains(folder)) break;  // and so are the folders above it
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !onlyRootCanChange(status)) {
      return false;
    }
    checked.push_back(folder);
  }
  rootFolders.insert(checked.begin(), checked.end());
  return true;
}

// The stand-in's library validation: executable memory may come only from the main executable
// (whose signature the check verifies), the kernel's own pages, and files that only root can
// change, and must hold what those files hold: a page written in the process (through ptrace,
// /proc/PID/mem or its own mprotect) is code nothing signed. Anonymous executable memory is
// refused as well: nothing signed put it there.
bool mapsOnlyAllowedCode(const audit_token_t& peer, const FileIdentity& executable) {
  const auto mappings = processCodeMappings(peer);
  if (!mappings) return false;
  std::set<std::pair<std::uint64_t, std::uint64_t>> allowed{{executable.device, executable.inode}};
  std::set<std::string> rootFolders;
  for (const CodeMapping& mapping : *mappings) {
    if (mapping.written) return false;
    if (mapping.inode == 0) {
      if (mapping.path == "[vdso]" || mapping.path == "[vsyscall]" || mapping.path == "[uprobes]") {
        continue;
      }
      return false;
    }
    if (allowed.contains({mapping.device, mapping.inode})) continue;
    if (!rootOnlyFile(mapping, rootFolders)) return false;
    allowed.insert({mapping.device, mapping.inode});
  }
  return true;
}

// A peer of another user must run hardened: started by the kernel in secure mode (a set-ID start,
// whose loader ignores LD_PRELOAD, LD_AUDIT and LD_LIBRARY_PATH and which leaves the process not
// dumpable, so that its user may neither trace it nor write its memory), still holding what that
// start gave it (a program that lets its user attach must give that up first, and nothing gives it
// back), and not traced.
// Nothing of a steered process shows in its code, so this is what keeps its user out of it.
bool runsHardened(const audit_token_t& peer, const ProcessStatus& status) {
  return status.holdsSetIdCredentials() && status.tracer == 0 &&
         processStartedInSecureMode(peer) == true;
}

// A process in namespaces of its own making may hold CAP_SYS_ADMIN there, which lets it name
// other processes of those namespaces in its socket credentials: only a peer of our own user and
// PID namespaces is who the kernel says it is.
bool livesInOwnNamespaces(const audit_token_t& peer) {
  const auto own = ownNamespaces();
  const auto theirs = processNamespaces(peer);
  return own && theirs && *own == *theirs;
}

// Which validator connections use, and the checks under way in each: a scope that installed
// one waits for those before its validator may go.
struct Installation {
  std::mutex lock;
  std::condition_variable idle;
  XPCPeerValidator* current = nullptr;            // guarded by lock; null: the shared one
  std::map<const XPCPeerValidator*, int> calls;   // guarded by lock
};

Installation& installation() {
  static NoDestructor<Installation> instance;
  return *instance;
}

XPCPeerValidator& sharedValidator() {
  static NoDestructor<CodeSigningPeerValidator> shared;
  return *shared;
}

}  // namespace

CodeSigningPeerValidator::~CodeSigningPeerValidator() { std::lock_guard guard(lock_); }

bool CodeSigningPeerValidator::peerSatisfiesRequirement(const audit_token_t& peer,
                                                        const std::string& requirement) {
  // Cheapest refusals first: a small text the kernel writes, then stats and cached verdicts;
  // what the peer decides the size of (its code, its mappings) is read last, and only so far.
  const auto status = processStatus(peer);
  if (!status || status->tracer != 0 || !livesInOwnNamespaces(peer)) return false;
  // Only root may write into a hardened process of another user, and root is trusted: the look
  // at its mapped code, the costliest part of a check, would find nothing there.
  const bool hardened = status->effectiveUid != ::geteuid();
  if (hardened && !runsHardened(peer, *status)) return false;
  // The file identity is read before the check, so a change during the check is seen next time.
  const auto executable = executableOf(audit_token_to_pid(peer));
  if (!executable) return false;
  Key key{auditTokenBytes(peer), requirement};
  std::optional<bool> known;
  {
    std::lock_guard guard(lock_);
    const auto found = cache_.find(key);
    if (found != cache_.end() && found->second.executable == *executable) {
      known = found->second.satisfied;
    }
  }
  if (known) return *known && (hardened || mapsOnlyAllowedCode(peer, *executable));
  const bool satisfied = checkWithCodeSigning(peer, requirement);
  {
    std::lock_guard guard(lock_);
    if (cache_.size() >= kMaxEntries) cache_.clear();
    cache_[std::move(key)] = Entry{*executable, satisfied};
  }
  return satisfied && (hardened || mapsOnlyAllowedCode(peer, *executable));
}

bool checkPeer(const audit_token_t& peer, const std::string& requirement) {
  if (requirement.empty()) return true;
  static std::counting_semaphore<kConcurrentPeerChecks> slots(kConcurrentPeerChecks);
  slots.acquire();
  Installation& installed = installation();
  XPCPeerValidator* validator;
  {
    std::lock_guard guard(installed.lock);
    validator = installed.current != nullptr ? installed.current : &sharedValidator();
    ++installed.calls[validator];
  }
  const bool satisfied = validator->peerSatisfiesRequirement(peer, requirement);
  {
    std::lock_guard guard(installed.lock);
    if (--installed.calls[validator] == 0) {
      installed.calls.erase(validator);
      installed.idle.notify_all();
    }
  }
  slots.release();
  return satisfied;
}

void logFailedPeerCheck(const UniqueFd& socket, pid_t pid) {
  static const os_log_t log = os_log_create("velk.platform", "xpc");
  if (xpc::peerHungUp(socket)) {
    os_log_debug(log, "Peer %{public}d left before its check", static_cast<int>(pid));
  } else {
    os_log_error(log, "Refused peer %{public}d: code-signing requirement not satisfied",
                 static_cast<int>(pid));
  }
}

void dispatchPeerAdmission(std::function<void()> work) {
  static NoDestructor<WorkerPool> admitting(static_cast<std::size_t>(kConcurrentPeerChecks),
                                            std::chrono::seconds(5));
  admitting->submit(std::move(work));
}

ScopedXPCPeerValidator::ScopedXPCPeerValidator(XPCPeerValidator& validator)
    : validator_(&validator) {
  Installation& installed = installation();
  std::lock_guard guard(installed.lock);
  previous_ = std::exchange(installed.current, validator_);
}

ScopedXPCPeerValidator::~ScopedXPCPeerValidator() {
  Installation& installed = installation();
  std::unique_lock guard(installed.lock);
  installed.current = previous_;
  // A connection may have picked this validator just before; it is called until that check ends.
  installed.idle.wait(guard, [&] { return !installed.calls.contains(validator_); });
}

}  // namespace platform
