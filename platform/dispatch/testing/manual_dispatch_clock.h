#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/dispatch/dispatch_time.h"

namespace platform::testing {

// A dispatch clock that moves only when the test says. Install it with ScopedDispatchClock
// before the code under test schedules timers:
//
//   auto clock = std::make_shared<ManualDispatchClock>();
//   ScopedDispatchClock scope(clock);
//   ...                      // code calls dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 1 s), ...)
//   clock->advance(1s);      // the timer's block is now on its queue
class ManualDispatchClock final : public DispatchClock {
 public:
  // Starts at the steady clock's reading, so timers set before installation keep their place.
  ManualDispatchClock();
  explicit ManualDispatchClock(std::uint64_t start) : now_(start) {}

  std::uint64_t now() const override { return now_.load(); }
  bool advancesOnItsOwn() const override { return false; }

  // Moves the clock forward; every timer now due is on its queue when this returns (its block
  // may not have run yet).
  void advance(std::chrono::nanoseconds by);

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace platform::testing
