/*
 * Builds number-sorted name tables for a message or enum type from its descriptor, and looks up
 * one field's names by number. Each string view points into the descriptor's own strings.
 */
#include "schema/support/name_table.h"

#include <algorithm>

namespace velk::schema {
namespace {

FieldNames namesOf(const google::protobuf::FieldDescriptor& field) {
  return FieldNames{field.number(), field.name(), field.json_name()};
}

}  // namespace

std::vector<FieldNames> fieldNameTable(const google::protobuf::Descriptor& type) {
  std::vector<FieldNames> table;
  table.reserve(static_cast<std::size_t>(type.field_count()));
  // Descriptor order is declaration order, which need not match number order; the sort fixes the
  // order returned.
  for (int i = 0; i < type.field_count(); ++i) table.push_back(namesOf(*type.field(i)));
  std::ranges::sort(table, {}, &FieldNames::number);
  return table;
}

std::optional<FieldNames> fieldNames(const google::protobuf::Descriptor& type, std::int32_t number) {
  const google::protobuf::FieldDescriptor* field = type.FindFieldByNumber(number);
  // A number the type does not define, including one in a gap between defined numbers, gives
  // nullopt.
  if (field == nullptr) return std::nullopt;
  return namesOf(*field);
}

std::vector<EnumValueName> enumNameTable(const google::protobuf::EnumDescriptor& type) {
  std::vector<EnumValueName> table;
  table.reserve(static_cast<std::size_t>(type.value_count()));
  for (int i = 0; i < type.value_count(); ++i) {
    table.push_back(EnumValueName{type.value(i)->number(), type.value(i)->name()});
  }
  // std::ranges::sort is not stable, so values sharing a number end up in unspecified relative
  // order.
  std::ranges::sort(table, {}, &EnumValueName::number);
  return table;
}

}  // namespace velk::schema
