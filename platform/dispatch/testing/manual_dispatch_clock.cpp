/*
 * Holds an atomic nanosecond reading that changes only through advance, which then fires every
 * timer that has become due.
 */
#include "platform/dispatch/testing/manual_dispatch_clock.h"

namespace platform::testing {

ManualDispatchClock::ManualDispatchClock()
    : now_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count()) +
           1) {}

void ManualDispatchClock::advance(std::chrono::nanoseconds by) {
  // Timers are fired on the calling thread before advance returns.
  now_ += static_cast<std::uint64_t>(by.count());
  dispatchClockMoved();
}

}  // namespace platform::testing
