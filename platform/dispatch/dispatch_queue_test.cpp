/*
 * Tests the dispatch layer through its public calls: ordering and exclusion on serial queues,
 * queues that outlive their handles, global queues that stay responsive while many items block,
 * timers driven by a manual clock, the saturating arithmetic of dispatch_time, cancelling work
 * items, and the main queue inside a death-test child. Timer tests install a ManualDispatchClock
 * with ScopedDispatchClock before they schedule anything, then advance it and either flush the
 * queue or wait on a Counter. Counters are shared through shared_ptr so that an item finishing
 * late never touches a destroyed object.
 */
#include "platform/dispatch/dispatch_queue.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/testing/manual_dispatch_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::ManualDispatchClock;

// Generous bound that only turns a hang into a failure; nothing waits this long when it works.
constexpr auto kHangBound = 30s;

// A count that tests wait on. Items hold it through a shared_ptr (see makeCounter) because an
// item may still be leaving add() when the waiting test returns.
class Counter {
 public:
  void add() {
    const std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Returns false only when kHangBound runs out first; the >= makes a count that is already
  // reached or passed return at once.
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangBound, [&] { return count_ >= count; });
  }
  int value() {
    const std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

std::shared_ptr<Counter> makeCounter() { return std::make_shared<Counter>(); }

// Runs everything submitted to `queue` before it and waits for it.
void flush(const dispatch_queue_t& queue) {
  // This works as a barrier only on a serial queue: the empty block runs after every earlier item,
  // so all of them are done when dispatch_sync returns. Call it from the test thread, never from
  // the queue itself.
  dispatch_sync(queue, [] {});
}

// The test below checks that the utility class requested here comes back from
// dispatch_queue_get_qos_class.
dispatch_queue_t makeSerialQueue(const char* label) {
  return dispatch_queue_create(
      label, dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_UTILITY, 0));
}

TEST(DispatchQueueTest, SerialQueueRunsOneItemAtATimeInSubmissionOrder) {
  const dispatch_queue_t queue = makeSerialQueue("velk-inventory.collect");
  EXPECT_EQ(dispatch_queue_get_label(queue), "velk-inventory.collect");
  EXPECT_EQ(dispatch_queue_get_qos_class(queue), QOS_CLASS_UTILITY);

  constexpr int kItems = 500;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;  // touched only by the queue's items: a race here is the fault
  for (int i = 0; i < kItems; ++i) {
    dispatch_async(queue, [&, i] {
      // fetch_add returns the previous count, so a nonzero result means another item was still
      // inside its block at the same time.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      // Yielding while marked as running widens the window in which an overlapping item would be
      // caught.
      std::this_thread::yield();
      running.fetch_sub(1);
    });
  }
  // Reading `order` from the test thread is ordered after every item because flush returns only
  // once they have all finished.
  flush(queue);

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(DispatchQueueTest, SerialQueueRunsItsItemsAfterItsOwnerLetsGo) {
  const auto ran = makeCounter();
  {
    // The only handle is dropped at the closing brace while the items may still be queued; they
    // must run anyway.
    dispatch_queue_t queue = makeSerialQueue("short-lived");
    for (int i = 0; i < 3; ++i) dispatch_async(queue, [ran] { ran->add(); });
  }
  EXPECT_TRUE(ran->waitFor(3));
}

TEST(DispatchQueueTest, GlobalQueueServesNewItemsAndTimersWhileItemsBlock) {
  auto clock = std::make_shared<ManualDispatchClock>();
  const ScopedDispatchClock scope(clock);
  const dispatch_queue_t utility = dispatch_get_global_queue(QOS_CLASS_UTILITY, 0);

  // More blocked items than the machine has cores, as a tool run or a long wait would leave them.
  const int blockers = static_cast<int>(std::max(16u, 2 * std::thread::hardware_concurrency()));
  struct Shared {
    std::mutex mutex;
    std::condition_variable releasedChanged;
    bool released = false;  // guarded by mutex
    Counter started;
    Counter sawRelease;
  };
  const auto shared = std::make_shared<Shared>();
  for (int i = 0; i < blockers; ++i) {
    dispatch_async(utility, [shared] {
      shared->started.add();
      std::unique_lock lock(shared->mutex);
      // A timeout returns false and skips sawRelease, so a timer that never fires makes the last
      // expectation fail instead of hanging the test.
      if (shared->releasedChanged.wait_for(lock, kHangBound, [&] { return shared->released; })) {
        shared->sawRelease.add();
      }
    });
  }
  // Waiting until every blocker has started guarantees that each of them holds a thread before the
  // later item is submitted.
  ASSERT_TRUE(shared->started.waitFor(blockers));

  const auto later = makeCounter();
  dispatch_async(utility, [later] { later->add(); });
  EXPECT_TRUE(later->waitFor(1)) << "a new item waited for the blocked ones";

  // The deadline is one second past the manual clock's reading, so the timer fires only through
  // advance(1s) below, and its block needs a utility thread while all the blockers still hold
  // theirs.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), utility, [shared] {
    const std::lock_guard lock(shared->mutex);
    shared->released = true;
    shared->releasedChanged.notify_all();
  });
  // advance returns once the block is on its queue, not once it has run, so the release is awaited
  // through the counter.
  clock->advance(1s);
  EXPECT_TRUE(shared->sawRelease.waitFor(blockers)) << "the timer did not fire while items blocked";
}

