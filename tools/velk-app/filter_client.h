// The container application's side of velk-filter: register, optionally hand over a block list,
// and print every flow event and enforcement report that arrives.
#pragma once

#include <string>
#include <vector>

#include "tools/velk-app/output_format.h"

namespace velk::tools {

enum FilterExit : int {
  kFilterDone = 0,          // ran for the given time, or was interrupted by a signal
  kFilterRefused = 3,       // register: or the block list answered NO, or no answer
  kFilterConnectionLost = 4,
  kFilterTakenOver = 5,     // another application registered: the filter serves one at a time
};

struct FilterRun {
  std::string self;                       // this program's path, whose signature the filter checks
  std::string service;                    // the filter's Mach service
  std::vector<std::string> blockedPaths;  // absolute
  bool applyPolicy = false;               // hand over blockedPaths (even when empty)
  int seconds = 0;                        // how long to print; until a signal when 0
  OutputFormat format = OutputFormat::kText;
};

// Connects to the Mach service, calls register: and, when asked, applyEnforcementPolicy:
// completionHandler:; then prints what the filter sends until SIGINT or SIGTERM, or for the
// given seconds. When the filter ends the connection while still serving, another application
// has registered and taken over (kFilterTakenOver); when it is gone, kFilterConnectionLost.
int runFilter(const FilterRun& run);

}  // namespace velk::tools
