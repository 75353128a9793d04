/*
 * Keeps the filter's block list as an immutable set that is swapped under a lock, saves the
 * accepted policy bytes to a file under Application Support, and reloads them when a store is
 * created. apply rejects an oversized, undecodable or overlong policy, then sanitizes it, swaps it
 * in, trims the drop counters in the same critical section, saves the raw bytes and schedules a
 * report. isBlocked copies the list, resolves the flow's process and application, and records a
 * drop when one of them matches. Both apply and recordDrop go through scheduleReport, whose flag
 * merges calls until the delayed sendScheduledReport clears it and publishes the counters. Hooks
 * live under a second lock and are copied out before they are called.
 */
#include "filter/enforcement_policy_store.h"

#include <string_view>
#include <utility>

#include "common/blockable_path.h"
#include "filter/unix_milliseconds.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/no_destructor.h"
#include "platform/foundation/ns_error.h"
#include "schema/support/message_codec.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::filter {
namespace {

// One second in the nanoseconds that dispatch_time takes; calls made while a report is pending
// share that one timer.
constexpr std::int64_t kReportDelayNanoseconds = platform::NSEC_PER_SEC;

// A copy of a hook, taken under its lock so that it is called with no lock held.
template <typename Function>
Function copyUnder(platform::NSLock& lock, const Function& hook) {
  const std::lock_guard guard(lock);
  // The function is copied while the guard is held, so a concurrent setter cannot change it
  // mid-copy.
  return hook;
}

// Keeps message order and duplicates, so the count that sanitizeBlockList checks is the count
// received.
std::vector<std::string> blockedPathsOf(const velk::macos::v1::EnforcementPolicy& policy) {
  return {policy.blocked_executable_paths().begin(), policy.blocked_executable_paths().end()};
}

}  // namespace

const std::shared_ptr<EnforcementPolicyStore>& EnforcementPolicyStore::shared() {
  // A function-local static is initialised once even under concurrent first calls; the others
  // wait until the restore inside creation has finished.
  static platform::NoDestructor<std::shared_ptr<EnforcementPolicyStore>> store(
      create(platform::NSFileManager::defaultManager()));
  return *store;
}

std::shared_ptr<EnforcementPolicyStore> EnforcementPolicyStore::create(
    platform::NSFileManager fileManager) {
  // CreationKey is private, so only members can name it; make_shared still reaches the public
  // constructor through it.
  auto store = std::make_shared<EnforcementPolicyStore>(CreationKey{}, std::move(fileManager));
  // No other thread can hold the store yet, which is why restore can write blocked_ without the
  // lock.
  store->restore();
  return store;
}

// The list starts empty but non-null, so copyBlockedPaths never returns null; every report gives
// the construction time as its start.
EnforcementPolicyStore::EnforcementPolicyStore(CreationKey, platform::NSFileManager fileManager)
    : logger_(platform::os_log_create("velk-filter", "Enforcement")),
      fileManager_(std::move(fileManager)),
      blocked_(std::make_shared<const BlockedPathSet>()),
      countingSince_(DropCounter::Clock::now()) {}

bool EnforcementPolicyStore::apply(std::span<const std::uint8_t> policy) {
  // The raw size is checked before decoding, so an oversized buffer is never parsed; exactly
  // kMaxPolicyBytes passes.
  if (policy.size() > kMaxPolicyBytes) {
    platform::os_log_error(logger_,
                           "Rejected a block list of %{public}ld bytes; the limit is %{public}ld",
                           static_cast<long>(policy.size()), static_cast<long>(kMaxPolicyBytes));
    return false;
  }
  // An empty span decodes to an empty policy and installs an empty list.
  const auto decoded = velk::schema::decode<velk::macos::v1::EnforcementPolicy>(policy);
  if (!decoded) {
    platform::os_log_error(logger_, "Rejected a block list that does not decode");
    return false;
  }
  // Only too many entries fail here; relative, system or "/../" paths are dropped without failing
  // the apply.
  std::optional<BlockedPathSet> sanitized = sanitizeBlockList(blockedPathsOf(*decoded));
  if (!sanitized) {
    platform::os_log_error(
        logger_, "Rejected a block list of %{public}ld programs; the limit is %{public}ld",
        static_cast<long>(decoded->blocked_executable_paths_size()),
        static_cast<long>(kMaxBlockedPaths));
    return false;
  }
  // The size is read before the set is moved away.
  const long size = static_cast<long>(sanitized->size());
  auto installed = std::make_shared<const BlockedPathSet>(std::move(*sanitized));
  std::shared_ptr<const BlockedPathSet> previous;
  {
    const std::lock_guard guard(lock_);
    // The swap and retainOnly share one critical section, so no drop is recorded between them.
    previous = std::exchange(blocked_, installed);
    drops_.retainOnly(*installed);
  }
  previous.reset();  // a long list is freed outside the lock, unless a block test still holds it
  // The received bytes are saved, not a re-encoding, so unknown fields and dropped paths persist;
  // a failed save is only logged.
  save(policy);
  platform::os_log_info(logger_, "Block list holds %ld programs", size);
  // A new list schedules a report even without new drops, so the trimmed counters get published.
  scheduleReport();
  return true;
}

