#include "platform/foundation/property_list.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/foundation/property_list_openstep_reader.h"
#include "platform/foundation/property_list_xml_reader.h"
#include "platform/foundation/unicode_text.h"

namespace platform {

// Alternatives in the order of PropertyList::Type.
struct PropertyList::Node {
  std::variant<Dictionary, Array, std::string, Data, Date, bool, std::int64_t, double> value;
};

PropertyList::PropertyList(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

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

std::optional<std::int64_t> PropertyList::exactInt64Value() const {
  if (const auto i = integerValue()) return i;
  if (const auto b = booleanValue()) return *b ? 1 : 0;
  if (const auto r = realValue()) {
    // 2^63 is exact as a double; every double below it with no fraction fits.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isfinite(*r) && std::trunc(*r) == *r && *r >= -kTwoTo63 && *r < kTwoTo63) {
      return static_cast<std::int64_t>(*r);
    }
  }
  return std::nullopt;
}

const PropertyList* PropertyList::objectForKey(std::string_view key) const {
  const Dictionary* dict = dictionaryValue();
  if (dict == nullptr) return nullptr;
  const auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

bool PropertyList::operator==(const PropertyList& other) const {
  return node_ == other.node_ || node_->value == other.node_->value;
}

namespace {

// Seconds between the Unix epoch and the property-list reference date, 2001-01-01 UTC.
constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};

// Reads a big-endian unsigned integer of `width` bytes at `offset`, if it lies inside `bytes`.
std::optional<std::uint64_t> readBigEndian(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                           std::uint64_t width) {
  if (width == 0 || width > 8 || offset > bytes.size() || bytes.size() - offset < width) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::uint64_t k = 0; k < width; ++k) value = (value << 8) | bytes[offset + k];
  return value;
}

// The most a property list may expand to when read: objects made (every use of a shared object
// counting again) and bytes of text and data copied into them.
struct PropertyListExpansion {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
};

PropertyListExpansion expansionBudget(std::size_t inputBytes) {
  using S = NSPropertyListSerialization;
  return {S::kExpansionAllowance + S::kMaxObjectsPerInputByte * inputBytes,
          S::kExpansionAllowance + S::kMaxTextBytesPerInputByte * inputBytes};
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// Checks the object graph of a binary property list before libplist sees it: every reference in
// range, no cycle, no path deeper than `limit`, every dictionary key a text without a zero
// character (libplist aborts on reading such a key), and an expanded size within bounds.
// libplist turns the graph into a tree, copying a shared object at every use, so a small file
// whose objects refer to shared sub-objects would expand exponentially. The expanded size is
// computed here, each object once (memoised), counting the objects and text or data bytes of a
// shared object at every use, and must stay within `budget`.
bool binaryStructureSound(std::span<const std::uint8_t> bytes, int limit,
                          PropertyListExpansion budget) {
  constexpr std::size_t kTrailer = 32;
  if (bytes.size() < 8 + kTrailer) return false;
  const std::uint64_t trailer = bytes.size() - kTrailer;
  const std::uint64_t offsetSize = bytes[trailer + 6];
  const std::uint64_t refSize = bytes[trailer + 7];
  const auto count = readBigEndian(bytes, trailer + 8, 8);
  const auto top = readBigEndian(bytes, trailer + 16, 8);
  const auto tableOffset = readBigEndian(bytes, trailer + 24, 8);
  if (!count || !top || !tableOffset || offsetSize == 0 || offsetSize > 8 || refSize == 0 ||
      refSize > 8 || *count == 0 || *top >= *count || *tableOffset > trailer ||
      *count > (trailer - *tableOffset) / offsetSize) {
    return false;
  }

  // An object's header: its kind (high nibble of the marker), its element count and where its
  // content starts.
  struct Header {
    int kind = 0;
    std::uint64_t length = 0;
    std::uint64_t contentAt = 0;
  };
  const auto headerOf = [&](std::uint64_t index) -> std::optional<Header> {
    const auto offset = readBigEndian(bytes, *tableOffset + index * offsetSize, offsetSize);
    if (!offset || *offset >= trailer) return std::nullopt;
    const std::uint8_t marker = bytes[*offset];
    Header header{marker >> 4, static_cast<std::uint64_t>(marker & 0x0F), *offset + 1};
    if (header.length == 0x0F && header.kind >= 0x4) {  // the length follows as an integer
      const std::uint64_t at = header.contentAt;
      if (at >= trailer || (bytes[at] >> 4) != 0x1) return std::nullopt;
      const std::uint64_t width = std::uint64_t{1} << (bytes[at] & 0x0F);
      const auto length = readBigEndian(bytes, at + 1, width);
      if (!length) return std::nullopt;
      header.length = *length;
      header.contentAt = at + 1 + width;
    }
    if (header.contentAt > trailer) return std::nullopt;
    return header;
  };
  const auto isSafeKey = [&](std::uint64_t index) {
    const auto header = headerOf(index);
    if (!header || (header->kind != 0x5 && header->kind != 0x6)) return false;
    const std::uint64_t unit = header->kind == 0x5 ? 1 : 2;  // ASCII or UTF-16
    if (header->length > (trailer - header->contentAt) / unit) return false;
    for (std::uint64_t k = 0; k < header->length; ++k) {
      const std::uint64_t at = header->contentAt + k * unit;
      if (bytes[at] == 0 && (unit == 1 || bytes[at + 1] == 0)) return false;
    }
    return true;
  };

  // What one use of an object costs once expanded, itself and everything below it.
  struct Size {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    void add(const Size& other) {
      objects = saturatingAdd(objects, other.objects);
      bytes = saturatingAdd(bytes, other.bytes);
    }
    bool within(const PropertyListExpansion& cap) const {
      return objects <= cap.objects && bytes <= cap.bytes;
    }
  };
  struct Frame {
    std::uint64_t index;
    Size size;                 // of the object and the children finished so far
    std::uint64_t refsAt = 0;  // offset of the first child reference
    std::uint64_t refs = 0;    // number of child references
    std::uint64_t keys = 0;    // how many of them, first, are dictionary keys
    std::uint64_t next = 0;
  };
  enum : std::uint8_t { kUnseen, kOpen, kDone };
  std::vector<std::uint8_t> state(*count, kUnseen);
  std::vector<Size> sizes(*count);  // of the objects that are done
  std::vector<Frame> stack;
  const auto open = [&](std::uint64_t index) {
    const auto header = headerOf(index);
    if (!header) return false;
    Frame frame{index, {1, 0}};
    if (header->kind == 0xA || header->kind == 0xC || header->kind == 0xD) {
      const std::uint64_t n = header->length;
      frame.refsAt = header->contentAt;
      frame.refs = header->kind == 0xD ? n * 2 : n;
      frame.keys = header->kind == 0xD ? n : 0;
      if (n > trailer || frame.refs > (trailer - frame.refsAt) / refSize) return false;
    } else if (header->kind == 0x4 || header->kind == 0x5 || header->kind == 0x6) {
      // Data, ASCII or UTF-16 text: what libplist copies at every use.
      const std::uint64_t unit = header->kind == 0x6 ? 2 : 1;
      frame.size.bytes = header->length > budget.bytes ? header->length : header->length * unit;
    }
    state[index] = kOpen;
    stack.push_back(frame);
    return static_cast<int>(stack.size()) <= limit;
  };
  if (!open(*top)) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (!frame.size.within(budget)) return false;
    if (frame.next == frame.refs) {
      const Frame done = frame;
      state[done.index] = kDone;
      sizes[done.index] = done.size;
      stack.pop_back();
      if (!stack.empty()) stack.back().size.add(done.size);
      continue;
    }
    const bool isKey = frame.next < frame.keys;
    const auto child = readBigEndian(bytes, frame.refsAt + frame.next * refSize, refSize);
    ++frame.next;
    if (!child || *child >= *count || state[*child] == kOpen) return false;
    if (isKey && !isSafeKey(*child)) return false;
    if (state[*child] == kDone) {
      frame.size.add(sizes[*child]);
    } else if (!open(*child)) {
      return false;
    }
  }
  return true;
}

// ---- libplist nodes to values and back.

std::optional<PropertyList> fromNode(plist_t node, int depth) {
  if (depth > NSPropertyListSerialization::kMaxNestingDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return PropertyList::boolean(value != 0);
    }
    case PLIST_UINT: {
      // libplist hands out every integer as unsigned 64-bit; the bits are the signed value.
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return PropertyList::integer(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return PropertyList::real(value);
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      // Text is Unicode, as in an NSString: ill-formed bytes that libplist passes through become
      // U+FFFD rather than reaching a message field that must hold valid UTF-8.
      return PropertyList::string(
          text == nullptr ? std::string() : decodeUTF8Replacing(std::string_view(text, length)));
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
      return PropertyList::data(bytes == nullptr ? PropertyList::Data()
                                                 : PropertyList::Data(begin, begin + length));
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0;
      std::int32_t micros = 0;
      plist_get_date_val(node, &seconds, &micros);
      // libplist splits a binary date (a double) into whole seconds toward zero and the size of
      // the rest, whatever its sign: before the reference date the rest counts backwards.
      if (seconds < 0 && micros > 0) micros = -micros;
      const auto since = std::chrono::seconds(kReferenceDateUnixSeconds + seconds) +
                         std::chrono::microseconds(micros);
      return PropertyList::date(PropertyList::Date(
          std::chrono::duration_cast<PropertyList::Date::duration>(since)));
    }
    case PLIST_ARRAY: {
      // By iterator: libplist finds an element by index walking from the first one.
      PropertyList::Array elements;
      elements.reserve(plist_array_get_size(node));
      plist_array_iter rawIter = nullptr;
      plist_array_new_iter(node, &rawIter);
      const std::unique_ptr<void, MallocFree> iter(rawIter);
      while (true) {
        plist_t item = nullptr;
        plist_array_next_item(node, rawIter, &item);
        if (item == nullptr) break;
        auto element = fromNode(item, depth + 1);
        if (!element) return std::nullopt;
        elements.push_back(std::move(*element));
      }
      return PropertyList::array(std::move(elements));
    }
    case PLIST_DICT: {
      PropertyList::Dictionary entries;
      plist_dict_iter rawIter = nullptr;
      plist_dict_new_iter(node, &rawIter);
      const std::unique_ptr<void, MallocFree> iter(rawIter);
      while (true) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, rawIter, &rawKey, &value);
        const std::unique_ptr<char, MallocFree> key(rawKey);
        if (key == nullptr || value == nullptr) break;
        auto converted = fromNode(value, depth + 1);
        if (!converted) return std::nullopt;
        entries.insert_or_assign(decodeUTF8Replacing(std::string_view(key.get())),
                                 std::move(*converted));
      }
      return PropertyList::dictionary(std::move(entries));
    }
    default:  // keyed-archiver UIDs and anything else we do not model
      return std::nullopt;
  }
}

