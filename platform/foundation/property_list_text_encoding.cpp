#include "platform/foundation/property_list_text_encoding.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>

#include "platform/foundation/unicode_text.h"

namespace platform {
namespace {

// How a text is encoded: the name iconv knows it by (none for UTF-8, read as it is) and the size
// of its code unit, which an ill-formed sequence is skipped by.
struct Encoding {
  const char* iconvName = nullptr;
  std::size_t unit = 1;
};

constexpr Encoding kUTF8{};
constexpr Encoding kUTF16BE{"UTF-16BE", 2};
constexpr Encoding kUTF16LE{"UTF-16LE", 2};
constexpr Encoding kUTF32BE{"UTF-32BE", 4};
constexpr Encoding kUTF32LE{"UTF-32LE", 4};

// The encoding names an XML declaration may give, by their key (upper case, without '-' and
// '_'). Only these reach iconv: a name from the file never chooses a converter by itself.
struct Named {
  std::string_view key;
  Encoding encoding;
};
constexpr Named kDeclarable[] = {
    {"UTF8", kUTF8},
    {"UTF16", {"UTF-16", 2}},
    {"UTF16BE", kUTF16BE},
    {"UTF16LE", kUTF16LE},
    {"UTF32", {"UTF-32", 4}},
    {"UTF32BE", kUTF32BE},
    {"UTF32LE", kUTF32LE},
    {"USASCII", {"ASCII"}},
    {"ASCII", {"ASCII"}},
    {"ANSIX3.41968", {"ASCII"}},
    {"ISO646US", {"ASCII"}},
    {"CSASCII", {"ASCII"}},
    {"ISO88591", {"ISO-8859-1"}},
    {"ISO88591:1987", {"ISO-8859-1"}},
    {"LATIN1", {"ISO-8859-1"}},
    {"L1", {"ISO-8859-1"}},
    {"ISOIR100", {"ISO-8859-1"}},
    {"IBM819", {"ISO-8859-1"}},
    {"CP819", {"ISO-8859-1"}},
    {"CSISOLATIN1", {"ISO-8859-1"}},
    {"ISO88592", {"ISO-8859-2"}},
    {"ISO88593", {"ISO-8859-3"}},
    {"ISO88594", {"ISO-8859-4"}},
    {"ISO88595", {"ISO-8859-5"}},
    {"ISO88596", {"ISO-8859-6"}},
    {"ISO88597", {"ISO-8859-7"}},
    {"ISO88598", {"ISO-8859-8"}},
    {"ISO88599", {"ISO-8859-9"}},
    {"ISO885910", {"ISO-8859-10"}},
    {"ISO885911", {"ISO-8859-11"}},
    {"ISO885913", {"ISO-8859-13"}},
    {"ISO885914", {"ISO-8859-14"}},
    {"ISO885915", {"ISO-8859-15"}},
    {"ISO885916", {"ISO-8859-16"}},
    {"WINDOWS1250", {"CP1250"}},
    {"WINDOWS1251", {"CP1251"}},
    {"WINDOWS1252", {"CP1252"}},
    {"WINDOWS1253", {"CP1253"}},
    {"WINDOWS1254", {"CP1254"}},
    {"WINDOWS1255", {"CP1255"}},
    {"WINDOWS1256", {"CP1256"}},
    {"WINDOWS1257", {"CP1257"}},
    {"WINDOWS1258", {"CP1258"}},
    {"CP1250", {"CP1250"}},
    {"CP1251", {"CP1251"}},
    {"CP1252", {"CP1252"}},
    {"CP1253", {"CP1253"}},
    {"CP1254", {"CP1254"}},
    {"CP1255", {"CP1255"}},
    {"CP1256", {"CP1256"}},
    {"CP1257", {"CP1257"}},
    {"CP1258", {"CP1258"}},
    {"MACINTOSH", {"MACINTOSH"}},
    {"MAC", {"MACINTOSH"}},
    {"CSMACINTOSH", {"MACINTOSH"}},
    {"MACROMAN", {"MACINTOSH"}},
    {"XMACROMAN", {"MACINTOSH"}},
    {"SHIFTJIS", {"SHIFT_JIS"}},
    {"SJIS", {"SHIFT_JIS"}},
    {"MSKANJI", {"SHIFT_JIS"}},
    {"CSSHIFTJIS", {"SHIFT_JIS"}},
    {"EUCJP", {"EUC-JP"}},
    {"ISO2022JP", {"ISO-2022-JP"}},
    {"GB2312", {"EUC-CN"}},
    {"EUCCN", {"EUC-CN"}},
    {"GBK", {"GBK"}},
    {"GB18030", {"GB18030"}},
    {"BIG5", {"BIG5"}},
    {"EUCKR", {"EUC-KR"}},
    {"KOI8R", {"KOI8-R"}},
    {"KOI8U", {"KOI8-U"}},
};

// The encoding pseudo-attribute of an XML declaration at the start of `text`, if there is one.
std::optional<std::string_view> declaredEncoding(std::string_view text) {
  if (!text.starts_with("<?xml") || text.size() < 6 || !isXMLSpace(text[5])) return std::nullopt;
  const auto end = text.find("?>");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view declaration = text.substr(5, end - 5);
  std::size_t k = 0;
  const auto skipSpace = [&] {
    while (k < declaration.size() && isXMLSpace(declaration[k])) ++k;
  };
  while (true) {
    skipSpace();
    const std::size_t nameStart = k;
    while (k < declaration.size() && !isXMLSpace(declaration[k]) && declaration[k] != '=') ++k;
    const std::string_view name = declaration.substr(nameStart, k - nameStart);
    skipSpace();
    if (name.empty() || k >= declaration.size() || declaration[k] != '=') return std::nullopt;
    ++k;
    skipSpace();
    if (k >= declaration.size() || (declaration[k] != '"' && declaration[k] != '\'')) {
      return std::nullopt;
    }
    const auto close = declaration.find(declaration[k], k + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (name == "encoding") return declaration.substr(k + 1, close - k - 1);
    k = close + 1;
  }
}

std::optional<Encoding> encodingNamed(std::string_view name) {
  std::string key;
  for (const char c : name) {
    if (c == '-' || c == '_') continue;
    key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  for (const Named& entry : kDeclarable) {
    if (entry.key == key) return entry.encoding;
  }
  return std::nullopt;
}

// The encoding the bytes tell without a declaration, and how many bytes of mark it starts with;
// nothing for 8-bit text.
std::optional<Encoding> encodingByForm(std::string_view bytes, std::size_t& markLength) {
  struct Mark {
    std::string_view bytes;
    Encoding encoding;
  };
  static constexpr Mark kMarks[] = {
      {{"\xEF\xBB\xBF", 3}, kUTF8},       {{"\x00\x00\xFE\xFF", 4}, kUTF32BE},
      {{"\xFF\xFE\x00\x00", 4}, kUTF32LE}, {{"\xFE\xFF", 2}, kUTF16BE},
      {{"\xFF\xFE", 2}, kUTF16LE},
  };
  for (const Mark& mark : kMarks) {
    if (bytes.starts_with(mark.bytes)) {
      markLength = mark.bytes.size();
      return mark.encoding;
    }
  }
  markLength = 0;
  // The first character: a nonzero byte and, in its code unit, zero bytes around it.
  const auto zero = [&](std::size_t k) { return bytes[k] == '\0'; };
  if (bytes.size() >= 4 && zero(0) && zero(1) && zero(2) && !zero(3)) return kUTF32BE;
  if (bytes.size() >= 4 && !zero(0) && zero(1) && zero(2) && zero(3)) return kUTF32LE;
  if (bytes.size() >= 2 && zero(0) && !zero(1)) return kUTF16BE;
  if (bytes.size() >= 2 && !zero(0) && zero(1)) return kUTF16LE;
  return std::nullopt;
}

struct IconvCloser {
  void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
};

std::optional<std::string> toUTF8(std::string_view bytes, const Encoding& encoding) {
  iconv_t raw = ::iconv_open("UTF-8", encoding.iconvName);
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const std::unique_ptr<void, IconvCloser> converter(raw);

  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  std::size_t written = 0;
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; it only reads
  std::size_t inLeft = bytes.size();
  while (true) {
    char* to = out.data() + written;
    std::size_t toLeft = out.size() - written;
    // A null input at the end writes what a stateful encoding still holds back.
    const std::size_t rc = inLeft == 0 ? ::iconv(raw, nullptr, nullptr, &to, &toLeft)
                                       : ::iconv(raw, &in, &inLeft, &to, &toLeft);
    written = static_cast<std::size_t>(to - out.data());
    if (rc != static_cast<std::size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2 + 16);
      continue;
    }
    // A sequence the encoding does not define (EILSEQ), or cut off at the end (EINVAL).
    out.resize(written);
    appendUTF8(out, kReplacementCharacter);
    written = out.size();
    const std::size_t skip = std::min(inLeft, encoding.unit);
    in += skip;
    inLeft -= skip;
    if (errno == EINVAL) inLeft = 0;
  }
  out.resize(written);
  return out;
}

}  // namespace

std::optional<PropertyListText> decodePropertyListText(std::string_view bytes, std::string& why) {
  std::size_t markLength = 0;
  std::optional<Encoding> encoding = encodingByForm(bytes, markLength);
  const std::string_view text = bytes.substr(markLength);
  if (!encoding) {
    encoding = kUTF8;
    if (const auto name = declaredEncoding(text)) {
      encoding = encodingNamed(*name);
      if (!encoding) {
        why = "unknown encoding";
        return std::nullopt;
      }
      if (encoding->unit != 1) {
        why = "the declared encoding does not match the bytes";
        return std::nullopt;
      }
    }
  }
  if (encoding->iconvName == nullptr) {
    if (isWellFormedUTF8(text)) return PropertyListText::viewOf(text);
    return PropertyListText::converted(decodeUTF8Replacing(text));
  }
  std::optional<std::string> converted = toUTF8(text, *encoding);
  if (!converted) {
    why = "unknown encoding";
    return std::nullopt;
  }
  return PropertyListText::converted(std::move(*converted));
}

}  // namespace platform
