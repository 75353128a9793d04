// Line cutting, trimming and number reading shared by the tool-output parsers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/decimal_text.h"
#include "inventory/output_lines.h"
#include "inventory/trimmed_non_empty.h"

namespace velk::inventory {
namespace {

using Lines = std::vector<std::string_view>;

// Each case pairs one input with its expected lines, empty ones dropped; LF followed by CR is two
// breaks but still gives no empty line between them.
TEST(OutputLinesTest, CutsAtEveryLineBreakAndDropsEmptyLines) {
  struct Case {
    const char* what;
    std::string output;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only breaks", "\n\r\n\r\x0B\x0C", {}},
      {"LF, no final break", "a\nb", {"a", "b"}},
      {"CRLF is one break", "a\r\nb\r\n", {"a", "b"}},
      {"LF CR is two breaks, no empty line", "a\n\rb", {"a", "b"}},
      {"VT, FF, lone CR", "a\x0B" "b\x0C" "c\rd", {"a", "b", "c", "d"}},
      {"NEL, LS, PS", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}},
      {"lookalikes are text: U+00A0, U+2027, U+202A",
       "a\xC2\xA0" "b\xE2\x80\xA7" "c\xE2\x80\xAA",
       {"a\xC2\xA0" "b\xE2\x80\xA7" "c\xE2\x80\xAA"}},
      {"tab and spaces are text", " \t ", {" \t "}},
      {"truncated LS at end stays text", "a\xE2\x80", {"a\xE2\x80"}},
  };
  // The case name goes into the failure message, so a failing entry can be told apart in the
  // table.
  for (const Case& c : cases) {
    EXPECT_EQ(outputLines(c.output), c.lines) << c.what;
  }
}

// Lengths 1 to 19 put the first break at every position inside an 8-byte word and across word
// edges; e.g. length 5 gives "aaaaa", the break, then 18 'b's and the break again.
TEST(OutputLinesTest, FindsBreaksAtEveryOffsetOfLongLines) {
  // Plain text is skipped a word at a time; a break must be found wherever it falls.
  for (const std::string brk : {"\n", "\r", "\r\n", "\x0B", "\x0C", "\xC2\x85", "\xE2\x80\xA8",
                                "\xE2\x80\xA9"}) {
    for (std::size_t length = 1; length < 20; ++length) {
      const std::string a(length, 'a');
      const std::string b(23 - length, 'b');
      // The input also ends with a break, so exactly two lines are expected and never an empty
      // third.
      EXPECT_EQ(outputLines(a + brk + b + brk), (Lines{a, b})) << length;
    }
  }
  // Lead bytes 0xC2 and 0xE2 and a tab stop the word skip but begin no break, so the scan must go
  // on after them and keep the whole string as one line.
  const std::string lookalikes = "0123456789\xC2\xA0" "0123456789\xE2\x80\xAA" "01234567\t9";
  EXPECT_EQ(outputLines(lookalikes), (Lines{lookalikes}));
}

// One vector is reused across calls, so each call must replace its contents rather than append.
TEST(SplitTest, SpacesMergeButTabsKeepEmptyColumns) {
  Lines fields;
  splitAtSpaces("  a   b\tc  d ", fields);
  EXPECT_EQ(fields, (Lines{"a", "b\tc", "d"}));
  splitAtSpaces("   ", fields);
  EXPECT_TRUE(fields.empty());
  // With a limit of 3, the scan stops before "d".
  splitAtSpaces(" a b  c d", fields, 3);
  EXPECT_EQ(fields, (Lines{"a", "b", "c"}));

  // Four tabs give five columns, with empty ones at both ends and between the adjacent tabs.
  splitAtTabs("\ta\t\tb\t", fields);
  EXPECT_EQ(fields, (Lines{"", "a", "", "b", ""}));
  splitAtTabs("a b", fields);
  EXPECT_EQ(fields, (Lines{"a b"}));
}

// Only tabs and space separators at the ends go; line breaks, zero-width space and ill-formed
// bytes count as text.
TEST(TrimmedNonEmptyTest, TrimsTabsAndSpaceSeparatorsOnly) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> trimmed;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"only blanks", " \t\xC2\xA0\xE3\x80\x80", std::nullopt},
      {"spaces and tabs", " \t Label \t", "Label"},
      {"NBSP, ideographic space, U+2009 at the ends",
       "\xC2\xA0\xE3\x80\x80" "a b\xE2\x80\x89", "a b"},
      {"inner blanks stay", "a \t b", "a \t b"},
      {"line breaks are not blanks", "\n/bin/x\r\n", "\n/bin/x\r\n"},
      {"zero-width space is not a blank", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
      {"ill-formed byte is text", " \xFF ", "\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimmedNonEmpty(c.text), c.trimmed) << c.what;
  }
}

// An optional single sign and any number of leading zeros are accepted, and minus only for zero;
// values above 4294967295, blanks, hex and non-ASCII digits are not.
TEST(DecimalTextTest, ReadsUnsigned32) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0u},          {"88", 88u},          {"+88", 88u},
      {"-0", 0u},         {"-000", 0u},         {"007", 7u},
      {"4294967295", 4294967295u},              {"00000000004294967295", 4294967295u},
      {"4294967296", std::nullopt},             {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},                     {"", std::nullopt},
      {"+", std::nullopt},                      {"-", std::nullopt},
      {"++1", std::nullopt},                    {" 1", std::nullopt},
      {"1 ", std::nullopt},                     {"0x1F", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readUnsigned32(c.text), c.value) << c.text;
  }
}

// Both ends of the 64-bit range read exactly, and one past either end gives nothing.
TEST(DecimalTextTest, ReadsSigned64) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"-3", -3},
      {"+12", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 2", std::nullopt},
      {"2a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readSigned64(c.text), c.value) << c.text;
  }
}

}  // namespace
}  // namespace velk::inventory