PlistPtr toNode(const PropertyList& value, int depth) {
  if (depth > NSPropertyListSerialization::kMaxNestingDepth) return nullptr;
  if (const auto* entries = value.dictionaryValue()) {
    PlistPtr dict(plist_new_dict());
    for (const auto& [key, element] : *entries) {
      if (key.find('\0') != std::string::npos) return nullptr;
      PlistPtr child = toNode(element, depth + 1);
      if (!child) return nullptr;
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
    const std::int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when->time_since_epoch()).count() -
        kReferenceDateUnixSeconds * 1'000'000;
    // Whole seconds rounded down, so the microseconds are never negative.
    const std::int64_t seconds =
        micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
    if (seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max()) {
      return nullptr;
    }
    return PlistPtr(plist_new_date(static_cast<std::int32_t>(seconds),
                                   static_cast<std::int32_t>(micros - seconds * 1'000'000)));
  }
  if (const auto flag = value.booleanValue()) return PlistPtr(plist_new_bool(*flag ? 1 : 0));
  if (const auto number = value.integerValue()) {
    return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*number)));
  }
  if (const auto number = value.realValue()) return PlistPtr(plist_new_real(*number));
  return nullptr;
}

constexpr std::string_view kBinaryMagic = "bplist00";

// The XML format starts, after an optional byte-order mark and white space, with markup; the
// OpenStep format's only value that starts with '<' is data, whose next character is a hex digit,
// white space or the closing '>'.
bool looksLikeXML(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '<' || start + 1 == text.size()) {
    return false;
  }
  const char next = text[start + 1];
  const bool hexDigit =
      (next >= '0' && next <= '9') || (next >= 'a' && next <= 'f') || (next >= 'A' && next <= 'F');
  return !hexDigit && next != '>' && next != ' ' && next != '\t' && next != '\r' && next != '\n';
}

