#include "filter/drop_counter.h"

namespace velk::filter {

void DropCounter::record(std::string_view path, Clock::time_point time) {
  auto [it, inserted] = entries_.try_emplace(canonicalPathKey(path));
  Program& program = it->second;
  if (inserted) program.path = std::string(path);
  ++program.entry.count;
  program.entry.last = time;
}

void DropCounter::retainOnly(const BlockedPathSet& blocked) {
  // Keys are already canonical, so the set's look-up of a key finds its equivalent member.
  std::erase_if(entries_, [&](const auto& item) { return !blocked.contains(item.first); });
}

std::optional<DropCounter::Entry> DropCounter::entry(std::string_view path) const {
  const auto it = entries_.find(canonicalPathKey(path));
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

}  // namespace velk::filter
