#pragma once

// The reports a verdict asked for, for flows of the kernel flow source: statistics at the
// verdict's frequency with the flow's byte counts so far, and exactly one report when the flow
// ends (a TCP connection closed or reset by either side, a UDP flow idle for longer than
// Settings::udpIdle), with its final counts. Reports of one flow are delivered in order, on one
// serial queue, and none after its closing report.
//
// Frequencies: High every second, Medium every 5 seconds, Low every 15 seconds; None gives only
// the closing report. The reporter wakes once a second while it follows any flow (on the
// dispatch clock, which a test moves by hand) and not at all otherwise.
//
// Bounded: at most Settings::maxFlows flows are followed (about 160 bytes each here, 240 in the
// kernel counter; bench/kernel_flow_reporter_bench); a flow past that is refused and counted. A
// flow whose end the kernel never announced (its socket vanished unnoticed) is found at the next
// check (every Settings::check) and closed with its last known counts, and counted.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_time.h"
#include "platform/network_extension/ne_filter_flow.h"
#include "platform/network_extension/ne_filter_new_flow_verdict.h"
#include "platform/network_extension/ne_filter_report.h"
#include "platform/system/flow_byte_counter.h"
#include "platform/system/flow_tuple.h"

namespace platform {

class KernelFlowReporter {
 public:
  struct Settings {
    std::size_t maxFlows = 100'000;
    std::int64_t tick = NSEC_PER_SEC;
    std::int64_t highPeriod = NSEC_PER_SEC;
    std::int64_t mediumPeriod = 5 * NSEC_PER_SEC;
    std::int64_t lowPeriod = 15 * NSEC_PER_SEC;
    std::int64_t check = 5 * NSEC_PER_SEC;  // how often a flow without due statistics is looked at
    std::int64_t udpIdle = 60 * NSEC_PER_SEC;
  };

  struct Counts {
    std::uint64_t following = 0;
    std::uint64_t closedAnnounced = 0;    // the kernel announced the end
    std::uint64_t closedFound = 0;        // seen closed or reset at a check
    std::uint64_t closedIdle = 0;         // UDP, idle past the time-out
    std::uint64_t closedUnannounced = 0;  // socket gone without announcement: last known counts
    std::uint64_t refused = 0;            // over maxFlows
  };

  using ReportHandler = std::function<void(const NEFilterReport&)>;

  // Reports go to `handler` on `queue` (serial), where all the reporter's work runs.
  KernelFlowReporter(std::unique_ptr<FlowByteCounter> counter, dispatch_queue_t queue,
                     ReportHandler handler, Settings settings);
  KernelFlowReporter(std::unique_ptr<FlowByteCounter> counter, dispatch_queue_t queue,
                     ReportHandler handler)
      : KernelFlowReporter(std::move(counter), std::move(queue), std::move(handler), Settings{}) {}
  // No report is delivered once this returns. Must not run on the reporter's queue.
  ~KernelFlowReporter();
  KernelFlowReporter(const KernelFlowReporter&) = delete;
  KernelFlowReporter& operator=(const KernelFlowReporter&) = delete;

  // Follows an allowed flow whose verdict asked for reports. `cookie` is the socket's (from
  // the socket owner look-up). Call it before the flow's first packet is let through, so that
  // no byte escapes the count. Any thread.
  void follow(const FlowTuple& tuple, std::uint64_t cookie, std::shared_ptr<const NEFilterFlow> flow,
              NEFilterReportFrequency frequency);

  // Any thread; waits for the queue.
  Counts counts();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