std::shared_ptr<const BlockedPathSet> EnforcementPolicyStore::copyBlockedPaths() const {
  const std::lock_guard guard(lock_);
  return blocked_;
}

bool EnforcementPolicyStore::isBlocked(const platform::NEFilterFlow& flow,
                                       const std::function<SourceProcessResolver&()>& resolver) {
  // Only this copy is taken under the lock; the resolving below runs against a set that later
  // applies leave unchanged.
  const std::shared_ptr<const BlockedPathSet> blocked = copyBlockedPaths();
  // Returns before the resolver factory is called.
  if (blocked->empty()) return false;
  SourceProcessResolver& processes = resolver();
  // Both identities are resolved before either is looked at.
  std::optional<SourceProcessResolver::ResolvedProcess> process;
  std::optional<SourceProcessResolver::ResolvedProcess> application;
  if (const auto& token = flow.sourceProcessAuditToken()) process = processes.resolve(*token);
  if (const auto& token = flow.sourceAppAuditToken()) application = processes.resolve(*token);
  // The container application's own flows always pass, so it can never cut itself off.
  if ((process && process->isVelk) || (application && application->isVelk)) return false;
  // A missing identity, or one without a signature path, adds no candidate.
  const auto signedPathOf =
      [](const std::optional<SourceProcessResolver::ResolvedProcess>& identity) {
        return identity ? identity->path.signedPath : std::nullopt;
      };
  // The process comes before the application, so when both are blocked the process's path is
  // counted.
  const std::optional<std::string> path =
      firstBlockedPath(signedPathOf(process), signedPathOf(application), *blocked);
  if (!path) return false;
  recordDrop(*path);
  return true;
}

void EnforcementPolicyStore::recordDrop(std::string_view path) {
  {
    const std::lock_guard guard(lock_);
    // Counted under the same lock that apply uses to trim the counters.
    drops_.record(path, DropCounter::Clock::now());
  }
  // %{private} keeps the path redacted in the system log.
  platform::os_log_debug(logger_, "Dropped a new flow from blocked program %{private}s", path);
  scheduleReport();
}

void EnforcementPolicyStore::scheduleReport() {
  {
    const std::lock_guard guard(lock_);
    // A pending report takes in this call, because the timer reads the counters as they are when
    // it fires.
    if (reportScheduled_) return;
    reportScheduled_ = true;
  }
  // Scheduled after the lock is released; the block holds a shared pointer that keeps the store
  // alive until it runs.
  platform::dispatch_after(
      platform::dispatch_time(platform::DISPATCH_TIME_NOW, kReportDelayNanoseconds),
      platform::dispatch_get_global_queue(platform::QOS_CLASS_UTILITY, 0),
      [self = shared_from_this()] { self->sendScheduledReport(); });
}

void EnforcementPolicyStore::sendScheduledReport() {
  {
    const std::lock_guard guard(lock_);
    // The flag is cleared before the report is built, so a drop recorded from here on schedules a
    // new timer and is not left out.
    reportScheduled_ = false;
  }
  if (const std::function<void()> hook = copyUnder(hooksLock_, flagClearedHook_)) hook();
  const std::optional<std::vector<std::uint8_t>> report = reportData();
  if (!report) return;
  // With no publisher set, the built report is discarded.
  if (const ReportPublisher publisher = copyUnder(hooksLock_, publisher_)) publisher(*report);
}

