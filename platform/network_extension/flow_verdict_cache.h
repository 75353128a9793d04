#pragma once

// The verdicts the kernel flow source gave lately, by socket and remote end, so that a packet
// of a flow already judged (a retransmitted SYN, a connect() retried on the same socket, the
// next datagram of a dropped UDP socket) gets the same verdict without asking the provider
// again: a dropped flow counts as one drop however often it retries, and an allowed one does
// not become a second flow. Entries live a short while; the cache is bounded and, when full of
// live entries, emptied whole. Not thread-safe: owned by the source's reader thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "platform/network_extension/ne_filter_new_flow_verdict.h"
#include "platform/system/flow_tuple.h"

namespace platform {

class FlowVerdictCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Key {
    std::uint64_t socketCookie = 0;
    bool inbound = false;
    std::uint8_t protocol = 0;
    int family = 0;
    std::array<std::uint8_t, 16> remoteAddress{};
    std::uint16_t remotePort = 0;

    static Key of(std::uint64_t socketCookie, bool inbound, const FlowTuple& flow);
    bool operator==(const Key&) const = default;
  };

  FlowVerdictCache(std::size_t capacity, Clock::duration life);

  // The verdict stored for `key` less than `life` before `now`.
  std::optional<NEFilterNewFlowVerdict> find(const Key& key, Clock::time_point now);
  void insert(const Key& key, const NEFilterNewFlowVerdict& verdict, Clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Entry {
    NEFilterNewFlowVerdict verdict;
    Clock::time_point expires;
  };

  const std::size_t capacity_;
  const Clock::duration life_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace platform
