#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/Scheduler.h"

namespace oxmere::platform::dispatch {

// Tracks a number of outstanding tasks: enter() before each, leave() when it is
// done. wait() blocks until every entered task has left or the timeout passes;
// notify() schedules work for the moment they all have.
//
// wait() blocks the calling thread and never waits longer than asked. On a
// driven scheduler (the group's own, or the one whose work calls wait(); see
// Scheduler::driveUntil) it runs that scheduler's other work instead, until the
// group is done or the timeout has passed on that scheduler's clock.
class Group {
 public:
  static std::shared_ptr<Group> create(Scheduler& scheduler = Scheduler::system());

  explicit Group(Scheduler& scheduler);
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void enter();
  // A leave() without a matching enter() is ignored, so a reply delivered twice
  // cannot make the count negative and release a later waiter early.
  void leave();

  // Returns true when every entered task has left, false after `timeout`
  // (infinity waits without limit, except on a driven scheduler, where it gives
  // up once no work is left; negative or NaN only checks).
  bool wait(foundation::Duration timeout);

  // Submits `work` to `queue` once the group is empty (at once if it is now).
  void notify(std::shared_ptr<Queue> queue, std::function<void()> work);

 private:
  bool isDone() const;

  Scheduler& scheduler_;
  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  long outstanding_ = 0;
  std::vector<std::pair<std::shared_ptr<Queue>, std::function<void()>>> notifications_;
};

}  // namespace oxmere::platform::dispatch
