#pragma once

#include <cstdint>
#include <limits>

#include "platform/foundation/property_list.h"

namespace platform {

// What a property-list value holds read as a tree, every use of a shared object counted again:
// its objects (values and dictionary keys) and the bytes of its texts, keys and data. The
// readers keep it within NSPropertyListSerialization's bounds.
struct PropertyListCost {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;

  // Adds `other`; false when the sum is beyond the bounds (the counts then saturate).
  bool add(const PropertyListCost& other) {
    objects = saturatingSum(objects, other.objects);
    bytes = saturatingSum(bytes, other.bytes);
    return objects <= NSPropertyListSerialization::kMaxObjects &&
           bytes <= NSPropertyListSerialization::kMaxTextBytes;
  }

 private:
  static std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return a > kMax - b ? kMax : a + b;
  }
};

}  // namespace platform
