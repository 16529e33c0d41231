/*
 * Simulates a set of serial queues on a clock that moves only when a thread drives it. Submitted
 * work goes into one map ordered by deadline; runNext takes the earliest item whose queue is free,
 * moves uptime to its deadline and calls it, and the driving methods are loops or wrappers around
 * that step. The scheduler, its queues and its signal watches share one State, so a queue or watch
 * that outlives the scheduler still finds a valid mutex. Closures are called without that mutex
 * held, because they may submit work or drive the scheduler themselves.
 */
#include "tests/support/VirtualScheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/Queue.h"

namespace oxmere::platform::dispatch {
namespace {

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

struct QueueCore {
  bool busy = false;  // guarded by State::mutex
};

thread_local const QueueCore* currentCore = nullptr;

struct Item {
  std::shared_ptr<QueueCore> queue;
  std::function<void()> work;
};

struct SignalEntry {
  int signalNumber;
  std::shared_ptr<QueueCore> queue;
  std::function<void()> onSignal;
};

}  // namespace

struct VirtualScheduler::State {
  VirtualScheduler* owner = nullptr;  // null once the scheduler is gone
  std::mutex mutex;
  double uptime = 0;
  double wallOffset = 0;  // wall clock = uptime + wallOffset (reference-date seconds)
  // Numbers work items and signal watches alike, and is advanced only under the mutex. It keeps
  // items with equal deadlines apart and in submission order.
  std::uint64_t sequence = 0;
  std::map<std::pair<double, std::uint64_t>, Item> items;  // by deadline, then submission
  std::map<std::uint64_t, SignalEntry> signals;
  bool stopRequested = false;

  void add(const std::shared_ptr<QueueCore>& queue, std::optional<double> deadline,
           std::function<void()> work) {
    std::lock_guard lock(mutex);
    // A deadline already past is raised to the present: at uptime 1000, a deadline of 990 is
    // stored as 1000 and runs after items already queued for 1000.
    double due = deadline ? std::max(*deadline, uptime) : uptime;
    items.emplace(std::make_pair(due, sequence++), Item{queue, std::move(work)});
  }

  // Drops the queue's delayed work that is not yet due. Work that is due stays
  // and runs, as it would on a real thread that drains its queue.
  void release(const QueueCore* queue) {
    std::vector<Item> dropped;
    {
      std::lock_guard lock(mutex);
      for (auto it = items.begin(); it != items.end();) {
        if (it->second.queue.get() == queue && it->first.first > uptime) {
          dropped.push_back(std::move(it->second));
          it = items.erase(it);
        } else {
          ++it;
        }
      }
    }
    // `dropped` goes out of scope here, without the lock: closures may own
    // other queues whose release takes it again.
  }

  // Runs the earliest item due at or before `limit` (no limit given: due now)
  // whose queue is not busy, moving time up to its deadline. Returns whether one ran.
  bool runNext(std::optional<double> limit) {
    Item item;
    VirtualScheduler* scheduler = nullptr;
    {
      std::lock_guard lock(mutex);
      scheduler = owner;
      double until = limit ? *limit : uptime;
      // Items of busy queues are stepped over. If an item of queue A drives up to 1003 while A has
      // work at 1001 and B at 1002, B's item runs and A's stays in the map.
      auto it = items.begin();
      while (it != items.end() && it->first.first <= until && it->second.queue->busy) ++it;
      if (it == items.end() || it->first.first > until) return false;
      // An item stepped over at 1001 may start only once uptime is 1002; the maximum keeps time
      // from going back.
      uptime = std::max(uptime, it->first.first);
      item = std::move(it->second);
      items.erase(it);
      // Set under the same lock that chose the item, so a second driving thread cannot start
      // another item of this queue.
      item.queue->busy = true;
    }
    // Cleanup sits in a destructor so that it also happens when the work throws. The previous core
    // is put back, not null, since this may be a nested run inside another item.
    struct Finish {
      State& state;
      Item& item;
      const QueueCore* previous = currentCore;
      ~Finish() {
        currentCore = previous;
        auto queue = std::move(item.queue);
        item.work = nullptr;  // destroyed without the lock held
        std::lock_guard lock(state.mutex);
        queue->busy = false;
      }
    } finish{*this, item};
    currentCore = item.queue.get();
    // A group waited on from this work drives this scheduler, not the thread.
    Scheduler::DrivingScope driving(scheduler);
    item.work();
    return true;
  }

  void advanceTo(double target) {
    while (runNext(target)) {
    }
    std::lock_guard lock(mutex);
    uptime = std::max(uptime, target);
  }
};

namespace {

class VirtualSignalWatch final : public Queue::SignalWatch {
 public:
  VirtualSignalWatch(std::shared_ptr<VirtualScheduler::State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  ~VirtualSignalWatch() override {
    // Declared before the lock, so destroyed after it is released: the handler may own a queue
    // whose destructor takes the same mutex.
    std::function<void()> dropped;
    std::lock_guard lock(state_->mutex);
    auto it = state_->signals.find(id_);
    if (it == state_->signals.end()) return;
    dropped = std::move(it->second.onSignal);
    state_->signals.erase(it);
  }

 private:
  std::shared_ptr<VirtualScheduler::State> state_;
  std::uint64_t id_;
};

class VirtualQueue final : public Queue {
 public:
  VirtualQueue(std::string label, Scheduler& scheduler, std::shared_ptr<VirtualScheduler::State> state)
      : Queue(std::move(label), scheduler), state_(std::move(state)), core_(std::make_shared<QueueCore>()) {}

