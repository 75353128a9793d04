#pragma once

// Whether the process behind an audit token satisfies a code-signing requirement: the check a
// connection makes before it delivers any message of its peer, and again before each later batch.
// The default validator refuses, cheapest refusals first: a traced process; a process outside
// this process's user and PID namespaces (where it could have named another process in its
// credentials); a process of another user that does not run hardened (started in secure mode by a
// set-ID start, still holding what that gave it: see runsHardened); then asks the code-signing
// stand-in: the identifier and team the signature records (no hashing), the whole signature, then
// the code the process has mapped (only its signed main executable and files in folders that only
// root can write may be executable, and no page of them may have been written in the process: the
// stand-in's library validation), read only up to a bound on the number of mappings, and not for
// a hardened peer of another user, whose pages only root can write. The
// signature's verdict is cached per peer process (token) and requirement until the process's
// executable changes; everything else is looked at on every call. Tests install their own
// validator with ScopedXPCPeerValidator.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/foundation/unique_fd.h"
#include "platform/security/file_signature_cache.h"
#include "platform/system/audit_token.h"

namespace platform {

class XPCPeerValidator {
 public:
  virtual ~XPCPeerValidator() = default;
  // May be called from any thread, concurrently.
  virtual bool peerSatisfiesRequirement(const audit_token_t& peer, const std::string& requirement) = 0;
};

// Checks with SecCodeCopyGuestWithAttributes (the audit token), SecCodeCopySigningInformation,
// the process's code mappings and SecCodeCheckValidity.
class CodeSigningPeerValidator : public XPCPeerValidator {
 public:
  CodeSigningPeerValidator() = default;
  // Waits for a cache update in progress on another thread.
  ~CodeSigningPeerValidator() override;
  bool peerSatisfiesRequirement(const audit_token_t& peer, const std::string& requirement) override;

 private:
  // Peers are few (the container application and its helpers); a full cache is emptied whole.
  static constexpr std::size_t kMaxEntries = 256;
  struct Entry {
    FileIdentity executable;  // tells the file checked from a rewritten or replaced one
    bool satisfied = false;
  };
  using Key = std::pair<std::array<std::uint8_t, kAuditTokenSize>, std::string>;

  std::mutex lock_;
  std::map<Key, Entry> cache_;  // guarded by lock_
};

// Asks the installed validator (a CodeSigningPeerValidator unless a test installed another), with
// at most kConcurrentPeerChecks checks running in the process at once; the others wait their
// turn. Peers being checked thus take a bounded share of the machine, whatever their number. An
// empty requirement is satisfied at once.
inline constexpr std::ptrdiff_t kConcurrentPeerChecks = 4;
bool checkPeer(const audit_token_t& peer, const std::string& requirement);

// Logs that the peer `pid` on `socket` failed the check: as refused ("Refused peer N:
// code-signing requirement not satisfied"), unless it had gone before (a probe, say), which was
// not turned away and is logged at debug level ("Peer N left before its check"). The one place
// that tells the two apart, for the listener and every connection.
void logFailedPeerCheck(const UniqueFd& socket, pid_t pid);

// Runs `work`, which admits a peer (checks it, shows it to a delegate, greets it), on one of
// kConcurrentPeerChecks threads kept for that, in submission order: peers waiting to be admitted
// cost a queue entry each, not a thread.
void dispatchPeerAdmission(std::function<void()> work);

// Installs `validator` for its lifetime. For tests: install before connections start. Going, it
// puts the previous one back and waits for the checks that `validator` has under way, so that no
// connection calls it once the scope has ended.
class ScopedXPCPeerValidator {
 public:
  explicit ScopedXPCPeerValidator(XPCPeerValidator& validator);
  ~ScopedXPCPeerValidator();
  ScopedXPCPeerValidator(const ScopedXPCPeerValidator&) = delete;
  ScopedXPCPeerValidator& operator=(const ScopedXPCPeerValidator&) = delete;

 private:
  XPCPeerValidator* const validator_;
  XPCPeerValidator* previous_ = nullptr;
};

}  // namespace platform
