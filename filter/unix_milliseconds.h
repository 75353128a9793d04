#pragma once

#include <chrono>
#include <cstdint>

namespace velk::filter {

// Milliseconds since the Unix epoch: the time's seconds as a floating-point value times 1000.0,
// truncated toward zero.
std::int64_t unixMilliseconds(std::chrono::system_clock::time_point time);

}  // namespace velk::filter
