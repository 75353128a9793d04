#pragma once

// Name tables: for a message type, field number -> schema name and JSON name; for an enum type,
// number -> value name. Built from the descriptors, which live for the whole process, so the views
// stay valid.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace velk::schema {

struct FieldNames {
  std::int32_t number;
  std::string_view schemaName;  // as in the schema: "process_id"
  std::string_view jsonName;    // lowerCamelCase: "processId"
};

struct EnumValueName {
  std::int32_t number;
  std::string_view name;
};

// Every field of the type (oneof members included), in ascending number order.
std::vector<FieldNames> fieldNameTable(const google::protobuf::Descriptor& type);

// The names of field `number`, or nothing when the type does not define it.
std::optional<FieldNames> fieldNames(const google::protobuf::Descriptor& type, std::int32_t number);

// Every named value of the enum, in ascending number order.
std::vector<EnumValueName> enumNameTable(const google::protobuf::EnumDescriptor& type);

template <typename T>
std::vector<FieldNames> fieldNameTable() {
  return fieldNameTable(*T::descriptor());
}

}  // namespace velk::schema
