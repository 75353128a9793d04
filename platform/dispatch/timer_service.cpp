/*
 * Keeps dispatch_after timers in a map ordered by deadline, then by submission number, inside one
 * process-wide service that is never destroyed. schedule starts the single timer thread on first
 * use and otherwise wakes it. run takes every due timer under the mutex, enqueues them with the
 * lock released, then sleeps until the earliest deadline, or until notified when the clock moves
 * only when told. clockMoved does the same take-and-fire on the caller's thread, so a manual
 * clock's advance returns with due blocks already on their queues.
 */
#include "platform/dispatch/timer_service.h"

#include "platform/dispatch/no_destructor.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace platform {

namespace {

class SteadyDispatchClock final : public DispatchClock {
 public:
  std::uint64_t now() const override {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // +1 keeps the reading clear of DISPATCH_TIME_NOW even at the clock's very start.
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) + 1;
  }
  bool advancesOnItsOwn() const override { return true; }
};

}  // namespace

TimerService& TimerService::shared() {
  static NoDestructor<TimerService> service;
  return *service;
}

TimerService::TimerService() : clock_(std::make_shared<SteadyDispatchClock>()) {}

void TimerService::schedule(dispatch_time_t deadline, dispatch_queue_t queue,
                            dispatch_block_t block) {
  // FOREVER timers are never stored and never take a sequence number, so timersScheduled does not
  // count them.
  if (deadline == DISPATCH_TIME_FOREVER) return;
  bool startThread = false;
  {
    const std::lock_guard lock(mutex_);
    timers_.emplace(Key{deadline, nextSequence_++}, Timer{std::move(queue), std::move(block)});
    startThread = !threadStarted_;
    threadStarted_ = true;
  }
  if (startThread) {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      const std::lock_guard lock(mutex_);
      threadStarted_ = false;  // the next schedule tries again
    }
  } else {
    wake_.notify_one();
  }
}

std::uint64_t TimerService::now() {
  const std::lock_guard lock(mutex_);
  return clock_->now();
}

std::shared_ptr<DispatchClock> TimerService::setClock(std::shared_ptr<DispatchClock> clock) {
  if (!clock) clock = std::make_shared<SteadyDispatchClock>();
  {
    const std::lock_guard lock(mutex_);
    clock_.swap(clock);
  }
  wake_.notify_one();
  return clock;
}

std::uint64_t TimerService::timersScheduled() {
  const std::lock_guard lock(mutex_);
  return nextSequence_;
}

void TimerService::clockMoved() {
  std::vector<Timer> due;
  {
    const std::lock_guard lock(mutex_);
    due = takeDueLocked();
  }
  fire(due);
  wake_.notify_one();
}

std::vector<TimerService::Timer> TimerService::takeDueLocked() {
  const dispatch_time_t now = clock_->now();
  std::vector<Timer> due;
  // Using <= means a deadline equal to the reading fires. Because the map is ordered, this stops
  // at the first timer not yet due.
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    due.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
  return due;
}

void TimerService::fire(std::vector<Timer>& due) {
  for (Timer& timer : due) timer.queue->enqueue(std::move(timer.block));
  due.clear();
}

void TimerService::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::vector<Timer> due = takeDueLocked();
    if (!due.empty()) {
      lock.unlock();
      fire(due);
      lock.lock();
      continue;
    }
    if (timers_.empty() || !clock_->advancesOnItsOwn()) {
      wake_.wait(lock);  // a new timer or a moved clock wakes us
    } else {
      // Bounded so that a far deadline cannot overflow the wait; waking early only re-checks.
      constexpr dispatch_time_t kLongestWait = 3600 * NSEC_PER_SEC;
      // No timer is due here, so the front deadline is above now and the subtraction cannot wrap.
      // The cap keeps a deadline centuries away within the int64 nanoseconds of wait_for.
      const dispatch_time_t wait = std::min(timers_.begin()->first.first - clock_->now(), kLongestWait);
      wake_.wait_for(lock, std::chrono::nanoseconds(static_cast<std::int64_t>(wait)));
    }
  }
}

}  // namespace platform
