// A line of a flow script made into the request line that velk-filter reads, or the reason it is
// refused. The flow source plays the system, so it fills in what the system knows and a person
// does not: the audit token of a process named by its ID.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/system/libproc.h"

namespace velk::tools {

struct PreparedRequest {
  std::optional<std::string> line;  // the request to send; nothing when refused
  std::string refusal;              // what is wrong with the line, when refused
};

// In a flow or report, the word pid=N becomes process=HEX, the audit token of the running
// process N as `processes` makes it. Refused: a line the filter would not read (the parser's
// reason), a pid that is no running process or given with process=, and what the system never
// delivers: a port that is not a number from 0 to 65535, a direction other than 0 to 2, a report
// event other than 1 to 4.
PreparedRequest prepareRequest(std::string_view line, const platform::LibProc& processes);

}  // namespace velk::tools
