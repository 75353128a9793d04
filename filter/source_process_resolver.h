#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "platform/foundation/ns_lock.h"
#include "platform/log/os_log.h"
#include "platform/security/code_signing.h"
#include "platform/system/libproc.h"
#include "velk/v1/observation.pb.h"

namespace velk::filter {

// Where the executable of a flow's process was found.
struct SourceProcessPath {
  // The main executable recorded in the running code's signature. (The natural name `signed` is a
  // C++ keyword.)
  std::optional<std::string> signedPath;
  // What the process table reports for the token's process ID; only when `signedPath` is absent.
  std::optional<std::string> byProcessID;

  friend bool operator==(const SourceProcessPath&, const SourceProcessPath&) = default;
};

// Turns the audit token of a flow's process into the identity of that process. Look-ups are
// synchronous on the caller's thread and cached per token. Thread-safe.
class SourceProcessResolver {
 public:
  struct ResolvedProcess {
    SourceProcessPath path;
    std::optional<std::string> processName;
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> teamIdentifier;
    velk::v1::SigningStatus signingStatus = velk::v1::SIGNING_STATUS_UNSPECIFIED;
    bool isVelk = false;  // the code satisfies the container application's requirement

    friend bool operator==(const ResolvedProcess&, const ResolvedProcess&) = default;
  };

  static constexpr std::size_t kMaxCachedProcesses = 4096;

  // The process's resolver over the real process table; created once on first use.
  static SourceProcessResolver& shared();

  // Compiles the container application's requirement from this program's own signature; without
  // one, no process is ever recognised as the container application.
  explicit SourceProcessResolver(const platform::LibProc& libproc = platform::LibProc::system());

  // The identity behind `token` (any length; compared byte for byte). Never fails: what cannot be
  // established stays absent. A token's first answer is kept, also when every look-up failed;
  // the cache is emptied whole when it is full.
  ResolvedProcess resolve(std::span<const std::uint8_t> token);

  // The identity behind `token`, looked up afresh.
  ResolvedProcess inspect(std::span<const std::uint8_t> token) const;

  // The process ID of a 32-byte token; nothing for other lengths and IDs below 1.
  static std::optional<pid_t> pidFromAuditToken(std::span<const std::uint8_t> token);
  std::optional<std::string> executablePathForPID(pid_t pid) const;
  std::optional<std::string> processNameForPID(pid_t pid) const;

 private:
  const platform::os_log_t logger_;
  const platform::LibProc& libproc_;
  platform::NSLock lock_;
  std::unordered_map<std::string, ResolvedProcess> processesByToken_;  // guarded by lock_
  platform::SecRequirementRef ownRequirement_;  // set at construction only; null when absent
};

}  // namespace velk::filter