std::optional<std::vector<std::uint8_t>> EnforcementPolicyStore::reportData() const {
  velk::macos::v1::EnforcementReport report;
  const std::lock_guard guard(lock_);
  // The whole message is built, and encoded, while lock_ is held, so counters and start time come
  // from one state.
  report.set_since_unix_ms(unixMilliseconds(countingSince_));
  report.mutable_programs()->Reserve(static_cast<int>(drops_.entries().size()));
  // Each entry gives the program's path, its drop count and the time of its last drop.
  for (const auto& [key, program] : drops_.entries()) {
    velk::macos::v1::BlockedFlowCount* count = report.add_programs();
    count->set_executable_path(program.path);
    count->set_dropped_flows(static_cast<std::uint64_t>(program.entry.count));
    count->set_last_dropped_unix_ms(unixMilliseconds(program.entry.last));
  }
  return velk::schema::encode(report);
}

void EnforcementPolicyStore::setReportPublisher(ReportPublisher publisher) {
  const std::lock_guard guard(hooksLock_);
  publisher_ = std::move(publisher);
}

void EnforcementPolicyStore::setReportFlagClearedHookForTesting(std::function<void()> hook) {
  const std::lock_guard guard(hooksLock_);
  flagClearedHook_ = std::move(hook);
}

std::optional<platform::NSURL> EnforcementPolicyStore::policyFileURL() const {
  // Only the first Application Support URL in the user domain is used.
  const std::vector<platform::NSURL> directories = fileManager_.URLsForDirectory(
      platform::NSApplicationSupportDirectory, platform::NSUserDomainMask);
  if (directories.empty()) return std::nullopt;
  return directories.front().URLByAppendingPathComponent("Velk").URLByAppendingPathComponent(
      "enforcement-policy.pb");
}

void EnforcementPolicyStore::restore() {
  const std::optional<platform::NSURL> url = policyFileURL();
  if (!url) return;
  // Read one byte past the limit to learn that a file is too long without reading all of it.
  const std::optional<std::vector<std::uint8_t>> content =
      fileManager_.dataWithContentsOfFile(url->path(), nullptr, kMaxPolicyBytes + 1);
  // A missing, unreadable or oversized file leaves the list empty, and nothing is logged.
  if (!content || content->size() > kMaxPolicyBytes) return;
  const auto decoded = velk::schema::decode<velk::macos::v1::EnforcementPolicy>(*content);
  if (!decoded) return;
  std::optional<BlockedPathSet> sanitized = sanitizeBlockList(blockedPathsOf(*decoded));
  if (!sanitized) return;
  const long size = static_cast<long>(sanitized->size());
  // Written without the lock because the store is not shared yet.
  blocked_ = std::make_shared<const BlockedPathSet>(std::move(*sanitized));
  platform::os_log_info(logger_, "Restored a block list of %ld programs", size);
}

void EnforcementPolicyStore::save(std::span<const std::uint8_t> policy) const {
  const std::optional<platform::NSURL> url = policyFileURL();
  if (!url) return;
  platform::NSError error;
  // Intermediate directories are created and the write runs only if that succeeds; an atomic write
  // replaces the file by renaming a complete temporary one, so a failure leaves the earlier file.
  const bool saved =
      fileManager_.createDirectoryAtURL(url->URLByDeletingLastPathComponent(), true, &error) &&
      fileManager_.writeData(policy, *url, platform::NSDataWritingAtomic, &error);
  if (!saved) {
    // The error's domain and code are logged publicly and its description privately.
    platform::os_log_error(logger_,
                           "Failed to save the block list: %{public}s#%{public}ld %{private}s",
                           error.domain, error.code, error.localizedDescription);
  }
}

std::optional<BlockedPathSet> EnforcementPolicyStore::sanitizeBlockList(
    const std::vector<std::string>& paths) {
  // Raw entries are counted: 1025 copies of one path fail even though they would merge into one.
  if (paths.size() > kMaxBlockedPaths) return std::nullopt;
  std::vector<std::string> kept;
  kept.reserve(paths.size());
  for (const std::string& path : paths) {
    if (isBlockablePath(path)) kept.push_back(path);
  }
  // Duplicates merge here; canonically equivalent spellings become one entry that keeps the first
  // text.
  return BlockedPathSet(kept);
}

std::optional<std::string> EnforcementPolicyStore::firstBlockedPath(
    const std::optional<std::string>& first, const std::optional<std::string>& second,
    const BlockedPathSet& blocked) {
  if (blocked.empty()) return std::nullopt;
  // Checked in argument order; the argument's own spelling is returned, so a decomposed signature
  // matching a precomposed entry comes back decomposed.
  for (const std::optional<std::string>* candidate : {&first, &second}) {
    if (candidate->has_value() && blocked.contains(**candidate)) return *candidate;
  }
  return std::nullopt;
}

}  // namespace velk::filter
