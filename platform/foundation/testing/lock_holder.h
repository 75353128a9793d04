#pragma once

#include <sys/types.h>

#include <string>

namespace platform::testing {

// Another process holding the exclusive advisory lock (flock) of a file or folder, as any process
// that may open it can: a child that opens `path` read-only, takes the lock and keeps it until
// this object goes away, or for a minute at most: a test that waits for the lock ends, and then
// sees that the child no longer holds it.
class LockHolder {
 public:
  // Returns once the child holds the lock, or has failed to take it.
  explicit LockHolder(const std::string& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether the child took the lock.
  bool took() const { return took_; }
  // Whether the child still holds it: it has not exited.
  bool holds() const;

 private:
  pid_t child_ = -1;
  int release_ = -1;  // closing it tells the child to exit
  bool took_ = false;
};

}  // namespace platform::testing
