// Running a system tool: directly (no shell), with a fixed minimal environment, its standard
// output and error collected together up to a byte limit, and an escalating time-out.
//
// runCommand blocks the calling thread for the whole run (in the helper: the collect queue). The
// time-out and the SIGKILL follow-up run on the global utility queue. Nothing here logs or
// throws; every failure shows only in the result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ns_task.h"
#include "platform/system/os_unfair_lock.h"

namespace velk::inventory {

inline constexpr std::int64_t kCommandOutputLimit = 4'194'304;
inline constexpr double kCommandTimeout = 15.0;
// Time between SIGTERM and SIGKILL.
inline constexpr double kTerminationGracePeriod = 2.0;

struct CommandResult {
  // Present only when the program was started, exited on its own (not by a signal) and the
  // runner did not force its end; decoded as UTF-8 with replacement.
  std::optional<std::string> output;
  // The program's exit status; 0 whenever `output` is absent.
  std::int32_t exitStatus = 0;

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// Set once the runner forced (or began to force) the end of a run; never cleared. Shared by the
// calling thread and the time-out handler, so it lives in its own reference-counted object.
class ForcedTerminationFlag {
 public:
  void set() {
    const platform::OSUnfairLockGuard guard(lock_);
    forced_ = true;
  }
  bool isSet() const {
    const platform::OSUnfairLockGuard guard(lock_);
    return forced_;
  }

 private:
  mutable platform::os_unfair_lock lock_;
  bool forced_ = false;  // guarded by lock_
};

// Runs `executablePath` with `arguments` and the environment LANG=C, LC_ALL=C and
// PATH=/usr/bin:/bin:/usr/sbin:/sbin only; stdin is the null device. Output of exactly
// `outputLimit` bytes is accepted; one more ends the run at once. After `timeout` seconds a
// still-running program gets SIGTERM, and SIGKILL `terminationGracePeriod` seconds later.
// Reading stops at the latest a moment after that escalation would be complete, even when
// something else still holds the output pipe open; such a run gives no output.
CommandResult runCommand(const std::string& executablePath,
                         const std::vector<std::string>& arguments,
                         std::int64_t outputLimit = kCommandOutputLimit,
                         double timeout = kCommandTimeout,
                         double terminationGracePeriod = kTerminationGracePeriod);

// SIGTERM now; SIGKILL after `terminationGracePeriod` seconds if that same process still runs.
// Returns at once. The follow-up keeps the task alive until it has run.
void terminateEscalating(const std::shared_ptr<platform::NSTask>& task,
                         double terminationGracePeriod = kTerminationGracePeriod);

// The time-out body: when the task still runs, sets the flag and escalates; otherwise nothing.
void terminateIfRunning(const std::shared_ptr<platform::NSTask>& task,
                        const std::shared_ptr<ForcedTerminationFlag>& flag,
                        double terminationGracePeriod = kTerminationGracePeriod);

}  // namespace velk::inventory
