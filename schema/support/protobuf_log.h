#pragma once

// Routes libprotobuf's own log output (parse and serialisation complaints) into the unified log,
// so that the runtime never writes to a standard stream behind our back. Entries go to the
// logger with subsystem "protobuf" and category "runtime"; the runtime's text is logged private,
// since nothing guarantees it is free of message content. Only the source location and, for an
// invalid UTF-8 complaint, the field's full name are public.

namespace velk::schema {

// Installs our handler in libprotobuf. Idempotent and thread-safe; encode and decode call it, a
// program's main may call it first thing so that generated code used directly is covered too.
void installProtobufLogHandler();

}  // namespace velk::schema
