/*
 * Tests parseSystemExtensionList and classifyActivation against hand-built tool outputs and random
 * text. Helpers build rows in the tool's six-column tab-separated shape and join lines with a
 * chosen ending. Case tables pair each output with the rows expected, or with nothing when the
 * output must be unparsable. A seeded random test then checks that whatever parses keeps the
 * identifier and team rules.
 */
#include "inventory/system_extension_row.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "inventory/testing/output_text.h"
#include "platform/foundation/unicode_text.h"

namespace velk::inventory {

// gtest finds this PrintTo by argument-dependent lookup, so failed comparisons show rows as text;
// the activation prints as its enum number.
void PrintTo(const SystemExtensionRow& row, std::ostream* os) {
  *os << row.identifier << " team " << row.teamIdentifier.value_or("(none)") << " activation "
      << static_cast<int>(row.activation);
}

namespace {

using Activation = SystemExtensionActivation;
using Rows = std::vector<SystemExtensionRow>;

// Its first column is exactly "enabled", which is the only thing the parser uses to skip it.
const std::string kHeaderRow = "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]";

// The default flags supply two leading columns, so a row has six: two flags, team, bundle, a fixed
// name and state; passing "\t\t" keeps six columns with empty flags.
std::string row(const std::string& team, const std::string& bundle, const std::string& state,
                const std::string& flags = "*\t*\t") {
  return flags + team + "\t" + bundle + "\tExample\t" + state;
}

using testing::lines;

struct RowCase {
  const char* what;
  std::string output;
  std::optional<Rows> expected;  // nothing: unparsable
};

// The output text is printed along with the case name, so the failing input is visible.
void expectRowCases(const std::vector<RowCase>& cases) {
  for (const RowCase& c : cases) {
    EXPECT_EQ(parseSystemExtensionList(c.output), c.expected) << c.what << "\n" << c.output;
  }
}

TEST(ParseSystemExtensionListTest, ReadsRealisticOutputs) {
  const std::string output = lines({
      "3 extension(s)",
      "--- com.apple.system_extension.network_extension",
      kHeaderRow,
      row("ABCDE12345", "com.velk.app.filter (1.4.2/142)", "[activated enabled]"),
      row("ABCDE12345", "com.velk.app.filter (1.4.1/141)",
          "[terminated waiting to uninstall on reboot]", "\t\t"),
      "--- com.apple.system_extension.endpoint_security",
      kHeaderRow,
      row("-", "com.example.es (2.0/7)", "[activated waiting for user]"),
  });
  // The second state names neither enabled, disabled nor waiting for user, so it is other; a team
  // of "-" becomes absent.
  const Rows expected = {
      {"com.velk.app.filter", "ABCDE12345", Activation::enabled},
      {"com.velk.app.filter", "ABCDE12345", Activation::other},
      {"com.example.es", std::nullopt, Activation::waitingForUser},
  };
  // The CRLF variant leaves out the section lines, which are skipped anyway, so the same three
  // rows are expected.
  expectRowCases({
      {"LF", output, expected},
      {"CRLF", lines({"3 extension(s)", kHeaderRow,
                      row("ABCDE12345", "com.velk.app.filter (1.4.2/142)", "[activated enabled]"),
                      row("ABCDE12345", "com.velk.app.filter (1.4.1/141)",
                          "[terminated waiting to uninstall on reboot]", "\t\t"),
                      row("-", "com.example.es (2.0/7)", "[activated waiting for user]")},
                     "\r\n"),
       expected},
      {"only the count line for 0", "0 extension(s)\n", Rows{}},
  });
}

// Each case isolates one rule of the count line: the exact suffix with its space, a sign allowed
// but no blanks, only the first matching line read, and rows anywhere in the output counted.
TEST(ParseSystemExtensionListTest, CountLineRules) {
  const std::string one = row("T1", "com.a (1)", "[activated enabled]");
  const Rows oneRow = {{"com.a", "T1", Activation::enabled}};
  expectRowCases({
      {"empty output", "", std::nullopt},
      {"no count line", lines({kHeaderRow, one}), std::nullopt},
      {"suffix needs its space and case", lines({"1 Extension(s)", one}), std::nullopt},
      {"count says 3, table has 2", lines({"3 extension(s)", one, one}), std::nullopt},
      {"count says 1, table has 2", lines({"1 extension(s)", one, one}), std::nullopt},
      {"plus sign", lines({"+1 extension(s)", one}), oneRow},
      {"negative count never matches", lines({"-1 extension(s)"}), std::nullopt},
      {"blank before the number", lines({" 1 extension(s)", one}), std::nullopt},
      {"two spaces before the suffix", lines({"1  extension(s)", one}), std::nullopt},
      {"empty count text", lines({" extension(s)"}), std::nullopt},
      {"count too large for 64 bits", lines({"9223372036854775808 extension(s)"}), std::nullopt},
      {"only the first count line counts, even when it does not read",
       lines({"many extension(s)", "1 extension(s)", one}), std::nullopt},
      {"a later count line is not read", lines({"1 extension(s)", one, "5 extension(s)"}),
       oneRow},
      {"a row before the count line is counted", lines({one, "1 extension(s)"}), oneRow},
      {"a trailing blank after the suffix", lines({"1 extension(s) ", one}), std::nullopt},
  });
}

TEST(ParseSystemExtensionListTest, RowRules) {
  // Builds an output whose count always equals the number of rows given, so these cases can fail
  // only through a row's own content.
  const auto out = [](const std::vector<std::string>& rows) {
    std::vector<std::string> all = {std::to_string(rows.size()) + " extension(s)"};
    all.insert(all.end(), rows.begin(), rows.end());
    return lines(all);
  };
  // An empty identifier, from a column 4 that starts with " (" or is blank, fails the whole output
  // instead of skipping the row.
  expectRowCases({
      {"identifier without version", out({row("T", "com.a (1.0/1)", "[activated enabled]")}),
       Rows{{"com.a", "T", Activation::enabled}}},
      {"identifier without \" (\" used whole", out({row("T", "com.a(1)", "[x]")}),
       Rows{{"com.a(1)", "T", Activation::other}}},
      {"identifier trimmed", out({row("T", "\xC2\xA0\xE3\x80\x80" "com.a  (1)", "[x]")}),
       Rows{{"com.a", "T", Activation::other}}},
      {"identifier cut at the first \" (\"", out({row("T", "com.a (b) (1)", "[x]")}),
       Rows{{"com.a", "T", Activation::other}}},
      {"column 4 beginning with \" (\"", out({row("T", " (1.0/1)", "[x]")}), std::nullopt},
      {"blank column 4", out({row("T", " ", "[x]")}), std::nullopt},
      {"team \"-\" is absent", out({row("-", "com.a", "[x]")}),
       Rows{{"com.a", std::nullopt, Activation::other}}},
      {"empty team column is absent", out({row("", "com.a", "[x]")}),
       Rows{{"com.a", std::nullopt, Activation::other}}},
      {"team trimmed, then compared with \"-\"", out({row(" - ", "com.a", "[x]")}),
       Rows{{"com.a", std::nullopt, Activation::other}}},
      {"team \"--\" is a team", out({row("--", "com.a", "[x]")}),
       Rows{{"com.a", "--", Activation::other}}},
      {"state from the last of more than 6 columns",
       out({row("T", "com.a", "extra\t[activated enabled]")}),
       Rows{{"com.a", "T", Activation::enabled}}},
      {"empty last column", out({row("T", "com.a", "")}),
       Rows{{"com.a", "T", Activation::other}}},
  });
  // Skipped lines are not counted, so the count decides.
  expectRowCases({
      {"section, header, tabless and short lines skipped",
       lines({"1 extension(s)", "---\ta\tb\tc\td\te", kHeaderRow, "no tabs here",
              "*\t*\tT\tcom.short\t[activated enabled]",
              row("T", "com.a", "[activated enabled]")}),
       Rows{{"com.a", "T", Activation::enabled}}},
      {"a short row makes the count disagree",
       lines({"2 extension(s)", "*\t*\tT\tcom.short\t[activated enabled]",
              row("T", "com.a", "[activated enabled]")}),
       std::nullopt},
      {"\"Enabled\" is not the header row",
       lines({"1 extension(s)", "Enabled\tactive\tteamID\tbundleID (version)\tname\t[state]"}),
       Rows{{"bundleID", "teamID", Activation::other}}},
  });
}

// Rules are tried in order: "waiting for user" anywhere, then exactly "[activated enabled]", then
// an ending of " disabled]"; trimming removes tabs and space separators but not a line feed, and
// case and inner spacing must match.
TEST(ClassifyActivationTest, FirstMatchingRuleDecides) {
  struct Row {
    std::string state;
    Activation activation;
  };
  const std::vector<Row> rows = {
      {"[activated enabled]", Activation::enabled},
      {" [activated enabled]\t", Activation::enabled},
      {"[activated enabled]\xE2\x80\x83", Activation::enabled},
      {"[activated  enabled]", Activation::other},
      {"[Activated Enabled]", Activation::other},
      {"[activated enabled]\n", Activation::other},
      {"[terminated disabled]", Activation::disabled},
      {"[activated disabled] ", Activation::disabled},
      {"[disabled]", Activation::other},
      {"[activated waiting for user]", Activation::waitingForUser},
      {"[waiting for user disabled]", Activation::waitingForUser},
      {"[activated enabled] waiting for user", Activation::waitingForUser},
      {"[Waiting For User]", Activation::other},
      {"[terminated waiting to uninstall on reboot]", Activation::other},
      {"", Activation::other},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(classifyActivation(r.state), r.activation) << ::testing::PrintToString(r.state);
  }
}

// Random outputs mix parser tokens with stray decoded bytes; only the rules that every parsed row
// must keep are checked, never exact rows.
TEST(ParseSystemExtensionListTest, AnyTextGivesRowsOrUnparsable) {
  const std::vector<std::string> tokens = {
      "0 extension(s)", "1 extension(s)", " extension(s)", "---", "\t", "\t\t", "enabled",
      " (",             "com.a",          "-",             " ",   "\n", "\r\n", "[activated enabled]",
      "waiting for user", "\xC2\x85"};
  // A fixed seed makes every run produce the same 3000 outputs, so a failure can be reproduced.
  std::mt19937 random(17122026);
  int withRows = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string output;
    const int length = static_cast<int>(random() % 200);
    for (int i = 0; i < length; ++i) {
      // About one piece in eight is 1 to 4 random bytes passed through
      // platform::decodeUTF8Replacing instead of a token.
      if (random() % 8 == 0) {
        std::string raw(1 + random() % 4, '\0');
        for (char& c : raw) c = static_cast<char>(random());
        output += platform::decodeUTF8Replacing(raw);
      } else {
        output += tokens[random() % tokens.size()];
      }
    }
    const auto rows = parseSystemExtensionList(output);
    if (!rows) continue;
    if (!rows->empty()) ++withRows;
    for (const SystemExtensionRow& r : *rows) {
      EXPECT_FALSE(r.identifier.empty());
      EXPECT_NE(r.teamIdentifier, "-");
      EXPECT_NE(r.teamIdentifier, "");
    }
  }
  // Fails if no output ever parsed with rows, since the loop would then have checked nothing.
  EXPECT_GT(withRows, 0);
}

}  // namespace
}  // namespace velk::inventory
