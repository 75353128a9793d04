/*
 * Checks that the guard lets only one thread at a time increment the counter, so eight threads of
 * 10000 increments each sum to exactly 80000, and that the lock is free again once the guard's
 * scope ends.
 */
#include "platform/system/os_unfair_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(OSUnfairLockTest, GuardExcludesOtherThreadsAndReleasesOnScopeExit) {
  os_unfair_lock lock;
  long counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        const OSUnfairLockGuard guard(lock);
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);

  {
    const OSUnfairLockGuard guard(lock);
    // The trylock runs on a second thread because calling try_lock on a std::mutex the calling
    // thread already owns is undefined behaviour.
    std::thread([&lock] { EXPECT_FALSE(os_unfair_lock_trylock(&lock)); }).join();
  }
  EXPECT_TRUE(os_unfair_lock_trylock(&lock));
  os_unfair_lock_unlock(&lock);
}

}  // namespace
}  // namespace platform
