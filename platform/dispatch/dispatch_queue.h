#pragma once

// Dispatch queues: serial queues, the global queues by quality of service, and the main queue.
//
// - A serial queue runs one item at a time, in submission order, on a pool thread.
// - A global queue runs its items concurrently; an item that blocks (for seconds, or for a whole
//   tool run) holds one thread while later items and due timers still run on others.
// - The main queue runs its items on the thread that called dispatch_main(), one at a time.
// - dispatch_after hands an item to its queue when the deadline on the dispatch clock has come;
//   a blocked queue never delays the timer itself.
//
// Every function may be called from any thread. Queues live as long as someone holds them or
// they have items still to run.

#include <memory>
#include <string>

#include "platform/dispatch/dispatch_time.h"
#include "platform/dispatch/dispatch_work_item.h"

namespace platform {

enum class qos_class_t {
  QOS_CLASS_UNSPECIFIED,
  QOS_CLASS_BACKGROUND,
  QOS_CLASS_UTILITY,
  QOS_CLASS_DEFAULT,
  QOS_CLASS_USER_INITIATED,
  QOS_CLASS_USER_INTERACTIVE,
};
using enum qos_class_t;

class DispatchQueue {
 public:
  DispatchQueue(std::string label, qos_class_t qos) : label_(std::move(label)), qos_(qos) {}
  virtual ~DispatchQueue() = default;
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  qos_class_t qos() const { return qos_; }

  // Takes the block for running; never runs it on the calling thread.
  virtual void enqueue(dispatch_block_t block) = 0;

 private:
  const std::string label_;
  const qos_class_t qos_;
};

using dispatch_queue_t = std::shared_ptr<DispatchQueue>;

struct dispatch_queue_attr_t {
  qos_class_t qos = QOS_CLASS_UNSPECIFIED;
};
inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL{};

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              qos_class_t qos,
                                                              int relative_priority);

dispatch_queue_t dispatch_queue_create(std::string label, dispatch_queue_attr_t attr);
// The one global queue of `qos` (unspecified means default). `flags` is reserved; pass 0.
dispatch_queue_t dispatch_get_global_queue(qos_class_t qos, unsigned long flags);
dispatch_queue_t dispatch_get_main_queue();

const std::string& dispatch_queue_get_label(const dispatch_queue_t& queue);
qos_class_t dispatch_queue_get_qos_class(const dispatch_queue_t& queue);

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block);
void dispatch_async(const dispatch_queue_t& queue, const dispatch_work_item_t& item);

// Runs the block on the queue and waits for it. Waiting on the queue the caller runs on (or on
// the main queue before dispatch_main) never returns, as on the platform it stands in for.
void dispatch_sync(const dispatch_queue_t& queue, dispatch_block_t block);

// DISPATCH_TIME_FOREVER never fires; a deadline already past fires at once.
void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue,
                    const dispatch_work_item_t& item);

// Serves the main queue on the calling thread for the rest of the process.
[[noreturn]] void dispatch_main();

}  // namespace platform
