#pragma once

// Unified logging: loggers named by subsystem and category, five levels, and entries handed to
// one process-wide sink (standard error by default; tests install a capturing sink).
//
//   const platform::os_log_t logger = platform::os_log_create("velk-filter", "IPC");
//   platform::os_log_error(logger, "Failed: %{public}s#%{public}ld %{private}s", domain, code, text);
//
// Thread safety: every function here may be called from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/log/log_format.h"

namespace platform {

enum class os_log_type_t {
  OS_LOG_TYPE_DEBUG,
  OS_LOG_TYPE_INFO,
  OS_LOG_TYPE_DEFAULT,
  OS_LOG_TYPE_ERROR,
  OS_LOG_TYPE_FAULT,
};
using enum os_log_type_t;

// "Debug", "Info", "Default", "Error", "Fault".
std::string_view logTypeName(os_log_type_t type);
// Reads a level name as the settings spell it ("debug", "info", "default", "error", "fault").
std::optional<os_log_type_t> parseLogType(std::string_view name);

// A logger: cheap to copy, immutable.
class os_log_t {
 public:
  os_log_t(std::string subsystem, std::string category);

  const std::string& subsystem() const { return names_->subsystem; }
  const std::string& category() const { return names_->category; }

 private:
  struct Names {
    std::string subsystem;
    std::string category;
  };
  std::shared_ptr<const Names> names_;
};

os_log_t os_log_create(std::string subsystem, std::string category);

// What a sink receives: the format text as written and the arguments apart, so that a test can
// assert on both and private values never reach a rendered line by accident.
struct LogEntry {
  os_log_type_t type = OS_LOG_TYPE_DEFAULT;
  std::string subsystem;
  std::string category;
  std::string format;
  std::vector<LogArgument> arguments;

  // The text with arguments put in and private ones shown as "<private>".
  std::string message() const { return renderLogMessage(format, arguments); }
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether entries of this level are wanted at all; asked before arguments are copied.
  virtual bool isEnabled(os_log_type_t type) const = 0;
  // Called concurrently from any thread.
  virtual void write(const LogEntry& entry) = 0;
};

// Installs `sink` for the whole process and returns the one it replaces. Passing null restores
// the default sink. Meant for composition roots and test fixtures (see ScopedLogSink).
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// Installs a sink for its lifetime, then puts the previous one back.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(std::shared_ptr<LogSink> sink) : previous_(setLogSink(std::move(sink))) {}
  ~ScopedLogSink() { setLogSink(std::move(previous_)); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  std::shared_ptr<LogSink> previous_;
};

bool os_log_type_enabled(const os_log_t& log, os_log_type_t type);

namespace detail {
std::shared_ptr<LogSink> currentLogSink();
void submitLogEntry(LogSink& sink, const os_log_t& log, os_log_type_t type, std::string_view format,
                    std::vector<LogArgument> arguments);
}  // namespace detail

template <typename... Args>
void os_log_with_type(const os_log_t& log, os_log_type_t type,
                      LogFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  const std::shared_ptr<LogSink> sink = detail::currentLogSink();
  if (!sink->isEnabled(type)) return;
  detail::submitLogEntry(*sink, log, type, format.text(), makeLogArguments(format.text(), args...));
}

template <typename... Args>
void os_log(const os_log_t& log, LogFormat<std::type_identity_t<Args>...> format,
            const Args&... args) {
  os_log_with_type(log, OS_LOG_TYPE_DEFAULT, format, args...);
}
template <typename... Args>
void os_log_debug(const os_log_t& log, LogFormat<std::type_identity_t<Args>...> format,
                  const Args&... args) {
  os_log_with_type(log, OS_LOG_TYPE_DEBUG, format, args...);
}
template <typename... Args>
void os_log_info(const os_log_t& log, LogFormat<std::type_identity_t<Args>...> format,
                 const Args&... args) {
  os_log_with_type(log, OS_LOG_TYPE_INFO, format, args...);
}
template <typename... Args>
void os_log_error(const os_log_t& log, LogFormat<std::type_identity_t<Args>...> format,
                  const Args&... args) {
  os_log_with_type(log, OS_LOG_TYPE_ERROR, format, args...);
}
template <typename... Args>
void os_log_fault(const os_log_t& log, LogFormat<std::type_identity_t<Args>...> format,
                  const Args&... args) {
  os_log_with_type(log, OS_LOG_TYPE_FAULT, format, args...);
}

}  // namespace platform
