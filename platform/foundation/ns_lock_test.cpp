/*
 * Tests that NSLock::Guard serialises increments from eight threads, and that the lock is held for
 * the guard's scope and released when it ends.
 */
#include "platform/foundation/ns_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(NSLockTest, GuardExcludesOtherThreadsAndReleasesOnScopeExit) {
  NSLock lock;
  long counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        const NSLock::Guard guard(lock);
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);

  {
    const NSLock::Guard guard(lock);
    // tryLock runs on another thread, because trying a held lock on the thread that holds it is an
    // error.
    std::thread([&lock] { EXPECT_FALSE(lock.tryLock()); }).join();
  }
  EXPECT_TRUE(lock.tryLock());
  lock.unlock();
}

}  // namespace
}  // namespace platform
