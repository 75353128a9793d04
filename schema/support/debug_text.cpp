/*
 * Returns only the message type's full name, never its field values.
 */
#include "schema/support/debug_text.h"

#include <google/protobuf/descriptor.h>

namespace velk::schema {

std::string debugText(const google::protobuf::Message& message) {
  return message.GetDescriptor()->full_name();
}

}  // namespace velk::schema
