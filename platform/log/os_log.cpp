/*
 * Keeps the process-wide sink in a slot that is created on first use and never destroyed, guarded
 * by a mutex. Until something is installed, it lazily builds a standard-error sink configured from
 * the environment. It also maps levels to and from their names, builds loggers that share their
 * name strings, and hands each entry to whichever sink the caller fetched.
 */
#include "platform/log/os_log.h"

#include <array>
#include <mutex>

#include "platform/log/stderr_log_sink.h"

namespace platform {

namespace {

// Rows are indexed by the numeric value of os_log_type_t, so their order must match that enum's
// declaration.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypeNames = {{
    {"debug", "Debug"},
    {"info", "Info"},
    {"default", "Default"},
    {"error", "Error"},
    {"fault", "Fault"},
}};

// The sink outlives every thread that might still log while the process exits, so it is never
// destroyed.
class SinkSlot {
 public:
  // Handing out a shared_ptr copy keeps a sink alive for a writer even if another thread replaces
  // it mid-write.
  std::shared_ptr<LogSink> get() {
    const std::lock_guard lock(mutex_);
    if (!sink_) sink_ = makeDefault();
    return sink_;
  }
  std::shared_ptr<LogSink> exchange(std::shared_ptr<LogSink> sink) {
    // The default is built before taking the lock; the replaced sink returns to the caller, so its
    // release also happens outside the lock.
    if (!sink) sink = makeDefault();
    const std::lock_guard lock(mutex_);
    sink_.swap(sink);
    return sink;
  }

 private:
  static std::shared_ptr<LogSink> makeDefault() {
    return std::make_shared<StderrLogSink>(StderrLogSink::minimumFromEnvironment(), 2,
                                           StderrLogSink::privateValuesFromEnvironment());
  }

  std::mutex mutex_;
  std::shared_ptr<LogSink> sink_;  // guarded by mutex_
};

SinkSlot& sinkSlot() {
  // The empty union destructor keeps slot from being destroyed at exit, while the function-local
  // static still constructs it once, on first call, thread-safely.
  union Storage {
    Storage() : slot() {}
    ~Storage() {}
    SinkSlot slot;
  };
  static Storage storage;
  return storage.slot;
}

}  // namespace

std::string_view logTypeName(os_log_type_t type) {
  // at() throws std::out_of_range for a value outside the five enumerators.
  return kTypeNames.at(static_cast<std::size_t>(type)).second;
}

std::optional<os_log_type_t> parseLogType(std::string_view name) {
  // The match is exact and case-sensitive, so "Debug" returns nullopt.
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i].first == name) return static_cast<os_log_type_t>(i);
  }
  return std::nullopt;
}

os_log_t::os_log_t(std::string subsystem, std::string category)
    : names_(std::make_shared<const Names>(Names{std::move(subsystem), std::move(category)})) {}

os_log_t os_log_create(std::string subsystem, std::string category) {
  return os_log_t(std::move(subsystem), std::move(category));
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  return sinkSlot().exchange(std::move(sink));
}

bool os_log_type_enabled(const os_log_t& /*log*/, os_log_type_t type) {
  // The logger is ignored; whether a level is enabled depends only on the current sink.
  return detail::currentLogSink()->isEnabled(type);
}

namespace detail {

std::shared_ptr<LogSink> currentLogSink() { return sinkSlot().get(); }

void submitLogEntry(LogSink& sink, const os_log_t& log, os_log_type_t type, std::string_view format,
                    std::vector<LogArgument> arguments) {
  sink.write(LogEntry{type, log.subsystem(), log.category(), std::string(format),
                      std::move(arguments)});
}

}  // namespace detail

}  // namespace platform
