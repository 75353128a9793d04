#pragma once

// Deadlines of the dispatch layer and the clock they are read from.
//
// The clock is a seam: tests install a ManualDispatchClock (platform/dispatch/testing) so that a
// one-second or fifteen-second timer fires when the test says, without waiting.

#include <cstdint>
#include <memory>

namespace platform {

// Nanoseconds on the dispatch clock; 0 and all ones have the meanings below.
using dispatch_time_t = std::uint64_t;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~dispatch_time_t{0};
inline constexpr std::int64_t NSEC_PER_SEC = 1'000'000'000;
inline constexpr std::int64_t NSEC_PER_MSEC = 1'000'000;
inline constexpr std::int64_t NSEC_PER_USEC = 1'000;

// `when` (DISPATCH_TIME_NOW meaning the clock's current reading) plus `delta` nanoseconds.
// FOREVER stays FOREVER; the sum saturates at FOREVER and never goes below the clock's zero.
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta);

class DispatchClock {
 public:
  virtual ~DispatchClock() = default;
  // Monotonic nanoseconds; never DISPATCH_TIME_NOW or DISPATCH_TIME_FOREVER.
  virtual std::uint64_t now() const = 0;
  // True for a clock that moves with real time. A clock that only moves when told must call
  // dispatchClockMoved() after each move so that timers now due fire.
  virtual bool advancesOnItsOwn() const = 0;
};

// Installs `clock` for the whole process and returns the previous one; null restores the steady
// clock. Install before scheduling timers: deadlines already set keep their numbers and are
// compared with the new clock's readings.
std::shared_ptr<DispatchClock> setDispatchClock(std::shared_ptr<DispatchClock> clock);

// Fires every timer due on the current clock: each is submitted to its queue before this returns.
void dispatchClockMoved();

// Installs a clock for its lifetime, then restores the previous one.
class ScopedDispatchClock {
 public:
  explicit ScopedDispatchClock(std::shared_ptr<DispatchClock> clock)
      : previous_(setDispatchClock(std::move(clock))) {}
  ~ScopedDispatchClock() { setDispatchClock(std::move(previous_)); }
  ScopedDispatchClock(const ScopedDispatchClock&) = delete;
  ScopedDispatchClock& operator=(const ScopedDispatchClock&) = delete;

 private:
  std::shared_ptr<DispatchClock> previous_;
};

}  // namespace platform
