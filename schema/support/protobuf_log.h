#pragma once

// Routes libprotobuf's own log output (such as serialisation complaints) into the unified log,
// so that the runtime never writes to a standard stream behind our back; complaints made while
// decoding are dropped (see QuietProtobufLog). Entries go to the
// logger with subsystem "protobuf" and category "runtime"; the runtime's text is logged private,
// since nothing guarantees it is free of message content. Only the source location and, for an
// invalid UTF-8 complaint, the field's full name are public.

namespace velk::schema {

// Installs our handler in libprotobuf. Idempotent and thread-safe; encode and decode call it, a
// program's main may call it first thing so that generated code used directly is covered too.
void installProtobufLogHandler();

// While one exists on a thread, the runtime's complaints on that thread are dropped: a decode
// that fails is a quiet "no message" for its caller, who logs what it must itself.
class QuietProtobufLog {
 public:
  QuietProtobufLog();
  ~QuietProtobufLog();
  QuietProtobufLog(const QuietProtobufLog&) = delete;
  QuietProtobufLog& operator=(const QuietProtobufLog&) = delete;
};

}  // namespace velk::schema
