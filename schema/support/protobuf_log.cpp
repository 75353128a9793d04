/*
 * Sends libprotobuf's log output to the unified log through a handler installed once per process.
 * While the calling thread holds a QuietProtobufLog, the handler drops everything. Otherwise it
 * maps the runtime's level to a log type and logs the file and line publicly and the text
 * privately. When the text quotes a plain field name, that name is also logged publicly.
 */
#include "schema/support/protobuf_log.h"

#include <mutex>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "platform/log/os_log.h"

namespace velk::schema {
namespace {

// WARNING maps to the default type; a level outside the four cases is logged as an error.
platform::os_log_type_t typeOf(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return platform::OS_LOG_TYPE_INFO;
    case google::protobuf::LOGLEVEL_WARNING:
      return platform::OS_LOG_TYPE_DEFAULT;
    case google::protobuf::LOGLEVEL_ERROR:
      return platform::OS_LOG_TYPE_ERROR;
    case google::protobuf::LOGLEVEL_FATAL:
      return platform::OS_LOG_TYPE_FAULT;
  }
  return platform::OS_LOG_TYPE_ERROR;
}

// The field named in "... field 'velk.v1.X.y' ...", when the quoted text is a plain field name
// (letters, digits, '_' and '.'), so that it can be shown without revealing anything else.
std::string_view quotedFieldName(std::string_view text) {
  constexpr std::string_view kMarker = "field '";
  const std::size_t start = text.find(kMarker);
  if (start == std::string_view::npos) return {};
  const std::size_t begin = start + kMarker.size();
  const std::size_t end = text.find('\'', begin);
  // For "bad field 'a.b' here" the slice between the quotes is "a.b". An empty pair of quotes or a
  // missing closing quote returns nothing.
  if (end == std::string_view::npos || end == begin) return {};
  const std::string_view name = text.substr(begin, end - begin);
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.';
    // A single character outside the plain set, such as a space or another quote, rejects the
    // whole name, and the entry falls back to the form without a public field.
    if (!plain) return {};
  }
  return name;
}

// A count rather than a flag, so nested QuietProtobufLog objects on one thread keep logging quiet
// until the last is destroyed. Each thread has its own count.
thread_local int quietDepth = 0;

void handleProtobufLog(google::protobuf::LogLevel level, const char* filename, int line,
                       const std::string& message) {
  if (quietDepth > 0) return;
  const platform::os_log_t logger = platform::os_log_create("protobuf", "runtime");
  // A null file name is logged as an empty string.
  const std::string_view file = filename != nullptr ? filename : "";
  const std::string_view field = quotedFieldName(message);
  if (field.empty()) {
    platform::os_log_with_type(logger, typeOf(level), "%{public}s:%{public}d %{private}s", file,
                               line, message);
  } else {
    platform::os_log_with_type(logger, typeOf(level),
                               "%{public}s:%{public}d field %{public}s: %{private}s", file, line,
                               field, message);
  }
}

}  // namespace

void installProtobufLogHandler() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls install the handler exactly once.
  std::call_once(once, [] { google::protobuf::SetLogHandler(&handleProtobufLog); });
}

QuietProtobufLog::QuietProtobufLog() { ++quietDepth; }
QuietProtobufLog::~QuietProtobufLog() { --quietDepth; }

}  // namespace velk::schema
