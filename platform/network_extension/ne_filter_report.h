#pragma once

// A report about a flow that a filter asked to hear about (NEFilterReport).

#include <cstdint>
#include <memory>

#include "platform/network_extension/ne_filter_flow.h"
#include "platform/network_extension/ne_filter_settings.h"

namespace platform {

// Any value may arrive; these are the named ones.
enum NEFilterReportEvent : long {
  NEFilterReportEventNewFlow = 1,
  NEFilterReportEventDataDecision = 2,
  NEFilterReportEventFlowClosed = 3,
  NEFilterReportEventStatistics = 4,
};

struct NEFilterReport {
  std::shared_ptr<const NEFilterFlow> flow;  // may be absent
  NEFilterAction action = NEFilterActionAllow;
  NEFilterReportEvent event = NEFilterReportEventStatistics;
  // Cumulative byte counts of the flow.
  std::int64_t bytesInboundCount = 0;
  std::int64_t bytesOutboundCount = 0;
};

}  // namespace platform
