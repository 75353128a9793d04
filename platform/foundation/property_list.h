#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/ns_error.h"

namespace platform {

// An immutable property-list value: the CF dictionary, array, string, data, date, boolean and
// number types. Copies share their content, so passing values around is cheap and thread-safe.
class PropertyList {
 public:
  enum class Type { kDictionary, kArray, kString, kData, kDate, kBoolean, kInteger, kReal };

  using Dictionary = std::map<std::string, PropertyList, std::less<>>;
  using Array = std::vector<PropertyList>;
  using Data = std::vector<std::uint8_t>;
  using Date = std::chrono::system_clock::time_point;

  static PropertyList dictionary(Dictionary entries);
  static PropertyList array(Array elements);
  static PropertyList string(std::string text);
  static PropertyList data(Data bytes);
  static PropertyList date(Date when);
  static PropertyList boolean(bool value);
  static PropertyList integer(std::int64_t value);
  static PropertyList real(double value);

  Type type() const;

  // The value when it has exactly that type; nullptr / nothing otherwise.
  const Dictionary* dictionaryValue() const;
  const Array* arrayValue() const;
  const std::string* stringValue() const;
  const Data* dataValue() const;
  std::optional<Date> dateValue() const;
  std::optional<bool> booleanValue() const;
  std::optional<std::int64_t> integerValue() const;
  std::optional<double> realValue() const;

  // Foundation's exact conversions of property-list numbers (booleans are numbers there):
  // a truth value from a boolean, or from an integer or real equal to 0 or 1;
  std::optional<bool> exactBoolValue() const;
  // a signed 64-bit integer from an integer, a boolean (0 or 1), or a real with no fractional
  // part inside the signed 64-bit range.
  std::optional<std::int64_t> exactInt64Value() const;

  // The entry `key` of a dictionary; nullptr when absent or when this is not a dictionary.
  const PropertyList* objectForKey(std::string_view key) const;

  // Deep equality; reals compare by numeric value.
  bool operator==(const PropertyList& other) const;

 private:
  struct Node;
  explicit PropertyList(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
};

enum NSPropertyListFormat : long {
  NSPropertyListOpenStepFormat = 1,
  NSPropertyListXMLFormat_v1_0 = 100,
  NSPropertyListBinaryFormat_v1_0 = 200,
};

// Reading property lists in the XML, binary and OpenStep formats; writing XML and binary.
//
// Integers are signed 64-bit. The parser cannot tell an unsigned value of 2^63 or more from the
// negative number with the same bits; such a value reads as that negative number.
// Nesting deeper than kMaxNestingDepth, keyed-archiver UIDs and truncated input are rejected as
// corrupt rather than handed to the parser. So is a binary property list whose objects refer to
// shared sub-objects so often that, read as a tree (a shared object made again at every use),
// it would hold more than kMaxObjectsPerInputByte objects or kMaxTextBytesPerInputByte bytes of
// text and data per input byte (plus kExpansionAllowance of each): reading costs memory in
// proportion to the input, however the input is shaped.
class NSPropertyListSerialization {
 public:
  static constexpr int kMaxNestingDepth = 512;
  static constexpr std::uint64_t kMaxObjectsPerInputByte = 4;
  static constexpr std::uint64_t kMaxTextBytesPerInputByte = 16;
  static constexpr std::uint64_t kExpansionAllowance = 4096;

  // Parses XML, binary or OpenStep bytes; nothing (and `error` set) when they are not a property
  // list. A pure function of the bytes: time linear in their size (dictionary keys aside, which
  // are sorted as they are inserted), memory in proportion to it.
  static std::optional<PropertyList> propertyListWithData(std::span<const std::uint8_t> data,
                                                          NSError* error);

  // Serialises `value` in `format`; nothing (and `error` set) when it cannot be written. The
  // OpenStep format is read only, as on macOS.
  static std::optional<std::vector<std::uint8_t>> dataWithPropertyList(const PropertyList& value,
                                                                       NSPropertyListFormat format,
                                                                       NSError* error);
};

}  // namespace platform
