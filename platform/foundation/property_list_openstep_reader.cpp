/*
 * Reads OpenStep text by recursive descent over a PropertyListTextCursor, whose text_ and at_
 * every method here advances. document() skips space, reads one value at depth 1, and then allows
 * only space and comments. value() checks the depth and picks a reader by the first character:
 * '{', '(', '<', or else a string. Containers call value() again one level deeper. On an error a
 * method records a reason with fail() or failed() and returns nothing or false, and each caller
 * passes that straight up, so the first error ends the read.
 */
#include "platform/foundation/property_list_openstep_reader.h"

#include <cstdint>
#include <utility>

#include "platform/foundation/property_list_text_cursor.h"
#include "platform/foundation/unicode_text.h"

namespace platform {
namespace {

bool isOpenStepSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The run of an unquoted string ends at the first character outside this set, so "a+b" reads "a"
// and then fails on the '+' left after the value.
bool isUnquotedCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

class OpenStepReader : public PropertyListTextCursor {
 public:
  explicit OpenStepReader(std::string_view text) : PropertyListTextCursor(text) {}

  std::optional<PropertyList> document() {
    if (!skipSpace()) return std::nullopt;
    if (at_ == text_.size()) return fail("no value");
    std::optional<PropertyList> top = value(1);
    if (!top || !skipSpace()) return std::nullopt;
    if (at_ != text_.size()) return fail("content after the property list");
    return top;
  }

 private:

  bool atEnd() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }

  // White space and comments; false on an unterminated /* comment.
  bool skipSpace() {
    while (!atEnd()) {
      const std::string_view rest = text_.substr(at_);
      if (isOpenStepSpace(rest.front())) {
        ++at_;
      } else if (rest.starts_with("/*")) {
        const auto end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos) return failed("unterminated comment");
        at_ = end + 2;
      } else if (rest.starts_with("//")) {
        const auto end = text_.find_first_of("\n\r", at_ + 2);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        break;
      }
    }
    return true;
  }

  // Skips space, then expects `c`.
  bool expect(char c) {
    if (!skipSpace()) return false;
    if (atEnd() || peek() != c) return failed(std::string("'") + c + "' expected");
    ++at_;
    return true;
  }

  // The value at the current place (after space), at nesting level `depth`.
  std::optional<PropertyList> value(int depth) {
    // The depth is checked before anything is read or any recursion happens, so 200,000 unbalanced
    // '(' stop at the limit instead of growing the stack. A value at depth kMaxNestingDepth is
    // still read; one level deeper is refused.
    if (depth > NSPropertyListSerialization::kMaxNestingDepth) return fail("too deeply nested");
    if (!skipSpace()) return std::nullopt;
    if (atEnd()) return fail("a value expected");
    std::optional<PropertyList> scalar;
    switch (peek()) {
      case '{':
        // A container goes to made() with 0 before its contents are read, while a scalar goes only
        // after it is built; a false result from made() ends the read.
        return made(0) ? dictionary(depth) : std::nullopt;
      case '(':
        return made(0) ? array(depth) : std::nullopt;
      case '<':
        scalar = data();
        break;
      default:
        // Any other first character, such as ',' or ')', goes to string(), which refuses it, so "(
        // , )" fails here.
        if (auto text = string()) scalar = PropertyList::string(std::move(*text));
        break;
    }
    if (!scalar || !made(*scalar)) return std::nullopt;
    return scalar;
  }

  std::optional<PropertyList> dictionary(int depth) {
    ++at_;  // {
    PropertyList::Dictionary entries;
    while (true) {
      if (!skipSpace()) return std::nullopt;
      if (atEnd()) return fail("unterminated dictionary");
      if (peek() == '}') break;
      std::optional<std::string> key = string();
      // Keys are read only by string(), so a key such as "(a)" is refused. Every entry, the last
      // one included, needs its ';'.
      if (!key || !made(key->size()) || !expect('=')) return std::nullopt;
      std::optional<PropertyList> entry = value(depth + 1);
      if (!entry || !expect(';')) return std::nullopt;
      // A repeated key replaces the earlier entry, so "{ a = 1; a = 2; }" holds a = 2.
      entries.insert_or_assign(std::move(*key), std::move(*entry));
    }
    ++at_;  // }
    return PropertyList::dictionary(std::move(entries));
  }

  std::optional<PropertyList> array(int depth) {
    ++at_;  // (
    PropertyList::Array elements;
    while (true) {
      if (!skipSpace()) return std::nullopt;
      if (atEnd()) return fail("unterminated array");
      if (peek() == ')') break;
      std::optional<PropertyList> element = value(depth + 1);
      if (!element || !skipSpace()) return std::nullopt;
      elements.push_back(std::move(*element));
      if (atEnd()) return fail("unterminated array");
      // A ',' followed by ')' closes the array on the next pass, which is how a trailing comma is
      // allowed. Two values without a ',' between them fail below.
      if (peek() == ',') {
        ++at_;
      } else if (peek() != ')') {
        return fail("',' or ')' expected");
      }
    }
    ++at_;  // )
    return PropertyList::array(std::move(elements));
  }

