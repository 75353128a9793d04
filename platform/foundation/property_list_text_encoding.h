#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The white space of XML: space, tab, line feed and carriage return.
inline bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of a property list in the XML or OpenStep format, as well-formed UTF-8: a view of the
// bytes read when they were that already, else the converted text it owns.
class PropertyListText {
 public:
  static PropertyListText viewOf(std::string_view utf8) { return PropertyListText(utf8, {}); }
  static PropertyListText converted(std::string utf8) {
    return PropertyListText({}, std::move(utf8));
  }

  std::string_view text() const { return converted_ ? std::string_view(*converted_) : view_; }

 private:
  PropertyListText(std::string_view view, std::optional<std::string> converted)
      : view_(view), converted_(std::move(converted)) {}

  std::string_view view_;
  std::optional<std::string> converted_;
};

// Tells how the text of a property list is encoded, as the XML specification's autodetection
// does, and gives it as UTF-8 without a byte-order mark:
// - a byte-order mark of UTF-8, UTF-16 or UTF-32 (either byte order) names the encoding;
// - without one, a first character whose code unit holds zero bytes tells UTF-32 or UTF-16 and
//   its byte order (such as "3C 00 3F 00", "<?" in UTF-16LE);
// - otherwise the text is 8-bit: UTF-8, unless it starts with an XML declaration
//   (<?xml version="1.0" encoding="...">) naming another encoding. The encodings read are UTF-8,
//   US-ASCII, ISO-8859-1 to -11 and -13 to -16, windows-1250 to -1258, Mac Roman (macintosh),
//   Shift_JIS, EUC-JP, ISO-2022-JP, GB2312, GBK, GB18030, Big5, EUC-KR, KOI8-R and KOI8-U, by
//   every name glibc's iconv knows them by (such as latin2, l2, cyrillic, CP936, IBM367), compared
//   without regard to case, '-' or '_'. Any other name, or a 16- or 32-bit one in a text whose
//   bytes are 8-bit, is refused: nothing, with `why` set.
// Glibc's iconv converts; a byte sequence the encoding does not define, and an ill-formed one in
// UTF-8, becomes U+FFFD, before any markup is read (as an XML reader decodes a document). Where
// glibc's table differs from the platform's converters, the platform's characters are given:
// Shift_JIS keeps bytes below 0x80 ASCII (backslash and tilde, not yen sign and overline), and
// Mac Roman 0xC6 and 0xF0 are U+2206 and U+F8FF. The converted text is at most three times as
// long as the bytes.
std::optional<PropertyListText> decodePropertyListText(std::string_view bytes, std::string& why);

}  // namespace platform
