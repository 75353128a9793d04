#include "platform/foundation/property_list_xml_reader.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/foundation/property_list_text_cursor.h"
#include "platform/foundation/property_list_text_encoding.h"
#include "platform/foundation/unicode_text.h"

namespace platform {
namespace {

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '.' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isXMLSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXMLSpace(text.back())) text.remove_suffix(1);
  return text;
}

// ---- the texts of <integer>, <real>, <date> and <data>.

// A decimal or 0x-hexadecimal integer with an optional sign. Values from 2^63 up to 2^64 - 1 keep
// their bits (they read as negative numbers), as the binary format stores them.
std::optional<std::int64_t> integerFromText(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (text.empty() || status != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
  return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
}

std::optional<double> realFromText(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || status != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Days from 1970-01-01 to a day of the proleptic Gregorian calendar (the Gregorian rules for
// every year, before 1582 too). REQUIRES: 1 <= month <= 12, 1 <= day.
constexpr std::int64_t daysSince1970(std::int64_t year, int month, int day) {
  // Years counted from March, so that a leap day ends the year; eras of 400 years.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}
constexpr std::int64_t kReferenceDay = daysSince1970(2001, 1, 1);
static_assert(kReferenceDay * 86400 == static_cast<std::int64_t>(NSTimeIntervalSince1970));

// YYYY-MM-DDTHH:MM:SSZ, in UTC, any year of four digits. As the platform reads a date, each field
// is taken as its digits say, with no range check, and what runs over carries into the next field
// up: February 30 is March 1 or 2, month 13 the next year's January, hour 24 the next day, second
// 60 the next minute (and day or month 00 the one before the first).
std::optional<PropertyList::Date> dateFromText(std::string_view text) {
  text = trimmed(text);
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t k = 0; k < kShape.size(); ++k) {
    const bool digit = text[k] >= '0' && text[k] <= '9';
    if (kShape[k] == 'd' ? !digit : text[k] != kShape[k]) return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t width) {
    std::int64_t value = 0;
    for (std::size_t k = at; k < at + width; ++k) value = value * 10 + (text[k] - '0');
    return value;
  };
  // Months from January of the year 0, so that months beyond 12 (or 0) carry into the years.
  const std::int64_t months = number(0, 4) * 12 + number(5, 2) - 1;
  const std::int64_t year = months >= 0 ? months / 12 : -1;
  const int month = static_cast<int>(months - year * 12) + 1;
  const std::int64_t days = daysSince1970(year, month, 1) - kReferenceDay + number(8, 2) - 1;
  const std::int64_t total =
      days * 86400 + number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
  return PropertyList::Date{static_cast<double>(total)};
}

// Base64 with white space anywhere; padding ends the data.
std::optional<PropertyList::Data> dataFromBase64(std::string_view text) {
  const auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  PropertyList::Data out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int pending = 0;  // sextets in `bits`
  std::size_t k = 0;
  for (; k < text.size() && text[k] != '='; ++k) {
    if (isXMLSpace(text[k])) continue;
    const int value = sextet(text[k]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++pending == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      pending = 0;
    }
  }
  for (; k < text.size(); ++k) {
    if (text[k] != '=' && !isXMLSpace(text[k])) return std::nullopt;
  }
  if (pending == 1) return std::nullopt;
  if (pending >= 2) out.push_back(static_cast<std::uint8_t>(bits >> (pending * 6 - 8)));
  if (pending == 3) out.push_back(static_cast<std::uint8_t>(bits >> 2));
  return out;
}

// ---- the document.

class XMLReader : public PropertyListTextCursor {
 public:
  explicit XMLReader(std::string_view text) : PropertyListTextCursor(text) {}

  std::optional<PropertyList> document() {
    skipMisc(true);
    std::optional<Tag> tag = startTag();
    if (!tag) return std::nullopt;
    std::optional<PropertyList> value;
    if (tag->name == "plist") {
      if (tag->empty) return fail("empty <plist>");
      skipMisc(false);
      if (!(tag = startTag())) return std::nullopt;
      value = element(*tag, 1);
      if (!value) return std::nullopt;
      skipMisc(false);
      if (!endTag("plist")) return std::nullopt;
    } else {
      value = element(*tag, 1);
      if (!value) return std::nullopt;
    }
    skipMisc(false);
    if (at_ != text_.size()) return fail("content after the property list");
    return value;
  }

 private:
  struct Tag {
    std::string_view name;
    bool empty = false;  // <name/>
  };

  std::string_view rest() const { return text_.substr(at_); }

  // Moves past `terminator`, or to the end (and gives false) when it never comes.
  bool skipPast(std::string_view terminator) {
    const auto end = text_.find(terminator, at_);
    at_ = end == std::string_view::npos ? text_.size() : end + terminator.size();
    return end != std::string_view::npos;
  }

  // White space, comments and processing instructions; in the prolog also the document type.
  void skipMisc(bool prolog) {
    while (at_ < text_.size()) {
      const std::string_view r = rest();
      if (isXMLSpace(r.front())) {
        ++at_;
      } else if (r.starts_with("<!--")) {
        at_ += 4;
        skipPast("-->");
      } else if (r.starts_with("<?")) {
        skipPast("?>");
      } else if (prolog && r.starts_with("<!DOCTYPE")) {
        skipDocumentType();
      } else {
        return;
      }
    }
  }

  // <!DOCTYPE ...> with an optional internal subset in brackets, whose declarations are skipped
  // unread (an entity defined there stays unknown).
  void skipDocumentType() {
    char quote = 0;
    bool subset = false;
    for (at_ += 9; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        subset = true;
      } else if (c == ']') {
        subset = false;
      } else if (c == '>' && !subset) {
        ++at_;
        return;
      }
    }
  }

  // A start tag at the current place: its name; attributes are passed over.
  std::optional<Tag> startTag() {
    if (at_ >= text_.size() || text_[at_] != '<') return fail("an element expected");
    std::size_t k = at_ + 1;
    while (k < text_.size() && isNameCharacter(text_[k])) ++k;
    Tag tag{text_.substr(at_ + 1, k - at_ - 1)};
    if (tag.name.empty()) return fail("an element expected");
    while (true) {
      while (k < text_.size() && isXMLSpace(text_[k])) ++k;
      if (k >= text_.size()) return fail("unterminated tag");
      if (text_[k] == '>') break;
      if (text_[k] == '/' && k + 1 < text_.size() && text_[k + 1] == '>') {
        tag.empty = true;
        ++k;
        break;
      }
      // name = "value" or name = 'value'
      const std::size_t nameStart = k;
      while (k < text_.size() && isNameCharacter(text_[k])) ++k;
      if (k == nameStart) return fail("malformed attribute");
      while (k < text_.size() && isXMLSpace(text_[k])) ++k;
      if (k >= text_.size() || text_[k] != '=') return fail("malformed attribute");
      ++k;
      while (k < text_.size() && isXMLSpace(text_[k])) ++k;
      if (k >= text_.size() || (text_[k] != '"' && text_[k] != '\'')) {
        return fail("malformed attribute");
      }
      const auto close = text_.find(text_[k], k + 1);
      if (close == std::string_view::npos) return fail("unterminated attribute");
      k = close + 1;
    }
    at_ = k + 1;
    return tag;
  }

  bool endTag(std::string_view name) {
    const std::string_view r = rest();
    if (!r.starts_with("</") || !r.substr(2).starts_with(name)) return failed("mismatched end tag");
    std::size_t k = at_ + 2 + name.size();
    while (k < text_.size() && isXMLSpace(text_[k])) ++k;
    if (k >= text_.size() || text_[k] != '>') return failed("mismatched end tag");
    at_ = k + 1;
    return true;
  }

  // The character data of the element `tag` opens, up to its end tag, with entities, character
  // references and CDATA sections resolved and comments left out. Raw bytes are kept as they
  // are, but for line ends: "\r\n" and a lone "\r" become "\n", as an XML reader hands text
  // over. (A "\r" never ends a run of text when a "\n" starts the next: runs end at markup.)
  std::optional<std::string> content(const Tag& tag) {
    std::string out;
    if (tag.empty) return out;
    while (true) {
      const auto special = text_.find_first_of("<&", at_);
      if (special == std::string_view::npos) return fail("unterminated element");
      appendWithLineFeeds(out, text_.substr(at_, special - at_));
      at_ = special;
      const std::string_view r = rest();
      if (r.front() == '&') {
        if (!reference(out)) return std::nullopt;
      } else if (r.starts_with("<![CDATA[")) {
        const auto end = text_.find("]]>", at_ + 9);
        if (end == std::string_view::npos) return fail("unterminated CDATA section");
        appendWithLineFeeds(out, text_.substr(at_ + 9, end - at_ - 9));
        at_ = end + 3;
      } else if (r.starts_with("<!--")) {
        at_ += 4;
        if (!skipPast("-->")) return fail("unterminated comment");
      } else if (r.starts_with("</")) {
        if (!endTag(tag.name)) return std::nullopt;
        return out;
      } else {
        return fail("an element inside text");
      }
    }
  }

  static void appendWithLineFeeds(std::string& out, std::string_view raw) {
    while (true) {
      const auto cr = raw.find('\r');
      out.append(raw.substr(0, cr));
      if (cr == std::string_view::npos) return;
      out.push_back('\n');
      raw.remove_prefix(cr + (cr + 1 < raw.size() && raw[cr + 1] == '\n' ? 2 : 1));
    }
  }

  // An entity or character reference at the current place, appended to `out`.
  bool reference(std::string& out) {
    // The longest valid reference, "&#x0010FFFF;" with leading zeros aside, is short; a bounded
    // search keeps a stray '&' from scanning the rest of the input.
    constexpr std::size_t kLongest = 12;
    const auto end = text_.substr(at_, kLongest).find(';');
    if (end == std::string_view::npos) return failed("malformed reference");
    const std::string_view name = text_.substr(at_ + 1, end - 1);
    at_ += end + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, character] : kNamed) {
      if (name == entity) {
        out.push_back(character);
        return true;
      }
    }
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t scalar = 0;
      const auto [stop, status] =
          std::from_chars(digits.data(), digits.data() + digits.size(), scalar, hex ? 16 : 10);
      const bool isScalar = scalar != 0 && scalar <= 0x10FFFF && (scalar < 0xD800 || scalar > 0xDFFF);
      if (!digits.empty() && status == std::errc() && stop == digits.data() + digits.size() &&
          isScalar) {
        appendUTF8(out, static_cast<char32_t>(scalar));
        return true;
      }
    }
    return failed("unknown reference");
  }

  // The value element that `tag` opens, at nesting level `depth`.
  std::optional<PropertyList> element(const Tag& tag, int depth) {
    if (depth > NSPropertyListSerialization::kMaxNestingDepth) return fail("too deeply nested");
    if (tag.name == "dict" || tag.name == "array") {
      if (!made(0)) return std::nullopt;
      return tag.name == "dict" ? dictionary(tag, depth) : array(tag, depth);
    }
    std::optional<PropertyList> value = scalar(tag);
    if (!value || !made(*value)) return std::nullopt;
    return value;
  }

  std::optional<PropertyList> scalar(const Tag& tag) {
    const std::string_view name = tag.name;
    if (name == "true" || name == "false") {
      if (!tag.empty) {
        skipMisc(false);
        if (!endTag(name)) return std::nullopt;
      }
      return PropertyList::boolean(name == "true");
    }
    std::optional<std::string> text = content(tag);
    if (!text) return std::nullopt;
    if (name == "string") return PropertyList::string(std::move(*text));
    if (name == "integer") {
      if (const auto value = integerFromText(*text)) return PropertyList::integer(*value);
      return fail("malformed integer");
    }
    if (name == "real") {
      if (const auto value = realFromText(*text)) return PropertyList::real(*value);
      return fail("malformed real");
    }
    if (name == "date") {
      if (const auto value = dateFromText(*text)) return PropertyList::date(*value);
      return fail("malformed date");
    }
    if (name == "data") {
      if (auto value = dataFromBase64(*text)) return PropertyList::data(std::move(*value));
      return fail("malformed data");
    }
    return fail("unknown element");
  }

  // The elements of a container up to its end tag; `each` reads one from its start tag.
  template <typename Each>
  bool children(const Tag& tag, Each each) {
    if (tag.empty) return true;
    while (true) {
      skipMisc(false);
      if (rest().starts_with("</")) return endTag(tag.name);
      const std::optional<Tag> child = startTag();
      if (!child || !each(*child)) return false;
    }
  }

  std::optional<PropertyList> dictionary(const Tag& tag, int depth) {
    PropertyList::Dictionary entries;
    const bool read = children(tag, [&](const Tag& keyTag) {
      if (keyTag.name != "key") return failed("a key expected");
      std::optional<std::string> key = content(keyTag);
      if (!key || !made(key->size())) return false;
      skipMisc(false);
      if (rest().starts_with("</")) return failed("a key without a value");
      const std::optional<Tag> valueTag = startTag();
      if (!valueTag) return false;
      std::optional<PropertyList> value = element(*valueTag, depth + 1);
      if (!value) return false;
      entries.insert_or_assign(std::move(*key), std::move(*value));
      return true;
    });
    if (!read) return std::nullopt;
    return PropertyList::dictionary(std::move(entries));
  }

  std::optional<PropertyList> array(const Tag& tag, int depth) {
    PropertyList::Array elements;
    const bool read = children(tag, [&](const Tag& elementTag) {
      std::optional<PropertyList> value = element(elementTag, depth + 1);
      if (!value) return false;
      elements.push_back(std::move(*value));
      return true;
    });
    if (!read) return std::nullopt;
    return PropertyList::array(std::move(elements));
  }
};

}  // namespace

std::optional<PropertyList> readXMLPropertyList(std::string_view bytes, std::string& why) {
  XMLReader reader(bytes);
  return reader.outcome(reader.document(), why);
}

}  // namespace platform
