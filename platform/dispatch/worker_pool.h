#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

// The threads behind every queue except the main queue. A job that finds no idle thread gets a
// new one, up to `maxThreads`, so jobs that block for a long time (a tool run, a wait for a
// reply) do not hold up the others; threads idle for `idleTimeout` end. Jobs beyond the cap wait
// in FIFO order. Threads are detached: the pool must outlive them, so it is never destroyed.
class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout);
  // The pool of the process's queues.
  static WorkerPool& shared();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);

 private:
  void work();

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::size_t threads_ = 0;                 // guarded by mutex_
  std::size_t idle_ = 0;                    // guarded by mutex_: threads waiting for a job
};

}  // namespace platform
