/*
 * Tests for the text rules: each ill-formed maximal subpart becomes one U+FFFD, decodeNextScalar
 * advances offsets, composition makes decomposed and precomposed text equivalent, ordering uses
 * the scalar values of the composed forms, and the Zs test excludes other kinds of whitespace.
 * Most tests are tables of cases, and each failure names its case.
 */
#include "platform/foundation/unicode_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace {

// The UTF-8 encoding of U+FFFD, three bytes, so expected texts can be built by concatenation.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(DecodeUTF8ReplacingTest, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  // The counts of U+FFFD follow the valid second-byte ranges: E0 needs A0..BF, ED needs 80..9F and
  // F4 needs 80..8F. So E0 80 AF, ED A0 80 and F4 90 80 80 break at their second byte, and each
  // byte becomes its own replacement. F0 9F 98 is a valid prefix that 'A' cuts short, so it yields
  // just one.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii and well-formed multi-byte kept", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {"broken pair keeps the breaking byte", "\xC3\x28", kFFFD + "("},
      {"lone continuation bytes, one each", "\x80\xBF", kFFFD + kFFFD},
      {"C0/C1 overlong leads, one each", "\xC0\xAF", kFFFD + kFFFD},
      {"overlong three-byte form", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 and up are never leads", "\xF5\xFF", kFFFD + kFFFD},
      {"truncated four-byte prefix is one subpart", "\xF0\x9F\x98" "A", kFFFD + "A"},
      {"truncated at end of input", "ok\xE2\x82", "ok" + kFFFD},
      {"NUL is a scalar", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeUTF8Replacing(c.bytes), c.text) << c.what;
  }
  // The byte-span overload must agree with the string_view one on the same bytes.
  const std::vector<std::uint8_t> data = {0xC3, 0x28};
  EXPECT_EQ(decodeUTF8Replacing(data), kFFFD + "(");
}

TEST(DecodeNextScalarTest, ReadsScalarValuesAndAdvances) {
  // Offsets run 0 to 1 to 3 to 7; the trailing E2 82 is a valid prefix cut off by the end, so one
  // U+FFFD consumes both bytes and offset reaches 9, the size.
  const std::string text = "A\xC3\xA9\xF0\x9F\x98\x80\xE2\x82";
  std::size_t offset = 0;
  EXPECT_EQ(decodeNextScalar(text, offset), U'A');
  EXPECT_EQ(decodeNextScalar(text, offset), U'\u00E9');
  EXPECT_EQ(decodeNextScalar(text, offset), U'\U0001F600');
  EXPECT_EQ(offset, 7u);
  EXPECT_EQ(decodeNextScalar(text, offset), kReplacementCharacter);
  EXPECT_EQ(offset, text.size());
}

// Each "e" followed by U+0301 (CC 81) composes to U+00E9 (C3 A9), so the two paths differ in bytes
// but not in canonical form.
TEST(CanonicalCompositionTest, PrecomposedAndDecomposedPathsAreEquivalent) {
  const std::string precomposed = "/Applications/Caf\xC3\xA9.app/Contents/MacOS/Caf\xC3\xA9";
  const std::string decomposed = "/Applications/Cafe\xCC\x81.app/Contents/MacOS/Cafe\xCC\x81";
  EXPECT_EQ(precomposedStringWithCanonicalMapping(decomposed), precomposed);
  EXPECT_TRUE(isCanonicallyEquivalent(precomposed, decomposed));
  // Dropping the accent changes the text, so it is not merely another form of it.
  EXPECT_FALSE(isCanonicallyEquivalent(precomposed, "/Applications/Cafe.app/Contents/MacOS/Cafe"));
  // Compatibility forms are not folded: the ligature stays distinct from "fi".
  EXPECT_FALSE(isCanonicallyEquivalent("\xEF\xAC\x81", "fi"));
  // Ill-formed input is composed after replacement instead of being refused.
  EXPECT_EQ(precomposedStringWithCanonicalMapping("e\xCC\x81\xFF"), "\xC3\xA9" + kFFFD);
}

TEST(CompareByUnicodeScalarsTest, OrdersComposedFormsByScalarValue) {
  struct Case {
    const char* what;
    std::string a;
    std::string b;
    std::strong_ordering order;
  };
  // "Z" is U+005A and "a" is U+0061, so uppercase sorts first. U+00E9 is above U+007A, but a
  // signed first byte C3 would have sorted it first.
  const std::vector<Case> cases = {
      {"equal", "abc", "abc", std::strong_ordering::equal},
      {"prefix first", "ab", "abc", std::strong_ordering::less},
      {"uppercase before lowercase", "Z", "a", std::strong_ordering::less},
      {"high scalars after ASCII (not signed bytes)", "\xC3\xA9", "z",
       std::strong_ordering::greater},
      {"U+FF61 before U+1F600", "\xEF\xBD\xA1", "\xF0\x9F\x98\x80", std::strong_ordering::less},
      {"canonically equivalent compare equal", "e\xCC\x81", "\xC3\xA9",
       std::strong_ordering::equal},
      // Decomposed e + U+0301 composes to U+00E9, which orders after "f".
      {"composed form decides", "e\xCC\x81", "f", std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    // strong_ordering values support only equality tests against each other, so the check uses ==
    // rather than <.
    EXPECT_TRUE(compareByUnicodeScalars(c.a, c.b) == c.order) << c.what;
  }
}

TEST(IsSpaceSeparatorTest, MatchesCategoryZsOnly) {
  // Includes both ends of the U+2000..U+200A run, plus the no-break spaces U+00A0 and U+202F.
  for (const char32_t zs : {U' ', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u202F',
                            U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(isSpaceSeparator(zs)) << static_cast<std::uint32_t>(zs);
  }
  // Tabs, line breaks and zero-width characters are not space separators.
  for (const char32_t other : {U'\t', U'\n', U'\r', U'\u0085', U'\u2028', U'\u2029', U'\u200B',
                               U'\uFEFF', U'a', char32_t{0x110000}}) {
    EXPECT_FALSE(isSpaceSeparator(other)) << static_cast<std::uint32_t>(other);
  }
}

}  // namespace
}  // namespace platform
