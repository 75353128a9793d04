/*
 * Implements a dispatch-queue interface on a shared worker pool. Global queues hand each block
 * straight to the pool. Serial queues keep their own list, which one drain job at a time runs. The
 * main queue keeps a list that only the thread inside dispatch_main runs. Global and main queues
 * live in one holder that is built on first use and never destroyed; dispatch_after passes work to
 * a shared timer service, and dispatch_sync blocks until the queued block fulfils a promise.
 */
#include "platform/dispatch/dispatch_queue.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include "platform/dispatch/no_destructor.h"
#include "platform/dispatch/timer_service.h"
#include "platform/dispatch/worker_pool.h"

namespace platform {

namespace {

class GlobalQueue final : public DispatchQueue {
 public:
  GlobalQueue(std::string label, qos_class_t qos, WorkerPool& pool)
      : DispatchQueue(std::move(label), qos), pool_(pool) {}
  // This queue itself keeps no order between the blocks it submits.
  void enqueue(dispatch_block_t block) override { pool_.submit(std::move(block)); }

 private:
  WorkerPool& pool_;
};

class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
 public:
  SerialQueue(std::string label, qos_class_t qos, WorkerPool& pool)
      : DispatchQueue(std::move(label), qos), pool_(pool) {}

  void enqueue(dispatch_block_t block) override {
    {
      const std::lock_guard lock(mutex_);
      items_.push_back(std::move(block));
      // A queued or running drain job will reach the new item, so only an enqueue into an idle
      // queue submits one; this keeps blocks in order and never runs two at once.
      if (draining_) return;
      draining_ = true;
    }
    // The drain job holds the queue, so items still run after the last user reference is gone.
    pool_.submit([self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    std::unique_lock lock(mutex_);
    while (!items_.empty()) {
      dispatch_block_t block = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      block();
      // Destroying the block before relocking runs its captures' destructors outside the lock, so
      // a destructor that enqueues on this queue does not deadlock.
      block = nullptr;
      lock.lock();
    }
    // Cleared under the same lock as the empty check: a racing enqueue either lands before the
    // check and is run, or sees false and submits a new drain.
    draining_ = false;
  }

  WorkerPool& pool_;
  std::mutex mutex_;
  std::deque<dispatch_block_t> items_;  // guarded by mutex_
  bool draining_ = false;               // guarded by mutex_: a drain job is queued or running
};

class MainQueue final : public DispatchQueue {
 public:
  MainQueue() : DispatchQueue("com.apple.main-thread", QOS_CLASS_USER_INTERACTIVE) {}

  void enqueue(dispatch_block_t block) override {
    {
      const std::lock_guard lock(mutex_);
      items_.push_back(std::move(block));
    }
    wake_.notify_one();
  }

  // Runs blocks forever on the calling thread, in enqueue order and one at a time.
  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The predicate form waits again after spurious wakeups and does not wait when items are
      // already queued.
      wake_.wait(lock, [this] { return !items_.empty(); });
      dispatch_block_t block = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      block();
      block = nullptr;
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<dispatch_block_t> items_;  // guarded by mutex_
};

// Global and main queues are process-wide; pool threads may still use them while the process
// exits, so they are never destroyed.
class SharedQueues {
 public:
  SharedQueues() : main_(std::make_shared<MainQueue>()) {
    constexpr std::array<std::pair<qos_class_t, const char*>, 5> kGlobals = {{
        {QOS_CLASS_BACKGROUND, "com.apple.root.background-qos"},
        {QOS_CLASS_UTILITY, "com.apple.root.utility-qos"},
        {QOS_CLASS_DEFAULT, "com.apple.root.default-qos"},
        {QOS_CLASS_USER_INITIATED, "com.apple.root.user-initiated-qos"},
        {QOS_CLASS_USER_INTERACTIVE, "com.apple.root.user-interactive-qos"},
    }};
    for (const auto& [qos, label] : kGlobals) {
      globals_.at(static_cast<std::size_t>(qos)) =
          std::make_shared<GlobalQueue>(label, qos, WorkerPool::shared());
    }
  }

  const std::shared_ptr<MainQueue>& main() const { return main_; }
  dispatch_queue_t global(qos_class_t qos) const {
    // Callers that pass QOS_CLASS_UNSPECIFIED share the default global queue.
    if (qos == QOS_CLASS_UNSPECIFIED) qos = QOS_CLASS_DEFAULT;
    return globals_.at(static_cast<std::size_t>(qos));
  }

 private:
  std::shared_ptr<MainQueue> main_;
  std::array<dispatch_queue_t, 6> globals_;  // by qos_class_t; written only here
};

SharedQueues& sharedQueues() {
  // Built on the first call, thread-safely under the rules for function-local statics, and never
  // destroyed.
  static NoDestructor<SharedQueues> queues;
  return *queues;
}

}  // namespace

// Only the QoS is recorded; the relative priority is ignored.
dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              qos_class_t qos,
                                                              int /*relative_priority*/) {
  attr.qos = qos;
  return attr;
}

// Each call makes a new, independent serial queue, even with a label already in use; the attribute
// contributes only its QoS.
dispatch_queue_t dispatch_queue_create(std::string label, dispatch_queue_attr_t attr) {
  return std::make_shared<SerialQueue>(std::move(label), attr.qos, WorkerPool::shared());
}

dispatch_queue_t dispatch_get_global_queue(qos_class_t qos, unsigned long /*flags*/) {
  return sharedQueues().global(qos);
}

dispatch_queue_t dispatch_get_main_queue() { return sharedQueues().main(); }

const std::string& dispatch_queue_get_label(const dispatch_queue_t& queue) {
  return queue->label();
}

qos_class_t dispatch_queue_get_qos_class(const dispatch_queue_t& queue) { return queue->qos(); }

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
  queue->enqueue(std::move(block));
}

void dispatch_async(const dispatch_queue_t& queue, const dispatch_work_item_t& item) {
  queue->enqueue([item] { item->perform(); });
}

void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block) {
  // The item owns the promise: the caller may return while set_value is still finishing.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Capturing block by reference holds because the caller stays in finished.wait() until set_value
  // has been called.
  queue->enqueue([&block, done] {
    block();
    done->set_value();
  });
  finished.wait();
}

void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block) {
  TimerService::shared().schedule(when, queue, std::move(block));
}

void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue,
                    const dispatch_work_item_t& item) {
  TimerService::shared().schedule(when, queue, [item] { item->perform(); });
}

// Never returns: the calling thread becomes the main queue's only runner.
void dispatch_main() { sharedQueues().main()->serve(); }

}  // namespace platform
