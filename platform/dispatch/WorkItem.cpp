#include "platform/dispatch/WorkItem.h"

namespace oxmere::platform::dispatch {

std::shared_ptr<WorkItem> WorkItem::create(std::function<void()> work) {
  return std::make_shared<WorkItem>(std::move(work));
}

WorkItem::WorkItem(std::function<void()> work) : work_(std::move(work)) {}

bool WorkItem::perform() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
  }
  // work_ is never changed after construction, so it is called without the lock:
  // a concurrent cancel() must not wait for a running item.
  if (work_) work_();
  return true;
}

void WorkItem::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

bool WorkItem::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace oxmere::platform::dispatch
