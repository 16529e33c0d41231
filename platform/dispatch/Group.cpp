#include "platform/dispatch/Group.h"

#include <chrono>
#include <cmath>

#include "platform/dispatch/Queue.h"

namespace oxmere::platform::dispatch {

namespace {
// Longer than any real wait (about 31 years) and short enough for the clock's range.
constexpr double kForever = 1e9;
}  // namespace

std::shared_ptr<Group> Group::create(Scheduler& scheduler) { return std::make_shared<Group>(scheduler); }

Group::Group(Scheduler& scheduler) : scheduler_(scheduler) {}

void Group::enter() {
  std::lock_guard lock(mutex_);
  ++outstanding_;
}

void Group::leave() {
  std::vector<std::pair<std::shared_ptr<Queue>, std::function<void()>>> due;
  {
    std::lock_guard lock(mutex_);
    if (outstanding_ == 0) return;
    if (--outstanding_ > 0) return;
    due.swap(notifications_);
    emptied_.notify_all();
  }
  for (auto& [queue, work] : due) queue->async(std::move(work));
}

bool Group::isDone() const {
  std::lock_guard lock(mutex_);
  return outstanding_ == 0;
}

bool Group::wait(foundation::Duration timeout) {
  // Blocking the thread would stall a driven scheduler, the group's own or the
  // one whose work is waiting here: drive it instead.
  auto isDoneNow = [this] { return isDone(); };
  if (auto done = scheduler_.driveUntil(isDoneNow, timeout)) return *done;
  if (auto* driven = Scheduler::drivenOnThisThread(); driven && driven != &scheduler_) {
    if (auto done = driven->driveUntil(isDoneNow, timeout)) return *done;
  }
  std::unique_lock lock(mutex_);
  auto done = [this] { return outstanding_ == 0; };
  if (!(timeout.count() > 0)) return done();
  if (timeout.count() > kForever) {
    emptied_.wait(lock, done);
    return true;
  }
  // Rounded down and measured on the monotonic clock: never longer than asked.
  auto bound = std::chrono::floor<std::chrono::nanoseconds>(timeout);
  return emptied_.wait_until(lock, std::chrono::steady_clock::now() + bound, done);
}

void Group::notify(std::shared_ptr<Queue> queue, std::function<void()> work) {
  if (!queue) return;
  {
    std::lock_guard lock(mutex_);
    if (outstanding_ > 0) {
      notifications_.emplace_back(std::move(queue), std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
}

}  // namespace oxmere::platform::dispatch
