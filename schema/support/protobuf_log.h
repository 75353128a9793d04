#pragma once

// Routes libprotobuf's own log output (parse and serialisation complaints) into a sink of ours,
// so that the runtime never writes to a standard stream behind our back. Until a sink is set,
// entries are dropped.

#include <functional>
#include <string_view>

namespace velk::schema {

enum class ProtobufLogLevel { kInfo, kWarning, kError, kFatal };

using ProtobufLogSink = std::function<void(ProtobufLogLevel level, std::string_view message)>;

// Installs our handler in libprotobuf. Idempotent and thread-safe; encode and decode call it, a
// program's main may call it first thing so that generated code used directly is covered too.
void installProtobufLogHandler();

// Replaces the sink (an empty function drops entries) and returns the previous one. Installs the
// handler too. Thread-safe; the sink may be called on any thread and must not call this.
ProtobufLogSink setProtobufLogSink(ProtobufLogSink sink);

}  // namespace velk::schema
