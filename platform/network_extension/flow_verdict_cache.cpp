/*
 * Remembers a verdict per socket cookie, direction, protocol, family and remote end, each expiring
 * `life` after its last insert. find erases an entry it meets at or past its expiry and reports a
 * miss. Only inserting a new key into a full map sweeps out expired entries, and the map is
 * emptied whole if more than three quarters of capacity survive the sweep.
 */
#include "platform/network_extension/flow_verdict_cache.h"

#include <cstring>
#include <functional>

namespace platform {

// Only the remote end of the tuple enters the key, so two flows on one socket that differ only in
// their local end share a verdict.
FlowVerdictCache::Key FlowVerdictCache::Key::of(std::uint64_t socketCookie, bool inbound,
                                                const FlowTuple& flow) {
  Key key;
  key.socketCookie = socketCookie;
  key.inbound = inbound;
  key.protocol = flow.protocol;
  key.family = flow.family;
  key.remoteAddress = flow.remoteAddress;
  key.remotePort = flow.remotePort;
  return key;
}

std::size_t FlowVerdictCache::KeyHash::operator()(const Key& key) const {
  std::uint64_t words[2];
  std::memcpy(words, key.remoteAddress.data(), sizeof words);
  std::size_t hash = std::hash<std::uint64_t>()(key.socketCookie);
  // Family is compared by == but not hashed. Example: port 443, protocol 6, inbound packs to (443
  // << 16) | 12 | 1 = 29032461.
  for (const std::uint64_t value :
       {words[0], words[1],
        (static_cast<std::uint64_t>(key.remotePort) << 16) | (key.protocol << 1) | key.inbound}) {
    hash ^= std::hash<std::uint64_t>()(value) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  }
  return hash;
}

FlowVerdictCache::FlowVerdictCache(std::size_t capacity, Clock::duration life)
    : capacity_(capacity), life_(life) {}

std::optional<NEFilterNewFlowVerdict> FlowVerdictCache::find(const Key& key,
                                                             Clock::time_point now) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (found->second.expires <= now) {
    entries_.erase(found);
    return std::nullopt;
  }
  return found->second.verdict;
}

void FlowVerdictCache::insert(const Key& key, const NEFilterNewFlowVerdict& verdict,
                              Clock::time_point now) {
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    // A sweep that frees little would be repeated at the next insert: then start afresh.
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
    // With capacity 8, the map is emptied when more than 6 entries outlive the sweep.
    if (entries_.size() > capacity_ - capacity_ / 4) entries_.clear();
  }
  entries_.insert_or_assign(key, Entry{verdict, now + life_});
}

}  // namespace platform
