#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/dispatch_time.h"

namespace platform {

// Deadlines of dispatch_after, read on a replaceable clock. One thread waits for the earliest
// deadline and hands due blocks to their queues; it never runs a block itself, so a blocked
// queue cannot hold up another queue's timer. The service must outlive its thread, so it is
// never destroyed.
class TimerService {
 public:
  TimerService();
  // The timers of the process's queues.
  static TimerService& shared();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  void schedule(dispatch_time_t deadline, dispatch_queue_t queue, dispatch_block_t block);
  std::uint64_t now();
  std::shared_ptr<DispatchClock> setClock(std::shared_ptr<DispatchClock> clock);
  // Hands every block now due to its queue before returning.
  void clockMoved();
  // How many timers were ever scheduled: a test that moves the clock by hand waits for the code
  // under test to have set its timer before moving it.
  std::uint64_t timersScheduled();

 private:
  struct Timer {
    dispatch_queue_t queue;
    dispatch_block_t block;
  };
  using Key = std::pair<dispatch_time_t, std::uint64_t>;  // deadline, then submission order

  void run();
  std::vector<Timer> takeDueLocked();
  static void fire(std::vector<Timer>& due);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<DispatchClock> clock_;  // guarded by mutex_
  std::map<Key, Timer> timers_;           // guarded by mutex_
  std::uint64_t nextSequence_ = 0;        // guarded by mutex_
  bool threadStarted_ = false;            // guarded by mutex_
};

}  // namespace platform
