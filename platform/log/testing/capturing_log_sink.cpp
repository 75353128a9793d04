/*
 * Records entries under a mutex so that concurrent writers and test readers see a consistent list.
 * install() builds a shared sink and hands it to an Installation, which also holds a
 * ScopedLogSink.
 */
#include "platform/log/testing/capturing_log_sink.h"

namespace platform::testing {

CapturingLogSink::Installation CapturingLogSink::install() {
  return Installation(std::make_shared<CapturingLogSink>());
}

void CapturingLogSink::write(const LogEntry& entry) {
  const std::lock_guard lock(mutex_);
  entries_.push_back(entry);
}

std::vector<LogEntry> CapturingLogSink::entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<LogEntry> CapturingLogSink::entries(std::string_view subsystem,
                                                std::string_view category) const {
  std::vector<LogEntry> out;
  // Filters the copy returned by entries(), so the non-recursive mutex is taken only once and is
  // released before the loop.
  for (const LogEntry& entry : entries()) {
    if (entry.subsystem == subsystem && entry.category == category) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> CapturingLogSink::messages() const {
  std::vector<std::string> out;
  for (const LogEntry& entry : entries()) out.push_back(entry.message());
  return out;
}

void CapturingLogSink::clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace platform::testing
