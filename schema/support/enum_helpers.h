#pragma once

// Helpers for the open enums of the schemas, generic over every generated enum type E.
//
// A value of E carries any 32-bit number: a named value when 0 <= n < the count of named values
// (compared unsigned, so every negative number is unrecognised), otherwise an unrecognised value
// that keeps n and is written back unchanged. Conversion from a number never fails.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/generated_enum_util.h>

#include "schema/support/name_table.h"

namespace velk::schema {

template <typename E>
concept ProtoEnum = google::protobuf::is_proto_enum<E>::value;

// The generated enums span the whole int32 range, so every number is a value of E.
template <ProtoEnum E>
constexpr E enumFromNumber(std::int32_t number) {
  return static_cast<E>(number);
}

template <ProtoEnum E>
constexpr std::int32_t enumNumber(E value) {
  return static_cast<std::int32_t>(value);
}

template <ProtoEnum E>
std::uint32_t namedValueCount() {
  return static_cast<std::uint32_t>(google::protobuf::GetEnumDescriptor<E>()->value_count());
}

template <ProtoEnum E>
bool isRecognised(E value) {
  return static_cast<std::uint32_t>(enumNumber(value)) < namedValueCount<E>();
}

// The named values in ascending number order (number 0 first).
template <ProtoEnum E>
std::vector<E> namedValues() {
  std::vector<E> values;
  for (const EnumValueName& entry : enumNameTable(*google::protobuf::GetEnumDescriptor<E>())) {
    values.push_back(enumFromNumber<E>(entry.number));
  }
  return values;
}

// The name of a named value ("FLOW_DIRECTION_INBOUND"); nothing for an unrecognised value.
template <ProtoEnum E>
std::optional<std::string_view> enumName(E value) {
  if (!isRecognised(value)) return std::nullopt;
  const google::protobuf::EnumValueDescriptor* named =
      google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(enumNumber(value));
  if (named == nullptr) return std::nullopt;
  return std::string_view(named->name());
}

template <ProtoEnum E>
std::vector<EnumValueName> enumNameTable() {
  return enumNameTable(*google::protobuf::GetEnumDescriptor<E>());
}

}  // namespace velk::schema