TEST(DispatchQueueTest, BlockedSerialQueueDelaysNeitherTimersNorOtherQueues) {
  auto clock = std::make_shared<ManualDispatchClock>();
  const ScopedDispatchClock scope(clock);
  const dispatch_queue_t collect = makeSerialQueue("velk-inventory.collect");
  const dispatch_queue_t other = makeSerialQueue("other");

  // The collect queue's item waits for its time-out, as a command run does.
  auto timedOut = std::make_shared<std::promise<void>>();
  const auto collected = makeCounter();
  // The only way this future becomes ready is the timeout item, which fires on the global queue
  // fifteen seconds later; until then the collect queue stays busy.
  dispatch_async(collect, [collected, finished = timedOut->get_future().share()] {
    if (finished.wait_for(kHangBound) == std::future_status::ready) collected->add();
  });
  const dispatch_work_item_t timeout = dispatch_block_create([timedOut] { timedOut->set_value(); });
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 15 * NSEC_PER_SEC),
                 dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), timeout);

  const auto otherRan = makeCounter();
  // A second serial queue must still run while collect is held by its item.
  dispatch_async(other, [otherRan] { otherRan->add(); });
  EXPECT_TRUE(otherRan->waitFor(1));

  clock->advance(15s);
  EXPECT_TRUE(collected->waitFor(1));
}

TEST(DispatchQueueTest, TimersFireInDeadlineOrderOnceTheClockReachesThem) {
  auto clock = std::make_shared<ManualDispatchClock>();
  const ScopedDispatchClock scope(clock);
  const dispatch_queue_t queue = makeSerialQueue("timers");
  std::vector<std::string> fired;  // touched only on `queue`
  // Each recorder copies its name and captures `fired` by reference; it is read only after a flush
  // of `queue`.
  auto record = [&fired](std::string name) { return [&fired, name] { fired.push_back(name); }; };

  // Timers are added out of deadline order, with two equal deadlines and one FOREVER, so firing
  // order has to come from deadline first and submission order second.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC), queue, record("2s"));
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), queue, record("1s first"));
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), queue, record("1s second"));
  dispatch_after(DISPATCH_TIME_FOREVER, queue, record("forever"));

  // 999 ms is 1 ms short of the earliest deadline, so nothing may fire yet.
  clock->advance(999ms);
  flush(queue);
  EXPECT_TRUE(fired.empty());

  // Reaching the deadline exactly is enough, and the two one-second timers fire in the order they
  // were submitted.
  clock->advance(1ms);
  flush(queue);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s first", "1s second"}));

  // An hour passes the two-second deadline; the FOREVER timer still never fires.
  clock->advance(1h);
  flush(queue);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s first", "1s second", "2s"}));

  // A deadline already past fires without the clock moving.
  const auto past = makeCounter();
  // A delta of -1 gives a deadline 1 ns before the clock's reading, so it is already due and fires
  // without any advance.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, -1), queue, [past] { past->add(); });
  EXPECT_TRUE(past->waitFor(1));
}

TEST(DispatchQueueTest, RealClockTimerFires) {
  // No clock is installed here, so the real steady clock has to carry the 10 ms deadline.
  const auto fired = makeCounter();
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC),
                 dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), [fired] { fired->add(); });
  EXPECT_TRUE(fired->waitFor(1));
}

