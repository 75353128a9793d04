/*
 * Keeps the block behind a shared_ptr guarded by the mutex, so cancel can drop the item's
 * reference while a run already under way keeps its own copy.
 */
#include "platform/dispatch/dispatch_work_item.h"

#include <utility>

namespace platform {

DispatchWorkItem::DispatchWorkItem(dispatch_block_t block)
    : block_(std::make_shared<const dispatch_block_t>(std::move(block))) {}

void DispatchWorkItem::perform() {
  std::shared_ptr<const dispatch_block_t> block;
  {
    const std::lock_guard lock(mutex_);
    block = block_;
  }
  // The block is called outside the lock so it can cancel its own item without deadlocking; an
  // empty std::function is skipped.
  if (block && *block) (*block)();
}

void DispatchWorkItem::cancel() {
  std::shared_ptr<const dispatch_block_t> released;
  const std::lock_guard lock(mutex_);
  released.swap(block_);
  // `released` (and so what the block captured, unless a run still holds it) goes after unlocking.
}

bool DispatchWorkItem::isCancelled() const {
  const std::lock_guard lock(mutex_);
  return block_ == nullptr;
}

dispatch_work_item_t dispatch_block_create(dispatch_block_t block) {
  return std::make_shared<DispatchWorkItem>(std::move(block));
}

void dispatch_block_cancel(const dispatch_work_item_t& item) { item->cancel(); }

long dispatch_block_testcancel(const dispatch_work_item_t& item) {
  return item->isCancelled() ? 1 : 0;
}

}  // namespace platform
