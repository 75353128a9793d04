/*
 * Turns log entries into one text line each and writes them to a borrowed descriptor, dropping
 * entries below a minimum level. write() puts a UTC time stamp, the short program name and the
 * process id in front of formatLine()'s text. formatLine() escapes the subsystem, category and
 * rendered message, so its trailing newline is the only raw one. The minimum level and whether
 * private arguments are shown can be read from the environment before the sink is built.
 */
#include "platform/log/stderr_log_sink.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform {

namespace {

// A tab becomes the two characters \t and byte 0x01 becomes \x01. Bytes at or above 0x80 pass
// through unchanged, so multibyte text is kept as it is.
void appendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (byte < 0x20 || byte == 0x7f) {
      // Five bytes hold the backslash, the x, two hex digits and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out.append(hex);
    } else {
      out.push_back(c);
    }
  }
}

std::string timeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Microseconds within the current second, 0..999999, printed as six digits, so half a second
  // reads .500000Z.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm utc{};
  // gmtime_r fills a struct the caller owns, so concurrent writers do not share gmtime's static
  // result.
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros));
  return std::string(text, length) + fraction;
}

}  // namespace

StderrLogSink::StderrLogSink(os_log_type_t minimum, int fd, PrivateValues privateValues)
    : minimum_(minimum), fd_(fd), privateValues_(privateValues) {}

os_log_type_t StderrLogSink::minimumFromEnvironment() {
  const char* setting = std::getenv("VELK_LOG_LEVEL");
  // An unset variable falls back to info here, and a value that parseLogType rejects falls back
  // the same way.
  if (setting == nullptr) return OS_LOG_TYPE_INFO;
  return parseLogType(setting).value_or(OS_LOG_TYPE_INFO);
}

StderrLogSink::PrivateValues StderrLogSink::privateValuesFromEnvironment() {
  const char* setting = std::getenv("VELK_LOG_PRIVATE");
  if (setting == nullptr) return PrivateValues::hidden;
  // The match is exact and case-sensitive against four words, so any other value, including an
  // empty one, keeps private values hidden.
  for (const std::string_view on : {"1", "on", "yes", "true"}) {
    if (on == setting) return PrivateValues::shown;
  }
  return PrivateValues::hidden;
}

bool StderrLogSink::isEnabled(os_log_type_t type) const { return type >= minimum_; }

std::string StderrLogSink::formatLine(const LogEntry& entry, PrivateValues privateValues) {
  std::string line;
  line.append(logTypeName(entry.type));
  line.append(" [");
  appendEscaped(line, entry.subsystem);
  line.push_back(':');
  appendEscaped(line, entry.category);
  line.append("] ");
  appendEscaped(line, renderLogMessage(entry.format, entry.arguments,
                                       privateValues == PrivateValues::shown));
  line.push_back('\n');
  return line;
}

void StderrLogSink::write(const LogEntry& entry) {
  if (!isEnabled(entry.type)) return;
  const std::string line = timeStamp() + " " + program_invocation_short_name + "[" +
                           std::to_string(getpid()) + "] " + formatLine(entry, privateValues_);
  std::size_t written = 0;
  // Loops until every byte is out. A short write continues from where it stopped, EINTR retries,
  // and any other error or a zero-byte write gives up silently.
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failed log write
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace platform
