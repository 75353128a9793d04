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
// Flows are named by an identifier the caller picks (a listening socket's cookie serves many
// inbound flows, so the cookie cannot name one).
class FlowByteCounter {
 public:
  virtual ~FlowByteCounter() = default;
  // From now on the flow is counted and its end announced. `cookie` is the socket the flow's
  // first packet was found to belong to (for an inbound TCP connection: the listener).
  virtual void startCounting(std::uint64_t id, const FlowTuple& flow, std::uint64_t cookie) = 0;
  // The counts so far; nothing when the kernel no longer knows the flow's socket and did not
  // announce its end (the announcement was lost, or counting started after it).
  virtual std::optional<FlowByteCounts> countsOf(std::uint64_t id) = 0;
  // The flows whose end the kernel announced since the last call, with their final counts.
  virtual std::vector<std::pair<std::uint64_t, FlowByteCounts>> takeEnded() = 0;
  // Forgets the flow.
  virtual void stopCounting(std::uint64_t id) = 0;
};

}  // namespace platform
