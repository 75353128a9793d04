/*
 * Checks that property list bytes in many encodings reach the reader as the right UTF-8, and that
 * encodings it cannot read are refused. Inputs are built two ways: `encoded` writes a UTF-32 text
 * as UTF-16 or UTF-32 bytes, and `agent` wraps raw 8-bit label bytes in markup after an XML
 * declaration. Each readable case goes through the whole reader and compares the Label string.
 * Each refused case is checked both through the reader's error code and directly through
 * `decodePropertyListText`.
 */
#include "platform/foundation/property_list_text_encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/property_list.h"
#include "platform/foundation/testing/bytes.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::bytesOf;

// `text` in UTF-16 (`unit` 2) or UTF-32 (`unit` 4), in either byte order, with or without a
// byte-order mark. Code points above U+FFFF become surrogate pairs in UTF-16; a surrogate in
// `text` is written as it is.
Bytes encoded(std::u32string_view text, int unit, bool bigEndian, bool mark) {
  std::vector<std::uint32_t> units;
  // The mark is a code unit like any other, so the loop below writes it in the chosen byte order:
  // FF FE for UTF-16LE, 00 00 FE FF for UTF-32BE.
  if (mark) units.push_back(0xFEFF);
  for (const char32_t c : text) {
    // U+1F600 less 0x10000 is 0xF600; its top ten bits 0x3D give D83D and its low ten bits 0x200
    // give DE00.
    if (unit == 2 && c > 0xFFFF) {
      units.push_back(0xD800 + ((c - 0x10000) >> 10));
      units.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      // In UTF-32, and for a surrogate in UTF-16, the value is written unchanged, so a lone 0xD800
      // reaches the decoder ill-formed.
      units.push_back(c);
    }
  }
  Bytes out;
  for (const std::uint32_t u : units) {
    for (int k = 0; k < unit; ++k) {
      // Big-endian writes the most significant byte first: '<' (0x3C) becomes 00 3C in UTF-16BE
      // and 3C 00 in UTF-16LE.
      const int shift = 8 * (bigEndian ? unit - 1 - k : k);
      out.push_back(static_cast<std::uint8_t>(u >> shift));
    }
  }
  return out;
}

// A launch agent whose label is `label`, given as bytes of the encoding its declaration names.
Bytes agent(std::string_view declaration, std::string_view label) {
  // The label is spliced in byte for byte, so only it depends on the declared encoding; the
  // surrounding markup is ASCII.
  return bytesOf(std::string(declaration) +
                 "\n<plist version=\"1.0\"><dict><key>Label</key><string>" + std::string(label) +
                 "</string></dict></plist>\n");
}
Bytes declaredAgent(std::string_view encoding, std::string_view label) {
  return agent("<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?>", label);
}

// The declaration says UTF-16 even when this text is written as UTF-32; a mark or the zero bytes
// of the first character decide first, so the declaration is never read for these inputs.
constexpr std::u32string_view kWideAgent =
    U"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist version=\"1.0\"><dict>"
    U"<key>Label</key><string>ren\u00e9e \U0001F600</string></dict></plist>\n";
// The expected label in UTF-8: é takes two bytes and the emoji four.
const char* const kWideLabel = "ren\u00e9e \U0001F600";

