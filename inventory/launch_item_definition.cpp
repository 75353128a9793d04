/*
 * Turns one launchd job dictionary into a LaunchItemDefinition by running a fixed table of key
 * readers in table order, not dictionary order. Each reader checks its value's type and range and
 * otherwise leaves its field at the default, so parsing never fails. Table order matters for
 * "ProgramArguments", whose reader runs after "Program" and acts only when no path was set.
 */
#include "inventory/launch_item_definition.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "inventory/trimmed_non_empty.h"

namespace velk::inventory {
namespace {

using platform::PropertyList;

using KeyReader = void (*)(const PropertyList& value, LaunchItemDefinition& definition);

struct LaunchdKey {
  std::string_view key;
  KeyReader read;
};

// Nothing for a non-string value; otherwise whatever trimmedNonEmpty gives, which the tests show
// is nothing for blank text.
std::optional<std::string> trimmedText(const PropertyList& value) {
  const std::string* text = value.stringValue();
  if (text == nullptr) return std::nullopt;
  return trimmedNonEmpty(*text);
}

// Applied in this order: "ProgramArguments" is a fallback for a "Program" that gave no path.
constexpr std::array<LaunchdKey, 8> kLaunchdKeys = {{
    {"Label", [](const PropertyList& value, LaunchItemDefinition& d) {
       d.label = trimmedText(value);
     }},
    {"Program", [](const PropertyList& value, LaunchItemDefinition& d) {
       d.programPath = trimmedText(value);
     }},
    {"ProgramArguments", [](const PropertyList& value, LaunchItemDefinition& d) {
       if (d.programPath) return;
       const PropertyList::Array* arguments = value.arrayValue();
       if (arguments == nullptr || arguments->empty()) return;
       // Only the first element is tried: a blank or non-text first argument leaves the path empty
       // even when later arguments hold one.
       d.programPath = trimmedText(arguments->front());
     }},
    {"KeepAlive", [](const PropertyList& value, LaunchItemDefinition& d) {
       // A dictionary of conditions keeps the job alive when it names at least one.
       if (const PropertyList::Dictionary* conditions = value.dictionaryValue()) {
         d.keepAlive = !conditions->empty();
       } else {
         // The tests expect integer 1 to count as true and 2 not to; text such as "true" reads as
         // false.
         d.keepAlive = value.exactBoolValue().value_or(false);
       }
     }},
    {"StartInterval", [](const PropertyList& value, LaunchItemDefinition& d) {
       const std::optional<std::int64_t> seconds = value.exactInt64Value();
       if (!seconds || *seconds < 1) return;
       constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
       // Clamped to the 32-bit range: 5,000,000,000 becomes 4,294,967,295.
       d.startIntervalSeconds = static_cast<std::uint32_t>(std::min(*seconds, kMax));
     }},
    {"RunAtLoad", [](const PropertyList& value, LaunchItemDefinition& d) {
       d.runAtLoad = value.exactBoolValue().value_or(false);
     }},
    {"Disabled", [](const PropertyList& value, LaunchItemDefinition& d) {
       d.disabled = value.exactBoolValue().value_or(false);
     }},
    {"StartCalendarInterval", [](const PropertyList&, LaunchItemDefinition& d) {
       d.hasCalendarSchedule = true;  // any form of schedule counts
     }},
}};

}  // namespace

LaunchItemDefinition parseLaunchItemDefinition(const platform::PropertyList::Dictionary& job) {
  LaunchItemDefinition definition;
  // Keys outside the table are ignored.
  for (const LaunchdKey& rule : kLaunchdKeys) {
    const auto it = job.find(rule.key);
    if (it != job.end()) rule.read(it->second, definition);
  }
  return definition;
}

}  // namespace velk::inventory
