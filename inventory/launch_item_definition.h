// What one launchd job definition says, read from its property-list dictionary. Pure: no state,
// no logging; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/property_list.h"

namespace velk::inventory {

struct LaunchItemDefinition {
  std::optional<std::string> label = std::nullopt;        // trimmed; absent when blank
  std::optional<std::string> programPath = std::nullopt;  // trimmed; absent when blank
  bool runAtLoad = false;
  bool keepAlive = false;  // kept running in any form
  bool disabled = false;
  std::optional<std::uint32_t> startIntervalSeconds = std::nullopt;
  bool hasCalendarSchedule = false;

  friend bool operator==(const LaunchItemDefinition&, const LaunchItemDefinition&) = default;
};

// Reads the job's keys from `job`. Never fails: a missing key, or a value of a type the key does
// not take, leaves its field at the default. Keys match exactly, case included.
LaunchItemDefinition parseLaunchItemDefinition(const platform::PropertyList::Dictionary& job);

}  // namespace velk::inventory
