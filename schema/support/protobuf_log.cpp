#include "schema/support/protobuf_log.h"

#include <mutex>
#include <string>
#include <utility>

#include <google/protobuf/stubs/logging.h>

namespace velk::schema {
namespace {

// libprotobuf takes a plain function pointer, so the sink lives here.
std::mutex& sinkLock() {
  static std::mutex lock;
  return lock;
}

ProtobufLogSink& currentSink() {  // guarded by sinkLock()
  static ProtobufLogSink sink;
  return sink;
}

ProtobufLogLevel levelOf(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return ProtobufLogLevel::kInfo;
    case google::protobuf::LOGLEVEL_WARNING:
      return ProtobufLogLevel::kWarning;
    case google::protobuf::LOGLEVEL_ERROR:
      return ProtobufLogLevel::kError;
    case google::protobuf::LOGLEVEL_FATAL:
      return ProtobufLogLevel::kFatal;
  }
  return ProtobufLogLevel::kError;
}

void handleProtobufLog(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                       const std::string& message) {
  ProtobufLogSink sink;
  {
    const std::lock_guard guard(sinkLock());
    sink = currentSink();
  }
  if (sink) sink(levelOf(level), message);
}

}  // namespace

void installProtobufLogHandler() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&handleProtobufLog); });
}

ProtobufLogSink setProtobufLogSink(ProtobufLogSink sink) {
  installProtobufLogHandler();
  const std::lock_guard guard(sinkLock());
  return std::exchange(currentSink(), std::move(sink));
}

}  // namespace velk::schema
