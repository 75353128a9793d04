/*
 * Holds property-list values as immutable shared nodes, converts them exactly between numeric
 * kinds, and connects the format readers and libplist. Reading checks for the binary header first;
 * any other input is decoded as text and sent to the XML or OpenStep reader by looking at its
 * first markup. Writing builds a libplist tree from the value, serialises it as XML or binary,
 * then rewrites carriage returns in XML. Each failure path leaves a reason in the caller's NSError
 * and returns nothing.
 */
#include "platform/foundation/property_list.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/foundation/property_list_binary_reader.h"
#include "platform/foundation/property_list_openstep_reader.h"
#include "platform/foundation/property_list_text_encoding.h"
#include "platform/foundation/property_list_xml_reader.h"

namespace platform {

// Alternatives in the order of PropertyList::Type.
struct PropertyList::Node {
  // type() casts the variant's index straight to PropertyList::Type, so these alternatives must
  // stay in the enum's order.
  std::variant<Dictionary, Array, std::string, Data, Date, bool, std::int64_t, double> value;
};

PropertyList::PropertyList(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

// Each factory allocates one new const node; copies of the returned value share that node and
// never change it.
PropertyList PropertyList::dictionary(Dictionary entries) {
  return PropertyList(std::make_shared<const Node>(Node{std::move(entries)}));
}
PropertyList PropertyList::array(Array elements) {
  return PropertyList(std::make_shared<const Node>(Node{std::move(elements)}));
}
PropertyList PropertyList::string(std::string text) {
  return PropertyList(std::make_shared<const Node>(Node{std::move(text)}));
}
PropertyList PropertyList::data(Data bytes) {
  return PropertyList(std::make_shared<const Node>(Node{std::move(bytes)}));
}
PropertyList PropertyList::date(Date when) {
  return PropertyList(std::make_shared<const Node>(Node{when}));
}
PropertyList PropertyList::boolean(bool value) {
  return PropertyList(std::make_shared<const Node>(Node{value}));
}
PropertyList PropertyList::integer(std::int64_t value) {
  return PropertyList(std::make_shared<const Node>(Node{value}));
}
PropertyList PropertyList::real(double value) {
  return PropertyList(std::make_shared<const Node>(Node{value}));
}

// For example, a node holding an int64_t has index 6, which casts to Type::kInteger.
PropertyList::Type PropertyList::type() const { return static_cast<Type>(node_->value.index()); }

const PropertyList::Dictionary* PropertyList::dictionaryValue() const {
  return std::get_if<Dictionary>(&node_->value);
}
const PropertyList::Array* PropertyList::arrayValue() const {
  return std::get_if<Array>(&node_->value);
}
const std::string* PropertyList::stringValue() const {
  return std::get_if<std::string>(&node_->value);
}
const PropertyList::Data* PropertyList::dataValue() const {
  return std::get_if<Data>(&node_->value);
}

namespace {
// Copies the alternative out when it is held. It is used for the scalar accessors, while
// containers and text are returned by pointer to avoid a copy.
template <typename T, typename V>
std::optional<T> valueIf(const V& variant) {
  if (const T* v = std::get_if<T>(&variant)) return *v;
  return std::nullopt;
}
}  // namespace

std::optional<PropertyList::Date> PropertyList::dateValue() const {
  return valueIf<Date>(node_->value);
}
std::optional<bool> PropertyList::booleanValue() const { return valueIf<bool>(node_->value); }
std::optional<std::int64_t> PropertyList::integerValue() const {
  return valueIf<std::int64_t>(node_->value);
}
std::optional<double> PropertyList::realValue() const { return valueIf<double>(node_->value); }

// A boolean is returned as is. Integer 1 gives true and integer 2 gives nothing. A real gives a
// result only at exactly 0.0 or 1.0, so 0.5 gives nothing.
std::optional<bool> PropertyList::exactBoolValue() const {
  if (const auto b = booleanValue()) return b;
  if (const auto i = integerValue()) {
    if (*i == 0 || *i == 1) return *i == 1;
    return std::nullopt;
  }
  if (const auto r = realValue()) {
    if (*r == 0.0 || *r == 1.0) return *r == 1.0;
  }
  return std::nullopt;
}

// Boolean true gives 1. A real 3.0 gives 3, but 3.5, NaN and the infinities give nothing.
std::optional<std::int64_t> PropertyList::exactInt64Value() const {
  if (const auto i = integerValue()) return i;
  if (const auto b = booleanValue()) return *b ? 1 : 0;
  if (const auto r = realValue()) {
    // 2^63 is exact as a double; every double below it with no fraction fits.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // The bounds are half-open: -2^63 is accepted and becomes the smallest int64_t, while 2^63 is
    // refused because the cast would overflow.
    if (std::isfinite(*r) && std::trunc(*r) == *r && *r >= -kTwoTo63 && *r < kTwoTo63) {
      return static_cast<std::int64_t>(*r);
    }
  }
  return std::nullopt;
}

// The map's std::less<> comparator lets find take the string_view directly, without building a
// std::string key.
const PropertyList* PropertyList::objectForKey(std::string_view key) const {
  const Dictionary* dict = dictionaryValue();
  if (dict == nullptr) return nullptr;
  const auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

bool PropertyList::operator==(const PropertyList& other) const {
  // Shared nodes are equal without a walk. Otherwise the variant compares the alternative index
  // first, then the contents, and nested PropertyList elements recurse through this operator.
  return node_ == other.node_ || node_->value == other.node_->value;
}

namespace {

// Deleter that frees a whole libplist tree. A child is owned by its PlistPtr until it is released
// into its parent.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// ---- values to libplist nodes, for writing.

PlistPtr toNode(const PropertyList& value, int depth) {
  // Converts recursively. The top value is passed depth 1 and each level adds 1, so writing
  // refuses the same nesting the readers refuse. Any value that cannot be represented fails the
  // whole tree, and the partly built tree is freed by its PlistPtr.
  if (depth > NSPropertyListSerialization::kMaxNestingDepth) return nullptr;
  if (const auto* entries = value.dictionaryValue()) {
    PlistPtr dict(plist_new_dict());
    for (const auto& [key, element] : *entries) {
      // libplist takes keys and strings as C strings, so an embedded NUL would silently cut the
      // text short; such a value is refused instead.
      if (key.find('\0') != std::string::npos) return nullptr;
      PlistPtr child = toNode(element, depth + 1);
      if (!child) return nullptr;
      // The child is released only after the parent takes it, so any early return still frees what
      // has been built so far.
      plist_dict_set_item(dict.get(), key.c_str(), child.release());
    }
    return dict;
  }
  if (const auto* elements = value.arrayValue()) {
    PlistPtr array(plist_new_array());
    for (const auto& element : *elements) {
      PlistPtr child = toNode(element, depth + 1);
      if (!child) return nullptr;
      plist_array_append_item(array.get(), child.release());
    }
    return array;
  }
  if (const auto* text = value.stringValue()) {
    if (text->find('\0') != std::string::npos) return nullptr;
    return PlistPtr(plist_new_string(text->c_str()));
  }
  if (const auto* bytes = value.dataValue()) {
    return PlistPtr(plist_new_data(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  if (const auto when = value.dateValue()) {
    // libplist holds a date as whole seconds in 32 bits and the microseconds after them, so it
    // writes the dates from December 1932 to January 2069 only.
    const double since = when->timeIntervalSinceReferenceDate;
    // Splits off whole seconds with floor, so the microseconds are never negative. For example,
    // -0.5 becomes seconds -1 and micros 500000.
    double seconds = std::floor(since);
    double micros = std::round((since - seconds) * 1e6);
    // Rounding can reach a full second: 2.9999999 gives round(999999.9) = 1e6, which carries over
    // into seconds 3 and micros 0.
    if (micros >= 1e6) {
      seconds += 1;
      micros = 0;
    }
    // Checked after the carry, so a value that rounds just past the int32 range is refused too.
    if (!std::isfinite(seconds) || seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max()) {
      return nullptr;
    }
    return PlistPtr(plist_new_date(static_cast<std::int32_t>(seconds),
                                   static_cast<std::int32_t>(micros)));
  }
  if (const auto flag = value.booleanValue()) return PlistPtr(plist_new_bool(*flag ? 1 : 0));
  if (const auto number = value.integerValue()) {
    return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*number)));
  }
  if (const auto number = value.realValue()) return PlistPtr(plist_new_real(*number));
  return nullptr;
}

// Compared against the start of the data before any text decoding, because binary lists are not
// text.
constexpr std::string_view kBinaryMagic = "bplist00";

// The XML format starts, after white space, with markup: a declaration, comment or document
// type, or the element of a value. The OpenStep format's only value that starts with '<' is data,
// which holds hex digits, so a word such as "dict" or "date" after the '<' is XML.
bool looksLikeXML(std::string_view text) {
  // Only space, tab, CR and LF are skipped, so any other leading character means the input is not
  // XML.
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '<') return false;
  const std::string_view markup = text.substr(start + 1);
  if (markup.starts_with('?') || markup.starts_with('!')) return true;
  static constexpr std::string_view kElements[] = {"plist", "dict", "array", "string", "data",
                                                   "date",  "integer", "real", "true", "false"};
  for (const std::string_view name : kElements) {
    // The name must be followed by white space, '/' or '>'. So "<dict>" and "<true/>" count as
    // XML, while "<datax" or a bare "<data" at the end do not.
    if (markup.starts_with(name) && markup.size() > name.size() &&
        std::string_view(" \t\r\n/>").find(markup[name.size()]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<PropertyList> NSPropertyListSerialization::propertyListWithData(
    std::span<const std::uint8_t> data, NSError* error) {
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  std::string why;
  std::optional<PropertyList> value;
  // Empty input is refused before detection, so the readers never see zero bytes.
  if (data.empty()) {
    why = "no data";
  } else if (bytes.starts_with(kBinaryMagic)) {
    // The binary reader gets the raw span; the text readers get the decoded UTF-8 text.
    value = readBinaryPropertyList(data, why);
  } else if (const std::optional<PropertyListText> text = decodePropertyListText(bytes, why)) {
    value = looksLikeXML(text->text()) ? readXMLPropertyList(text->text(), why)
                                       : readOpenStepPropertyList(text->text(), why);
  }
  // `why` is filled by whichever step failed, and only a failure touches `error`.
  if (!value) setError(error, propertyListReadError(why));
  return value;
}

std::optional<std::vector<std::uint8_t>> NSPropertyListSerialization::dataWithPropertyList(
    const PropertyList& value, NSPropertyListFormat format, NSError* error) {
  // Conversion runs first, so a value that cannot be represented is reported even when the format
  // is also unsupported.
  const PlistPtr root = toNode(value, 1);
  if (!root) {
    setError(error, propertyListWriteError("value cannot be represented"));
    return std::nullopt;
  }
  const bool xml = format == NSPropertyListXMLFormat_v1_0;
  // Only the XML and binary formats pass; OpenStep and any other number are refused here.
  if (!xml && format != NSPropertyListBinaryFormat_v1_0) {
    setError(error, propertyListWriteError("unsupported format"));
    return std::nullopt;
  }
  char* raw = nullptr;
  std::uint32_t length = 0;
  (xml ? plist_to_xml : plist_to_bin)(root.get(), &raw, &length);
  // The output buffer must be freed by the free function that matches the writer that produced it.
  const auto release = [xml](char* p) { (xml ? plist_to_xml_free : plist_to_bin_free)(p); };
  const std::unique_ptr<char, decltype(release)> out(raw, release);
  if (out == nullptr) {
    setError(error, propertyListWriteError("serialisation failed"));
    return std::nullopt;
  }
  // libplist writes a carriage return in text as it is, which a reader takes for a line end; as
  // a character reference it reads back as itself. Its own markup holds none.
  const std::string_view written(out.get(), length);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(length);
  for (const char c : written) {
    // Binary output is copied byte for byte; only XML text gets the reference. So the vector can
    // grow past the reserved length by four bytes for each CR.
    if (xml && c == '\r') {
      static constexpr std::string_view kReference = "&#13;";
      bytes.insert(bytes.end(), kReference.begin(), kReference.end());
    } else {
      bytes.push_back(static_cast<std::uint8_t>(c));
    }
  }
  return bytes;
}

}  // namespace platform