  std::optional<PropertyList> data() {
    ++at_;  // <
    PropertyList::Data bytes;
    int high = -1;  // the first digit of a pair, once read
    for (; !atEnd() && peek() != '>'; ++at_) {
      // Space is skipped even between the two digits of a pair, so "<0 a>" is the single byte
      // 0x0a.
      if (isOpenStepSpace(peek())) continue;
      const int digit = hexValue(peek());
      if (digit < 0) return fail("malformed data");
      if (high < 0) {
        high = digit;
      } else {
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
        high = -1;
      }
    }
    if (atEnd()) return fail("unterminated data");
    if (high >= 0) return fail("odd number of hex digits in data");
    ++at_;  // >
    return PropertyList::data(std::move(bytes));
  }

  // A quoted or unquoted string at the current place.
  std::optional<std::string> string() {
    if (atEnd()) return fail("a string expected");
    if (peek() == '"' || peek() == '\'') return quoted();
    const std::size_t start = at_;
    while (!atEnd() && isUnquotedCharacter(peek())) ++at_;
    if (at_ == start) return fail("unexpected character");
    return std::string(text_.substr(start, at_ - start));
  }

  std::optional<std::string> quoted() {
    const char quote = text_[at_++];
    std::string raw;          // bytes as written, with escapes resolved
    char32_t pendingHigh = 0;  // a \U high surrogate waiting for its low half
    const auto flushHigh = [&] {
      if (pendingHigh != 0) appendUTF8(raw, kReplacementCharacter);
      pendingHigh = 0;
    };
    while (true) {
      // Only the closing quote and a backslash stop the scan, and everything between them is
      // copied as one run; the other quote character is plain text.
      const auto stop = text_.find_first_of(quote == '"' ? "\"\\" : "'\\", at_);
      if (stop == std::string_view::npos) return fail("unterminated string");
      // Literal text after a \U high surrogate means no low half follows, so the pending half is
      // written as U+FFFD; "\UD800x" yields U+FFFD and then 'x'.
      if (stop > at_) flushHigh();
      raw.append(text_.substr(at_, stop - at_));
      at_ = stop + 1;
      if (text_[stop] == quote) break;
      if (atEnd()) return fail("unterminated string");
      const char c = text_[at_++];
      if (c == 'U') {
        char32_t unit = 0;
        int digits = 0;
        // At most four hex digits are taken, so "\U12345" is U+1234 followed by a literal '5';
        // "\U" with no hex digit after it is the letter U.
        for (; digits < 4 && !atEnd() && hexValue(peek()) >= 0; ++digits) {
          unit = unit << 4 | static_cast<char32_t>(hexValue(text_[at_++]));
        }
        if (digits == 0) {
          flushHigh();
          raw.push_back('U');
        } else if (pendingHigh != 0 && isLowSurrogate(unit)) {
          // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          appendUTF8(raw, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
          pendingHigh = 0;
        } else {
          flushHigh();
          if (isHighSurrogate(unit)) {
            pendingHigh = unit;
          } else {
            appendUTF8(raw, unit);  // a lone low surrogate becomes U+FFFD
          }
        }
        continue;
      }
      flushHigh();
      if (c >= '0' && c <= '7') {
        char32_t code = static_cast<char32_t>(c - '0');
        // At most three octal digits are read: "\101" is 65, the letter 'A', and "\777" is 511,
        // written as the UTF-8 of U+01FF.
        for (int digits = 1; digits < 3 && !atEnd() && peek() >= '0' && peek() <= '7'; ++digits) {
          code = code << 3 | static_cast<char32_t>(text_[at_++] - '0');
        }
        appendUTF8(raw, code);
        continue;
      }
      // Letters outside this table, and '\\', '"' and '\'', stand for themselves, so "\q" is 'q'.
      static constexpr std::pair<char, char> kEscapes[] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'},
                                                           {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
                                                           {'v', '\v'}};
      char resolved = c;
      for (const auto& [letter, character] : kEscapes) {
        if (c == letter) resolved = character;
      }
      raw.push_back(resolved);
    }
    flushHigh();
    return raw;
  }
};

}  // namespace

std::optional<PropertyList> readOpenStepPropertyList(std::string_view bytes, std::string& why) {
  OpenStepReader reader(bytes);
  return reader.outcome(reader.document(), why);
}

}  // namespace platform
