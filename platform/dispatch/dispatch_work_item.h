#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace platform {

using dispatch_block_t = std::function<void()>;

// A block that can be cancelled: once cancelled, every later run returns at once without calling
// it, and the block (with everything it captured) is released. A run already under way is not
// interrupted. Safe to use from any thread.
class DispatchWorkItem {
 public:
  explicit DispatchWorkItem(dispatch_block_t block);

  void perform();
  void cancel();
  bool isCancelled() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const dispatch_block_t> block_;  // guarded by mutex_; null once cancelled
};

using dispatch_work_item_t = std::shared_ptr<DispatchWorkItem>;

dispatch_work_item_t dispatch_block_create(dispatch_block_t block);
void dispatch_block_cancel(const dispatch_work_item_t& item);
// Nonzero once the item was cancelled.
long dispatch_block_testcancel(const dispatch_work_item_t& item);

}  // namespace platform
