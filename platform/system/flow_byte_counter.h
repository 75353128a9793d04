#pragma once

// The bytes of data a flow has moved, as the kernel counts them, and whether the flow is over.
// The counts are the application's data: what the program wrote that went out on the flow and
// what arrived for it to read, not packet headers, SYN or FIN.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/system/flow_tuple.h"

namespace platform {

struct FlowByteCounts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool ended = false;  // closed or reset (by either side); the counts are final

  bool operator==(const FlowByteCounts&) const = default;
};

// One virtual method per kernel question; the reporter decides what to do with the answers.
class FlowByteCounter {
 public:
  virtual ~FlowByteCounter() = default;
  // From now on the flow's socket (cookie) is counted and its end announced.
  virtual void startCounting(const FlowTuple& flow, std::uint64_t cookie) = 0;
  // The counts so far; nothing when the kernel no longer knows the socket and did not
  // announce its end (the announcement was lost, or counting started after it).
  virtual std::optional<FlowByteCounts> countsOf(const FlowTuple& flow, std::uint64_t cookie) = 0;
  // The flows whose end the kernel announced since the last call, by cookie, with final counts.
  virtual std::vector<std::pair<std::uint64_t, FlowByteCounts>> takeEnded() = 0;
  // Forgets the flow.
  virtual void stopCounting(const FlowTuple& flow, std::uint64_t cookie) = 0;
};

}  // namespace platform
