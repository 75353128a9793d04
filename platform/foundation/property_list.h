#pragma once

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

// Seconds from the Unix epoch to the reference date of property-list dates, 2001-01-01 UTC.
inline constexpr double NSTimeIntervalSince1970 = 978307200.0;

// An immutable property-list value: the CF dictionary, array, string, data, date, boolean and
// number types. Copies share their content, so passing values around is cheap and thread-safe.
class PropertyList {
 public:
  enum class Type { kDictionary, kArray, kString, kData, kDate, kBoolean, kInteger, kReal };

  using Dictionary = std::map<std::string, PropertyList, std::less<>>;
  using Array = std::vector<PropertyList>;
  using Data = std::vector<std::uint8_t>;
  // A date as the platform holds one: seconds from the reference date (2001-01-01 00:00:00 UTC,
  // negative before it) in a double, so that any year can be held.
  struct Date {
    double timeIntervalSinceReferenceDate = 0;
    bool operator==(const Date&) const = default;
  };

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
// corrupt. So is a list that, read as a tree (a shared object of the binary format counted again
// at every use), holds more than kMaxObjects objects (values and dictionary keys) or more than
// kMaxTextBytes bytes of text, keys and data: far more than a launch item or entitlements ever
// hold, and a bound on what any reader of the value walks through. Reading keeps a shared object
// once, copying only a dictionary key at every use (within kMaxTextBytes), so that a list of
// 1 MiB holds about 100 MB of heap at most, however it is shaped: the bounds allow 524,288
// dictionary entries, each a map node of 96 bytes with its key's copy, and 32 MiB of keys in all;
// any other shape needs file bytes for every object it holds. The worst list found so far
// (bench/property_list_bench.cpp, overlapping dictionaries: 506,198 entries with keys of 33
// bytes from 309 kB) holds 68 MB of heap at its peak, 85 MB resident with the program.
class NSPropertyListSerialization {
 public:
  static constexpr int kMaxNestingDepth = 512;
  static constexpr std::uint64_t kMaxObjects = std::uint64_t{1} << 20;
  static constexpr std::uint64_t kMaxTextBytes = std::uint64_t{32} << 20;

  // Parses XML, binary or OpenStep bytes; nothing (and `error` set) when they are not a property
  // list. Text may be UTF-8, UTF-16 or UTF-32 (told by a byte-order mark or by its first
  // character), or in the 8-bit encoding an XML declaration names (see
  // property_list_text_encoding.h). A pure function of the bytes: time linear in their size
  // (dictionary keys aside, which are sorted as they are inserted), memory in proportion to it.
  static std::optional<PropertyList> propertyListWithData(std::span<const std::uint8_t> data,
                                                          NSError* error);

  // Serialises `value` in `format`; nothing (and `error` set) when it cannot be written. The
  // OpenStep format is read only, as on macOS.
  static std::optional<std::vector<std::uint8_t>> dataWithPropertyList(const PropertyList& value,
                                                                       NSPropertyListFormat format,
                                                                       NSError* error);
};

}  // namespace platform
