#include "platform/foundation/property_list_text_encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <string_view>

#include "platform/foundation/unicode_text.h"

namespace platform {
namespace {

// A character that glibc's table for an encoding gives other than the platform's converters do:
// `from` in the converted text becomes `to` (both UTF-8).
struct Substitution {
  std::string_view from;
  std::string_view to;
};

// How a text is encoded: the name iconv knows it by (none for UTF-8, read as it is), the size of
// its code unit, which an ill-formed sequence is skipped by, and what to put right after iconv.
struct Encoding {
  const char* iconvName = nullptr;
  std::size_t unit = 1;
  std::span<const Substitution> substitutions = {};
};

// glibc reads 0x5C and 0x7E of Shift_JIS as the yen sign and the overline of JIS X 0201 (and
// nothing else as those), where the platform keeps bytes below 0x80 ASCII, as a path needs.
constexpr Substitution kShiftJISASCII[] = {{"\u00A5", "\\"}, {"\u203E", "~"}};
// Mac Roman 0xC6 and 0xF0: the platform's increment sign and Apple logo (a private-use
// character), where glibc has the Greek capital delta and a private-use character of its own.
constexpr Substitution kMacRomanApple[] = {{"\u0394", "\u2206"}, {"\uE01E", "\uF8FF"}};

constexpr Encoding kUTF8{};
constexpr Encoding kUTF16{"UTF-16", 2};
constexpr Encoding kUTF16BE{"UTF-16BE", 2};
constexpr Encoding kUTF16LE{"UTF-16LE", 2};
constexpr Encoding kUTF32{"UTF-32", 4};
constexpr Encoding kUTF32BE{"UTF-32BE", 4};
constexpr Encoding kUTF32LE{"UTF-32LE", 4};
constexpr Encoding kASCII{"ASCII"};
constexpr Encoding kMacRoman{"MACINTOSH", 1, kMacRomanApple};
constexpr Encoding kShiftJIS{"SHIFT_JIS", 1, kShiftJISASCII};

// The encodings an XML declaration may name, each with its names as keys (upper case, without
// '-' and '_', separated by a space): the names and aliases glibc's iconv knows it by (its
// gconv-modules and built-in aliases), and a few more in common use (MacRoman, KS_C_5601-1987
// for EUC-KR). Only these reach iconv, by the name given here: a name from the file never
// chooses a converter by itself.
struct Declarable {
  Encoding encoding;
  std::string_view keys;
};
constexpr Declarable kDeclarable[] = {
    {kUTF8, "UTF8 ISO10646/UTF8 ISOIR193 OSF05010001 ISO10646/UTF8/"},
    {kUTF16, "UTF16"},
    {kUTF16BE, "UTF16BE"},
    {kUTF16LE, "UTF16LE"},
    {kUTF32, "UTF32"},
    {kUTF32BE, "UTF32BE"},
    {kUTF32LE, "UTF32LE"},
    {kASCII, "ASCII ANSIX3.4 ANSIX3.41968 ANSIX3.41986 CP367 CSASCII IBM367 ISOIR6 ISO646US "
     "ISO646.IRV:1991 OSF00010020 US USASCII"},
    {{"ISO-8859-1"}, "ISO88591 88591 CP819 CSISOLATIN1 IBM819 ISOIR100 ISO88591:1987 L1 LATIN1 "
     "OSF00010001"},
    {{"ISO-8859-2"}, "ISO88592 88592 CP912 CSISOLATIN2 IBM912 ISOIR101 ISO88592:1987 L2 LATIN2 "
     "OSF00010002"},
    {{"ISO-8859-3"}, "ISO88593 88593 CSISOLATIN3 ISOIR109 ISO88593:1988 L3 LATIN3 OSF00010003"},
    {{"ISO-8859-4"}, "ISO88594 88594 CSISOLATIN4 ISOIR110 ISO88594:1988 L4 LATIN4 OSF00010004"},
    {{"ISO-8859-5"}, "ISO88595 88595 CP915 CSISOLATINCYRILLIC CYRILLIC IBM915 ISOIR144 "
     "ISO88595:1988 OSF00010005"},
    {{"ISO-8859-6"}, "ISO88596 88596 ARABIC ASMO708 CP1089 CSISOLATINARABIC ECMA114 IBM1089 "
     "ISOIR127 ISO88596:1987 OSF00010006"},
    {{"ISO-8859-7"}, "ISO88597 88597 CP813 CSISOLATINGREEK ECMA118 ELOT928 GREEK GREEK8 IBM813 "
     "ISOIR126 ISO88597:1987 ISO88597:2003 OSF00010007"},
    {{"ISO-8859-8"}, "ISO88598 88598 CP916 CSISOLATINHEBREW HEBREW IBM916 ISOIR138 ISO88598:1988 "
     "OSF00010008"},
    {{"ISO-8859-9"}, "ISO88599 88599 CP920 CSISOLATIN5 ECMA128 IBM920 ISOIR148 ISO88599:1989 L5 "
     "LATIN5 OSF00010009 TS5881"},
    {{"ISO-8859-10"}, "ISO885910 CSISOLATIN6 ISOIR157 ISO885910:1992 L6 LATIN6 OSF0001000A"},
    {{"ISO-8859-11"}, "ISO885911"},
    {{"ISO-8859-13"}, "ISO885913 BALTIC ISOIR179 L7 LATIN7"},
    {{"ISO-8859-14"}, "ISO885914 ISOCELTIC ISOIR199 ISO885914:1998 L8 LATIN8"},
    {{"ISO-8859-15"}, "ISO885915 ISOIR203 ISO885915:1998 LATIN9"},
    {{"ISO-8859-16"}, "ISO885916 ISOIR226 ISO885916:2001 L10 LATIN10"},
    {{"CP1250"}, "CP1250 MSEE WINDOWS1250"},
    {{"CP1251"}, "CP1251 MSCYRL WINDOWS1251"},
    {{"CP1252"}, "CP1252 MSANSI WINDOWS1252"},
    {{"CP1253"}, "CP1253 MSGREEK WINDOWS1253"},
    {{"CP1254"}, "CP1254 MSTURK WINDOWS1254"},
    {{"CP1255"}, "CP1255 MSHEBR WINDOWS1255"},
    {{"CP1256"}, "CP1256 MSARAB WINDOWS1256"},
    {{"CP1257"}, "CP1257 WINBALTRIM WINDOWS1257"},
    {{"CP1258"}, "CP1258 WINDOWS1258"},
    {kMacRoman, "MACINTOSH CSMACINTOSH MAC MACROMAN XMACROMAN"},
    {kShiftJIS, "SJIS CSSHIFTJIS MSKANJI SHIFTJIS"},
    {{"EUC-JP"}, "EUCJP CSEUCPKDFMTJAPANESE OSF00030010 UJIS"},
    {{"ISO-2022-JP"}, "ISO2022JP CSISO2022JP"},
    {{"EUC-CN"}, "EUCCN CNGB CSGB2312 GB2312"},
    {{"GBK"}, "GBK CP936 GB13000 MS936 WINDOWS936"},
    {{"GB18030"}, "GB18030"},
    {{"BIG5"}, "BIG5 BIGFIVE CNBIG5 CP950"},
    {{"EUC-KR"}, "EUCKR CSEUCKR OSF0004000A KSC56011987"},
    {{"KOI8-R"}, "KOI8R CSKOI8R"},
    {{"KOI8-U"}, "KOI8U"},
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
  if (key.empty()) return std::nullopt;
  for (const Declarable& entry : kDeclarable) {
    for (std::string_view keys = entry.keys; !keys.empty();) {
      const std::size_t end = std::min(keys.find(' '), keys.size());
      if (keys.substr(0, end) == key) return entry.encoding;
      keys.remove_prefix(std::min(end + 1, keys.size()));
    }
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

// `text` with every `from` of `substitutions` replaced by its `to`; UTF-8 synchronises, so a
// match is always a whole character.
std::string substituted(std::string text, std::span<const Substitution> substitutions) {
  for (const Substitution& s : substitutions) {
    auto at = text.find(s.from);
    if (at == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (; at != std::string::npos; at = text.find(s.from, from)) {
      out.append(text, from, at - from).append(s.to);
      from = at + s.from.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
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
  return PropertyListText::converted(substituted(std::move(*converted), encoding->substitutions));
}

}  // namespace platform
