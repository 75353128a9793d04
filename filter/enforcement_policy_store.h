#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "filter/blocked_path_set.h"
#include "filter/drop_counter.h"
#include "filter/source_process_resolver.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/ns_lock.h"
#include "platform/foundation/ns_url.h"
#include "platform/log/os_log.h"
#include "platform/network_extension/ne_filter_flow.h"

namespace velk::filter {

// The block list of the filter, persisted across restarts, and the drop counters with their
// coalesced reports. Every operation may be called from any thread. The lock guards only the
// block list, the counters and the report flag, and is never held while decoding, writing the
// file, logging, scheduling or publishing.
class EnforcementPolicyStore : public std::enable_shared_from_this<EnforcementPolicyStore> {
 public:
  static constexpr std::size_t kMaxPolicyBytes = 1048576;
  static constexpr std::size_t kMaxBlockedPaths = 1024;

  // Receives encoded reports. Called on the timer's queue, without any lock of the store held.
  using ReportPublisher = std::function<void(std::span<const std::uint8_t> report)>;

  // The process's store over the default file manager; the first call creates it and restores the
  // persisted list, once, even when first calls race. Never destroyed.
  static const std::shared_ptr<EnforcementPolicyStore>& shared();

  // A store whose policy file lives under `fileManager`'s Application Support directory; the
  // persisted list is restored before this returns.
  static std::shared_ptr<EnforcementPolicyStore> create(platform::NSFileManager fileManager);

  // Replaces the block list with the one encoded in `policy` and persists the bytes unchanged.
  // False, with nothing changed, when the buffer is too long, does not decode or holds too many
  // paths. A failure to persist is logged and still answers true.
  bool apply(std::span<const std::uint8_t> policy);

  // The block list as it stands; cheap however long the list, and unaffected by later applies.
  std::shared_ptr<const BlockedPathSet> copyBlockedPaths() const;

  // The block test of a new flow: true, with the drop counted, when the signature path of the
  // flow's process or else of its application is blocked and neither belongs to the container
  // application. With an empty block list it answers false without asking `resolver` (so the
  // shared resolver is not even created); only the copy of the list is taken under the lock.
  bool isBlocked(const platform::NEFilterFlow& flow,
                 const std::function<SourceProcessResolver&()>& resolver =
                     &SourceProcessResolver::shared);

  // Counts one dropped flow of `path` and schedules a report.
  void recordDrop(std::string_view path);

  // Arms the one-second report timer unless a report is already pending.
  void scheduleReport();

  // The timer body: clears the pending flag, then builds and publishes a report.
  void sendScheduledReport();

  // The encoded report of all counters; nothing when encoding fails.
  std::optional<std::vector<std::uint8_t>> reportData() const;

  // Where reports go; until one is set they are dropped. May be called at any time.
  void setReportPublisher(ReportPublisher publisher);

  // Runs inside sendScheduledReport right after the pending flag is cleared, before the report is
  // built: lets a test place a drop in that window. Null removes it.
  void setReportFlagClearedHookForTesting(std::function<void()> hook);

  // "<Application Support>/Velk/enforcement-policy.pb"; nothing without an Application Support
  // directory.
  std::optional<platform::NSURL> policyFileURL() const;

  // Keeps the absolute paths that hold no "/../" and lie outside the system's own directories
  // ("/usr/local/" excepted); nothing when more than kMaxBlockedPaths entries arrive, counted
  // before any filtering or merging.
  static std::optional<BlockedPathSet> sanitizeBlockList(const std::vector<std::string>& paths);

  // The first of `first` and `second` that is present and blocked, spelled as the argument is.
  static std::optional<std::string> firstBlockedPath(const std::optional<std::string>& first,
                                                     const std::optional<std::string>& second,
                                                     const BlockedPathSet& blocked);

 private:
  struct CreationKey {};  // only create() constructs, so that restore runs before any use

 public:
  EnforcementPolicyStore(CreationKey, platform::NSFileManager fileManager);

 private:
  // Runs once, inside creation, before the store is shared: no lock needed.
  void restore();
  void save(std::span<const std::uint8_t> policy) const;

  const platform::os_log_t logger_;
  const platform::NSFileManager fileManager_;
  mutable platform::NSLock lock_;
  std::shared_ptr<const BlockedPathSet> blocked_;  // guarded by lock_; never null
  const DropCounter::Clock::time_point countingSince_;
  DropCounter drops_;             // guarded by lock_
  bool reportScheduled_ = false;  // guarded by lock_

  mutable platform::NSLock hooksLock_;
  ReportPublisher publisher_;              // guarded by hooksLock_
  std::function<void()> flagClearedHook_;  // guarded by hooksLock_
};

}  // namespace velk::filter
