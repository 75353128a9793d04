#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/os_log.h"

namespace platform::testing {

// Records every entry of every level. Install it with `CapturingLogSink::install()`, which keeps
// it as the process's sink until the returned handle goes away.
class CapturingLogSink final : public LogSink {
 public:
  class Installation;
  [[nodiscard]] static Installation install();

  bool isEnabled(os_log_type_t /*type*/) const override { return true; }
  void write(const LogEntry& entry) override;

  std::vector<LogEntry> entries() const;
  // Entries of one subsystem and category, in the order they were written.
  std::vector<LogEntry> entries(std::string_view subsystem, std::string_view category) const;
  // Rendered messages ("<private>" for private arguments), in order.
  std::vector<std::string> messages() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;  // guarded by mutex_
};

class CapturingLogSink::Installation {
 public:
  explicit Installation(std::shared_ptr<CapturingLogSink> sink)
      : sink_(sink), scope_(std::move(sink)) {}
  CapturingLogSink* operator->() const { return sink_.get(); }
  CapturingLogSink& operator*() const { return *sink_; }

 private:
  std::shared_ptr<CapturingLogSink> sink_;
  ScopedLogSink scope_;
};

}  // namespace platform::testing
