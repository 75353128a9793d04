#include "platform/dispatch/worker_pool.h"

#include "platform/dispatch/no_destructor.h"

#include <system_error>
#include <thread>
#include <utility>

namespace platform {

namespace {
// Enough threads for every item that may block at once in these programs with room to spare;
// the cap only guards against a runaway that would exhaust the process's threads.
constexpr std::size_t kMaxThreads = 64;
constexpr std::chrono::milliseconds kIdleTimeout{5000};
}  // namespace

WorkerPool& WorkerPool::shared() {
  static NoDestructor<WorkerPool> pool(kMaxThreads, kIdleTimeout);
  return *pool;
}

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : maxThreads_(maxThreads), idleTimeout_(idleTimeout) {}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= idle_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  if (threads_ >= maxThreads_) return;  // a thread that finishes its job takes this one
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the job stays queued for a thread that exists.
    lock.lock();
    --threads_;
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, idleTimeout_, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before taking the lock again
    lock.lock();
  }
}

}  // namespace platform
