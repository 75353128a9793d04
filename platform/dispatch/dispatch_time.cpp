/*
 * Computes deadlines by offsetting a base time with saturation, and passes clock installation and
 * clock-move notices on to the shared TimerService.
 */
#include "platform/dispatch/dispatch_time.h"

#include <utility>

#include "platform/dispatch/timer_service.h"

namespace platform {

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  const dispatch_time_t base = when == DISPATCH_TIME_NOW ? TimerService::shared().now() : when;
  if (delta >= 0) {
    const auto step = static_cast<dispatch_time_t>(delta);
    // Comparing against the headroom avoids wrapping: a base of FOREVER - 10 plus 50 gives
    // FOREVER.
    return step >= DISPATCH_TIME_FOREVER - base ? DISPATCH_TIME_FOREVER : base + step;
  }
  // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN; a delta of -1000 gives
  // 1000.
  const dispatch_time_t back = dispatch_time_t{0} - static_cast<dispatch_time_t>(delta);
  // Never below 1: 0 would read as "now" again.
  return back >= base ? 1 : base - back;
}

std::shared_ptr<DispatchClock> setDispatchClock(std::shared_ptr<DispatchClock> clock) {
  return TimerService::shared().setClock(std::move(clock));
}

void dispatchClockMoved() { TimerService::shared().clockMoved(); }

}  // namespace platform
