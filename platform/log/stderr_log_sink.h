#pragma once

#include <optional>
#include <string>

#include "platform/log/os_log.h"

namespace platform {

// The default sink: one line per entry, written with a single write(2) so that lines of
// concurrent entries never interleave. Control characters in a message are escaped so that an
// entry always stays on its line. Private arguments read "<private>" unless the administrator
// asked to see them.
class StderrLogSink final : public LogSink {
 public:
  enum class PrivateValues { hidden, shown };

  // Entries below `minimum` are dropped. `fd` is borrowed, not closed.
  explicit StderrLogSink(os_log_type_t minimum, int fd = 2,
                         PrivateValues privateValues = PrivateValues::hidden);

  // The minimum level named by VELK_LOG_LEVEL ("debug", "info", "default", "error", "fault");
  // info when the variable is unset or names no level.
  static os_log_type_t minimumFromEnvironment();
  // Shown when VELK_LOG_PRIVATE is "1", "on", "yes" or "true" (what the private-data switch of
  // macOS's logging configuration gives an administrator); hidden otherwise.
  static PrivateValues privateValuesFromEnvironment();

  bool isEnabled(os_log_type_t type) const override;
  void write(const LogEntry& entry) override;

  // The line written for `entry`, newline included, without the time stamp and process prefix.
  static std::string formatLine(const LogEntry& entry,
                                PrivateValues privateValues = PrivateValues::hidden);

 private:
  os_log_type_t minimum_;
  int fd_;
  PrivateValues privateValues_;
};

}  // namespace platform