TEST(DispatchTimeTest, AddsSaturatesAndClamps) {
  // The clock starts at 5000 ns, so NOW plus 250 gives 5250 and NOW minus 1000 gives 4000.
  auto clock = std::make_shared<ManualDispatchClock>(5'000);
  const ScopedDispatchClock scope(clock);
  struct Case {
    const char* what;
    dispatch_time_t when;
    std::int64_t delta;
    dispatch_time_t expected;
  };
  const Case cases[] = {
      {"now reads the clock", DISPATCH_TIME_NOW, 250, 5'250},
      {"an absolute time", 100, 20, 120},
      {"forever stays forever", DISPATCH_TIME_FOREVER, -1'000, DISPATCH_TIME_FOREVER},
      {"overflow saturates", DISPATCH_TIME_FOREVER - 10, 50, DISPATCH_TIME_FOREVER},
      {"back in time", DISPATCH_TIME_NOW, -1'000, 4'000},
      {"before the clock's start stays a time, not now", 100, -1'000, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch_time(c.when, c.delta), c.expected) << c.what;
}

TEST(DispatchWorkItemTest, CancelledItemThatHasNotStartedNeverRuns) {
  auto clock = std::make_shared<ManualDispatchClock>();
  const ScopedDispatchClock scope(clock);
  const dispatch_queue_t queue = makeSerialQueue("cancel");

  // Hold the queue so the submitted item cannot start before it is cancelled.
  std::promise<void> unblock;
  // While this item waits on its future, nothing behind it on the serial queue can start.
  dispatch_async(queue, [finished = unblock.get_future().share()] { finished.wait_for(kHangBound); });

  std::atomic<int> ran{0};
  auto captured = std::make_shared<int>(0);
  const std::weak_ptr<int> capturedWatch = captured;
  const dispatch_work_item_t queued = dispatch_block_create([&ran, captured] { ++ran; });
  const dispatch_work_item_t timed = dispatch_block_create([&ran] { ++ran; });
  // After this reset the block's capture is the only owner, so expiry after cancel shows that
  // cancel released the block.
  captured.reset();
  dispatch_async(queue, queued);
  // Both cancels below come before this one-second deadline and before the queue is released.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), queue, timed);
  EXPECT_EQ(dispatch_block_testcancel(queued), 0);

  dispatch_block_cancel(queued);
  dispatch_block_cancel(timed);
  EXPECT_NE(dispatch_block_testcancel(queued), 0);
  EXPECT_TRUE(capturedWatch.expired()) << "a cancelled item keeps what its block captured";

  // Releasing the queue, reaching the deadline and flushing gives both cancelled items every
  // chance to run; ran must stay 0.
  unblock.set_value();
  clock->advance(1s);
  flush(queue);
  EXPECT_EQ(ran, 0);
}

TEST(DispatchWorkItemTest, CancellingARunningItemLetsItFinish) {
  const dispatch_queue_t queue = makeSerialQueue("cancel-running");
  auto text = std::make_shared<std::string>("still here");
  std::string seen;
  // The item is declared before the block so the block can capture it by reference and cancel
  // itself while running.
  dispatch_work_item_t item;
  item = dispatch_block_create([&item, &seen, text] {
    dispatch_block_cancel(item);
    seen = *text;  // the block and its captures must outlive the cancel
  });
  // From here the block holds the only reference to the string, so reading it after the cancel
  // fails if cancelling freed a running block.
  text.reset();
  dispatch_async(queue, item);
  flush(queue);
  EXPECT_EQ(seen, "still here");
  EXPECT_NE(dispatch_block_testcancel(item), 0);
}

TEST(DispatchMainDeathTest, MainQueueRunsOnTheThreadInDispatchMainInOrder) {
  // The threadsafe style runs the death test in a freshly started child process, so dispatch_main
  // takes over that child's thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits from inside the last item with a code that says what it saw.
  auto serveMainQueue = [] {
    const std::thread::id mainThread = std::this_thread::get_id();
    auto order = std::make_shared<std::string>();
    const dispatch_queue_t main = dispatch_get_main_queue();
    std::thread submitter([main, order, mainThread] {
      for (char c : std::string("abc")) {
        dispatch_async(main, [order, c, mainThread] {
          // A character is recorded only on the thread that called dispatch_main, so ending with
          // "abc" proves both the thread and the order.
          if (std::this_thread::get_id() == mainThread) order->push_back(c);
        });
      }
      // dispatch_main never returns, so the only way out is this _exit, one millisecond after the
      // three items were submitted.
      dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_MSEC), main,
                     [order] { _exit(*order == "abc" ? 42 : 1); });
    });
    // The thread is detached because nothing could ever join it after dispatch_main.
    submitter.detach();
    dispatch_main();
  };
  EXPECT_EXIT(serveMainQueue(), ::testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace platform
