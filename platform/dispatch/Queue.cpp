/*
 * Reduces each form of submission to the two hooks post() and postAt(), turning relative delays
 * into absolute uptimes and work items into closures.
 */
#include "platform/dispatch/Queue.h"

#include <cmath>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/WorkItem.h"

namespace oxmere::platform::dispatch {

std::shared_ptr<Queue> Queue::create(std::string label, Scheduler& scheduler) {
  return scheduler.makeQueue(std::move(label));
}

void Queue::async(std::function<void()> work) { post(std::move(work)); }

void Queue::asyncAfter(foundation::Duration delay, std::function<void()> work) {
  // Written as a negation because NaN fails every comparison: it is posted at once, like zero and
  // negative delays.
  if (!(delay.count() > 0)) {
    post(std::move(work));
    return;
  }
  asyncAt(scheduler_.clock().uptime() + delay, std::move(work));
}

void Queue::asyncAt(foundation::Duration uptime, std::function<void()> work) {
  // NaN means now; negative infinity passes the next check too and reaches postAt() as a deadline
  // already past.
  if (std::isnan(uptime.count())) uptime = scheduler_.clock().uptime();
  // A deadline that never comes: the work never runs, so it is not kept.
  if (std::isinf(uptime.count()) && uptime.count() > 0) return;
  postAt(uptime, std::move(work));
}

void Queue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  auto done = Group::create(scheduler_);
  done->enter();
  post([&work, done] {
    work();
    done->leave();
  });
  done->wait(foundation::Duration(INFINITY));
}

void Queue::async(std::shared_ptr<WorkItem> item) {
  if (!item) return;
  // The closure shares ownership of the item, so the caller may drop its own reference before the
  // work runs.
  post([item = std::move(item)] { item->perform(); });
}

void Queue::asyncAfter(foundation::Duration delay, std::shared_ptr<WorkItem> item) {
  if (!item) return;
  asyncAfter(delay, [item = std::move(item)] { item->perform(); });
}

}  // namespace oxmere::platform::dispatch
