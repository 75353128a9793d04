#pragma once

#include <mutex>

namespace platform {

// os_unfair_lock: a small non-recursive lock with no fairness promise. Satisfies Lockable; the
// free functions keep the C spelling for code that reads beside the platform's own.
class os_unfair_lock {
 public:
  os_unfair_lock() = default;
  os_unfair_lock(const os_unfair_lock&) = delete;
  os_unfair_lock& operator=(const os_unfair_lock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

inline void os_unfair_lock_lock(os_unfair_lock* lock) { lock->lock(); }
inline void os_unfair_lock_unlock(os_unfair_lock* lock) { lock->unlock(); }
inline bool os_unfair_lock_trylock(os_unfair_lock* lock) { return lock->try_lock(); }

// Holds the lock for its lifetime.
using OSUnfairLockGuard = std::lock_guard<os_unfair_lock>;

}  // namespace platform