std::optional<PropertyList> readBinaryPropertyList(std::span<const std::uint8_t> data,
                                                   std::string& why) {
  if (!binaryStructureSound(data, NSPropertyListSerialization::kMaxNestingDepth,
                            expansionBudget(data.size()))) {
    why = "malformed, too deeply nested or expanding too far";
    return std::nullopt;
  }
  plist_t raw = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size()),
                 &raw);
  const PlistPtr root(raw);
  if (!root) {
    why = "not a property list";
    return std::nullopt;
  }
  auto value = fromNode(root.get(), 1);
  if (!value) why = "unsupported value";
  return value;
}

}  // namespace

std::optional<PropertyList> NSPropertyListSerialization::propertyListWithData(
    std::span<const std::uint8_t> data, NSError* error) {
  if (data.empty() || data.size() > std::numeric_limits<std::uint32_t>::max()) {
    setError(error, propertyListReadError(data.empty() ? "no data" : "too large"));
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::string why;
  std::optional<PropertyList> value;
  if (text.starts_with(kBinaryMagic)) {
    value = readBinaryPropertyList(data, why);
  } else if (looksLikeXML(text)) {
    value = readXMLPropertyList(text, why);
  } else {
    value = readOpenStepPropertyList(text, why);
  }
  if (!value) setError(error, propertyListReadError(why));
  return value;
}

std::optional<std::vector<std::uint8_t>> NSPropertyListSerialization::dataWithPropertyList(
    const PropertyList& value, NSPropertyListFormat format, NSError* error) {
  const PlistPtr root = toNode(value, 1);
  if (!root) {
    setError(error, propertyListWriteError("value cannot be represented"));
    return std::nullopt;
  }
  const bool xml = format == NSPropertyListXMLFormat_v1_0;
  if (!xml && format != NSPropertyListBinaryFormat_v1_0) {
    setError(error, propertyListWriteError("unsupported format"));
    return std::nullopt;
  }
  char* raw = nullptr;
  std::uint32_t length = 0;
  (xml ? plist_to_xml : plist_to_bin)(root.get(), &raw, &length);
  const auto release = [xml](char* p) { (xml ? plist_to_xml_free : plist_to_bin_free)(p); };
  const std::unique_ptr<char, decltype(release)> out(raw, release);
  if (out == nullptr) {
    setError(error, propertyListWriteError("serialisation failed"));
    return std::nullopt;
  }
  const auto* begin = reinterpret_cast<const std::uint8_t*>(out.get());
  return std::vector<std::uint8_t>(begin, begin + length);
}

}  // namespace platform
