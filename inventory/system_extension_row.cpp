/*
 * Reads the tab-separated table of installed system extensions from a tool's text output, and
 * classifies the text of a row's state column. The parser cuts the output into lines and reads the
 * number before the first line ending in " extension(s)". It then turns each line into a row when
 * the line has a tab, has at least six columns, and is neither a section line nor the header. A
 * row without an identifier, or a row total that differs from that number, makes the whole output
 * unparsable.
 */
#include "inventory/system_extension_row.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "inventory/decimal_text.h"
#include "inventory/output_lines.h"
#include "inventory/trimmed_non_empty.h"

namespace velk::inventory {
namespace {

enum class Match { contains, equals, endsWith };

struct ActivationRule {
  Match match;
  std::string_view text;
  SystemExtensionActivation activation;
};

// The first rule that matches the trimmed state decides; case-sensitive.
constexpr std::array<ActivationRule, 3> kActivationRules = {{
    {Match::contains, "waiting for user", SystemExtensionActivation::waitingForUser},
    {Match::equals, "[activated enabled]", SystemExtensionActivation::enabled},
    {Match::endsWith, " disabled]", SystemExtensionActivation::disabled},
}};

// The final return is reached only for a Match value other than the three listed.
bool matches(const ActivationRule& rule, std::string_view state) {
  switch (rule.match) {
    case Match::contains:
      return state.find(rule.text) != std::string_view::npos;
    case Match::equals:
      return state == rule.text;
    case Match::endsWith:
      return state.ends_with(rule.text);
  }
  return false;
}

constexpr std::string_view kCountSuffix = " extension(s)";
constexpr std::size_t kMinimumColumns = 6;
// Columns counted from 0.
constexpr std::size_t kHeaderColumn = 0;
constexpr std::size_t kTeamColumn = 2;
constexpr std::size_t kIdentifierColumn = 3;

}  // namespace

SystemExtensionActivation classifyActivation(std::string_view state) {
  const std::string_view trimmed = trimmingBlanks(state);
  for (const ActivationRule& rule : kActivationRules) {
    if (matches(rule, trimmed)) return rule.activation;
  }
  return SystemExtensionActivation::other;
}

std::optional<std::vector<SystemExtensionRow>> parseSystemExtensionList(std::string_view output) {
  const std::vector<std::string_view> lines = outputLines(output);

  // Only the first count line counts, even when its number does not read.
  const auto countLine = std::find_if(lines.begin(), lines.end(), [](std::string_view line) {
    return line.ends_with(kCountSuffix);
  });
  if (countLine == lines.end()) return std::nullopt;
  // E.g. "12 extension(s)" leaves "12" for readSigned64; a sign is accepted, but a blank before
  // the number is not.
  const std::optional<std::int64_t> expected =
      readSigned64(countLine->substr(0, countLine->size() - kCountSuffix.size()));
  if (!expected) return std::nullopt;

  // Every line is looked at, those before the count line included.
  std::vector<SystemExtensionRow> rows;
  std::vector<std::string_view> columns;
  for (const std::string_view line : lines) {
    if (line.starts_with("---")) continue;
    if (line.find('\t') == std::string_view::npos) continue;
    splitAtTabs(line, columns);
    if (columns.size() < kMinimumColumns) continue;
    // The header is recognized only by an exact, case-sensitive "enabled" in its first column.
    if (columns[kHeaderColumn] == "enabled") continue;

    const std::string_view identifierColumn = columns[kIdentifierColumn];
    // The cut at the first " (" drops the version; with no " (", find gives npos and substr keeps
    // the whole column.
    std::optional<std::string> identifier =
        trimmedNonEmpty(identifierColumn.substr(0, identifierColumn.find(" (")));
    if (!identifier) return std::nullopt;

    // The team is trimmed before being compared with "-", so " - " is absent as well, while "--"
    // stays a team.
    std::optional<std::string> team = trimmedNonEmpty(columns[kTeamColumn]);
    if (team == "-") team.reset();

    rows.push_back({std::move(*identifier), std::move(team), classifyActivation(columns.back())});
  }
  // A negative count can never equal a size, so it always ends up unparsable here.
  if (static_cast<std::int64_t>(rows.size()) != *expected) return std::nullopt;
  return rows;
}

}  // namespace velk::inventory
