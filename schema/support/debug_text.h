#pragma once

// The debug text of a message: its type's full name alone ("velk.v1.HostInventory"). Field values
// never appear in it, so it is safe in any log entry. Use it instead of the runtime's DebugString.

#include <string>

#include <google/protobuf/message.h>

namespace velk::schema {

std::string debugText(const google::protobuf::Message& message);

}  // namespace velk::schema