// Names are matched after dropping case, '-' and '_', so "x-mac-roman" is found as XMACROMAN and
// "Latin-9" as LATIN9. The Shift_JIS and Mac Roman cases check the characters put back after
// iconv.
TEST(PropertyListTextEncodingTest, ReadsTextInTheEncodingsThePlatformReads) {
  const struct {
    const char* what;
    Bytes bytes;
    std::string label;
  } cases[] = {
      {"UTF-16LE with a byte-order mark", encoded(kWideAgent, 2, false, true), kWideLabel},
      {"UTF-16BE with a byte-order mark", encoded(kWideAgent, 2, true, true), kWideLabel},
      {"UTF-16LE told by its first character", encoded(kWideAgent, 2, false, false), kWideLabel},
      {"UTF-16BE told by its first character", encoded(kWideAgent, 2, true, false), kWideLabel},
      {"UTF-32LE with a byte-order mark", encoded(kWideAgent, 4, false, true), kWideLabel},
      {"UTF-32BE told by its first character", encoded(kWideAgent, 4, true, false), kWideLabel},
      {"a bare dictionary in UTF-16LE without a mark",
       encoded(U"<dict><key>Label</key><string>ren\u00e9e \U0001F600</string></dict>", 2, false,
               false),
       kWideLabel},
      {"OpenStep text in UTF-16BE with a mark",
       encoded(U"{ Label = \"ren\u00e9e \U0001F600\"; }", 2, true, true), kWideLabel},
      {"a lone surrogate in UTF-16",
       encoded(U"<dict><key>Label</key><string>a\xD800"
               U"b</string></dict>",
               2, false, true),
       "a\uFFFDb"},
      {"ISO-8859-1", declaredAgent("ISO-8859-1", "/Users/ren\xE9" "e"), "/Users/ren\u00e9e"},
      {"Latin-1 by an alias in another case, among other attributes",
       agent("<?xml version='1.0' standalone=\"yes\" encoding = 'latin1' ?>", "ren\xE9" "e"),
       "ren\u00e9e"},
      {"US-ASCII, which has no byte above 127", declaredAgent("US-ASCII", "ren\xE9" "e"),
       "ren\uFFFDe"},
      {"windows-1252, with a byte it leaves undefined",
       declaredAgent("windows-1252", "\x80 \x93x\x94 \x81"), "\u20AC \u201Cx\u201D \uFFFD"},
      {"Mac Roman", declaredAgent("macintosh", "ren\x8E" "e"), "ren\u00e9e"},
      {"Mac Roman by another name", declaredAgent("x-mac-roman", "\xA5"), "\u2022"},
      {"Mac Roman's increment sign and Apple logo", declaredAgent("macintosh", "\xC6\xF0"),
       "\u2206\uF8FF"},
      {"Shift_JIS", declaredAgent("Shift_JIS", "\x93\xFA\x96\x7B"), "\u65E5\u672C"},
      {"Shift_JIS keeps bytes below 0x80 ASCII, also after a double-byte character",
       declaredAgent("Shift_JIS", "C:\\Users\\a\\run~1 \x93\xFA~\\"),
       "C:\\Users\\a\\run~1 \u65E5~\\"},
      {"latin2", declaredAgent("latin2", "\xA3\xF3" "d\xBC"), "\u0141\u00F3d\u017A"},
      {"l2", declaredAgent("l2", "\xA3"), "\u0141"},
      {"csISOLatin2", declaredAgent("csISOLatin2", "\xA3"), "\u0141"},
      {"latin3", declaredAgent("latin3", "\xA1"), "\u0126"},
      {"latin4", declaredAgent("latin4", "\xA2"), "\u0138"},
      {"latin5", declaredAgent("latin5", "\xD0"), "\u011E"},
      {"latin6", declaredAgent("latin6", "\xA1"), "\u0104"},
      {"Latin-9", declaredAgent("Latin-9", "\xA4"), "\u20AC"},
      {"cyrillic", declaredAgent("cyrillic", "\xB0"), "\u0410"},
      {"greek", declaredAgent("greek", "\xC1"), "\u0391"},
      {"CP936, GBK's name", declaredAgent("CP936", "\xC4\xE3"), "\u4F60"},
      {"KS_C_5601-1987, EUC-KR as declared in practice",
       declaredAgent("KS_C_5601-1987", "\xC7\xD1"), "\uD55C"},
      {"us", declaredAgent("us", "a~"), "a~"},
      {"IBM367", declaredAgent("IBM367", "ren\xE9" "e"), "ren\uFFFDe"},
      {"UTF-8 declared", declaredAgent("utf-8", "ren\xC3\xA9" "e"), "ren\u00e9e"},
      {"no declaration: UTF-8", agent("<?xml version=\"1.0\"?>", "ren\xC3\xA9" "e"),
       "ren\u00e9e"},
      {"a UTF-8 byte-order mark outweighs a declaration",
       agent("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "ren\xC3\xA9" "e"),
       "ren\u00e9e"},
  };
  // ASSERT failures return from the whole test, so a case that fails to parse also skips the cases
  // after it; SCOPED_TRACE names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NSError error;
    const auto value = NSPropertyListSerialization::propertyListWithData(c.bytes, &error);
    ASSERT_TRUE(value.has_value()) << error.localizedDescription;
    const PropertyList* label = value->objectForKey("Label");
    ASSERT_NE(label, nullptr);
    ASSERT_NE(label->stringValue(), nullptr);
    EXPECT_EQ(*label->stringValue(), c.label);
  }
}

// Each case must fail before any markup is read. "ISO-8859-1//TRANSLIT" becomes the key
// ISO88591//TRANSLIT, which no entry holds. The UTF-16 case names a known encoding whose code unit
// is not 1 byte, in a text without zero bytes.
TEST(PropertyListTextEncodingTest, RefusesAnEncodingItCannotRead) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"an unknown name", declaredAgent("x-klingon", "a")},
      {"an empty name", declaredAgent("", "a")},
      {"a converter option after the name", declaredAgent("ISO-8859-1//TRANSLIT", "a")},
      {"a name glibc knows for an encoding that is not read (Korean UHC)",
       declaredAgent("CP949", "a")},
      {"GB, glibc's name of the Chinese ISO 646, not of GB2312", declaredAgent("GB", "a")},
      {"Shift_JIS as Windows extends it", declaredAgent("windows-31j", "a")},
      {"a 16-bit encoding declared for 8-bit bytes", declaredAgent("UTF-16", "a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NSError error;
    EXPECT_FALSE(NSPropertyListSerialization::propertyListWithData(c.bytes, &error).has_value());
    // The reader reports a refused encoding as a corrupt list.
    EXPECT_EQ(error.code, NSPropertyListReadCorruptError);
    // The same bytes go to the decoder directly, to see that it gives nothing and a reason of its
    // own, not only the reader's error.
    const std::string_view bytes(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    std::string why;
    EXPECT_FALSE(decodePropertyListText(bytes, why).has_value());
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
}  // namespace platform
