#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/blockable_path.h"

namespace velk::filter {

// An immutable set of executable paths compared under canonical equivalence. It keeps each path's
// text as first received.
// Immutable after construction, so a std::shared_ptr<const BlockedPathSet> can be handed to any
// number of threads.
class BlockedPathSet {
 public:
  BlockedPathSet() = default;
  // Later duplicates (under canonical equivalence) of a path collapse into its first text.
  explicit BlockedPathSet(const std::vector<std::string>& paths);

  bool empty() const { return byKey_.empty(); }
  std::size_t size() const { return byKey_.size(); }

  // The set's own text of the path canonically equivalent to `path`, or null when there is none.
  // The pointer lives as long as the set.
  const std::string* find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != nullptr; }

  // The member texts, in no particular order.
  std::vector<std::string> paths() const;

 private:
  std::unordered_map<std::string, std::string> byKey_;  // canonical key -> text as received
};

}  // namespace velk::filter
