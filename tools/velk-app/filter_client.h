// The container application's side of velk-filter: register, optionally hand over a block list,
// and print every flow event and enforcement report that arrives.
#pragma once

#include <string>
#include <vector>

namespace velk::tools {

enum FilterExit : int {
  kFilterDone = 0,          // ran for the given time, or was interrupted by a signal
  kFilterRefused = 3,       // register: or the block list answered NO, or no answer
  kFilterConnectionLost = 4,
};

// Connects to the Mach service `service`, calls register: and, when `blockedPaths` is given,
// applyEnforcementPolicy:completionHandler:; then prints what the filter sends until SIGINT or
// SIGTERM, or for `seconds` when it is positive.
int runFilter(const std::string& service, const std::vector<std::string>& blockedPaths,
              bool applyPolicy, int seconds);

}  // namespace velk::tools
