#pragma once

#include <mutex>

namespace platform {

// NSLock: a non-recursive mutual-exclusion lock. Satisfies Lockable, so the usual guards apply:
//
//   const NSLock::Guard guard(stateLock);
//
// Unlocking from a thread that does not hold it, or locking it twice on one thread, is an error
// (as it is for NSLock).
class NSLock {
 public:
  using Guard = std::lock_guard<NSLock>;

  NSLock() = default;
  NSLock(const NSLock&) = delete;
  NSLock& operator=(const NSLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool tryLock() { return mutex_.try_lock(); }
  bool try_lock() { return tryLock(); }

 private:
  std::mutex mutex_;
};

}  // namespace platform
