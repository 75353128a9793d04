#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "filter/blocked_path_set.h"

namespace velk::filter {

// Cumulative drop counts per blocked executable path. Paths are compared under canonical
// equivalence; each counter keeps the path text it was first recorded with. Not thread-safe: the
// owner guards it with its lock.
class DropCounter {
 public:
  using Clock = std::chrono::system_clock;

  struct Entry {
    std::int64_t count = 0;  // at least 1 once recorded
    Clock::time_point last;  // time of the latest drop counted
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  struct Program {
    std::string path;  // the text the first drop was recorded with
    Entry entry;
  };

  // Counts one drop of `path` at `time`.
  void record(std::string_view path, Clock::time_point time);

  // Keeps only the counters whose path is in `blocked`; the others are gone for good.
  void retainOnly(const BlockedPathSet& blocked);

  std::optional<Entry> entry(std::string_view path) const;

  // Keyed by the canonical form of the path.
  const std::unordered_map<std::string, Program>& entries() const { return entries_; }

 private:
  std::unordered_map<std::string, Program> entries_;
};

}  // namespace velk::filter