  ~VirtualQueue() override { state_->release(core_.get()); }

  bool isCurrent() const override { return currentCore == core_.get(); }

  std::unique_ptr<SignalWatch> watchSignal(int signalNumber, std::function<void()> onSignal) override {
    std::lock_guard lock(state_->mutex);
    auto id = state_->sequence++;
    state_->signals.emplace(id, SignalEntry{signalNumber, core_, std::move(onSignal)});
    return std::make_unique<VirtualSignalWatch>(state_, id);
  }

 protected:
  void post(std::function<void()> work) override { state_->add(core_, std::nullopt, std::move(work)); }
  void postAt(foundation::Duration uptime, std::function<void()> work) override {
    state_->add(core_, uptime.count(), std::move(work));
  }

 private:
  std::shared_ptr<VirtualScheduler::State> state_;
  std::shared_ptr<QueueCore> core_;
};

}  // namespace

VirtualScheduler::VirtualScheduler()
    : VirtualScheduler(foundation::Duration(1000), foundation::Date::fromUnix(1767225600)) {}

VirtualScheduler::VirtualScheduler(foundation::Duration startUptime, foundation::Date startDate)
    : state_(std::make_shared<State>()) {
  state_->owner = this;
  state_->uptime = startUptime.count();
  state_->wallOffset = startDate.timeIntervalSinceReferenceDate - startUptime.count();
  main_ = makeQueue("main");
}

// Remaining work and handlers are swapped into locals that outlive the lock, since destroying
// their closures can destroy queues and watches that take it again. Those then find the maps empty
// and have nothing to remove.
VirtualScheduler::~VirtualScheduler() {
  main_.reset();
  std::map<std::pair<double, std::uint64_t>, Item> dropped;
  std::map<std::uint64_t, SignalEntry> signals;
  {
    std::lock_guard lock(state_->mutex);
    state_->owner = nullptr;
    dropped.swap(state_->items);
    signals.swap(state_->signals);
  }
}

std::shared_ptr<Queue> VirtualScheduler::makeQueue(std::string label) {
  return std::make_shared<VirtualQueue>(std::move(label), *this, state_);
}

std::shared_ptr<Queue> VirtualScheduler::mainQueue() { return main_; }

void VirtualScheduler::runMain() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopRequested = false;
  }
  while (state_->runNext(kNoLimit)) {
    std::lock_guard lock(state_->mutex);
    // Checked after each item, so a stop requested by a work item lets that item finish first.
    if (state_->stopRequested) break;
  }
}

void VirtualScheduler::stopMain() {
  std::lock_guard lock(state_->mutex);
  state_->stopRequested = true;
}

foundation::Duration VirtualScheduler::uptime() {
  std::lock_guard lock(state_->mutex);
  return foundation::Duration(state_->uptime);
}

foundation::Date VirtualScheduler::now() {
  std::lock_guard lock(state_->mutex);
  return foundation::Date{state_->uptime + state_->wallOffset};
}

void VirtualScheduler::sleep(foundation::Duration duration) {
  if (!(duration.count() > 0)) return;
  advance(duration);
}

void VirtualScheduler::advance(foundation::Duration duration) {
  // Zero, negative and NaN durations all count as 0, which still runs what is due now; sleep
  // returns early for them and runs nothing.
  double seconds = duration.count() > 0 ? duration.count() : 0;
  state_->advanceTo(uptime().count() + seconds);
}

void VirtualScheduler::runUntilIdle() {
  while (state_->runNext(std::nullopt)) {
  }
}

bool VirtualScheduler::runUntil(const std::function<bool()>& done, foundation::Duration timeout) {
  if (done()) return true;
  if (!(timeout.count() > 0)) return false;
  double deadline = uptime().count() + timeout.count();
  while (state_->runNext(deadline)) {
    if (done()) return true;
  }
  // With an endless timeout the loop ends when no runnable work is left, and uptime stays at the
  // last deadline instead of becoming infinite.
  if (std::isfinite(deadline)) {
    std::lock_guard lock(state_->mutex);
    state_->uptime = std::max(state_->uptime, deadline);
  }
  return done();
}

std::optional<bool> VirtualScheduler::driveUntil(const std::function<bool()>& done,
                                                 foundation::Duration timeout) {
  return runUntil(done, timeout);
}

void VirtualScheduler::setWallClock(foundation::Date date) {
  std::lock_guard lock(state_->mutex);
  state_->wallOffset = date.timeIntervalSinceReferenceDate - state_->uptime;
}

void VirtualScheduler::shiftWallClock(foundation::Duration offset) {
  std::lock_guard lock(state_->mutex);
  state_->wallOffset += offset.count();
}

bool VirtualScheduler::deliverSignal(int signalNumber) {
  std::vector<std::pair<std::shared_ptr<QueueCore>, std::function<void()>>> deliveries;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, entry] : state_->signals) {
      // The handler is copied, so the watch stays registered for the next signal. Submission waits
      // until the lock is released because add takes the same mutex.
      if (entry.signalNumber == signalNumber) deliveries.emplace_back(entry.queue, entry.onSignal);
    }
  }
  for (auto& [queue, onSignal] : deliveries) state_->add(queue, std::nullopt, std::move(onSignal));
  return !deliveries.empty();
}

std::size_t VirtualScheduler::pendingCount() {
  std::lock_guard lock(state_->mutex);
  // An item being run is not counted: runNext removes it before calling it.
  return state_->items.size();
}

}  // namespace oxmere::platform::dispatch
