#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Scheduler.h"

namespace oxmere::platform::dispatch {

class WorkItem;

// A serial queue: work submitted to it runs one item at a time, never
// overlapping, immediate work in submission order and delayed work at or after
// its deadline (items with the same deadline in submission order).
//
// Queues are shared objects created from a Scheduler (Scheduler::makeQueue or
// Queue::create). On the system scheduler every queue is served by its own
// thread, so a queue that blocks waiting for work on another queue never starves
// it. When the last reference to a queue goes away, work already submitted with
// async() still runs (the serving thread then ends); delayed work whose deadline
// has not been reached by then is dropped without running. A closure that must
// keep its queue alive simply holds a reference to it.
//
// Work must not throw: an exception escaping work on the system scheduler ends
// the process (on a driven scheduler it reaches whoever drives it).
class Queue {
 public:
  static std::shared_ptr<Queue> create(std::string label, Scheduler& scheduler = Scheduler::system());

  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }
  Scheduler& scheduler() const { return scheduler_; }

  // Thread-safe; callable from any thread, including work running on this queue.
  void async(std::function<void()> work);
  // Runs `work` no earlier than `delay` from now on the scheduler's uptime clock
  // (negative or NaN delays count as zero).
  void asyncAfter(foundation::Duration delay, std::function<void()> work);
  // Runs `work` no earlier than the moment `uptime` of the scheduler's uptime clock.
  void asyncAt(foundation::Duration uptime, std::function<void()> work);

  // Runs `work` on this queue and returns when it has run. Called from work of
  // this very queue it runs `work` at once (instead of waiting for itself). On a
  // driven scheduler the caller drives it until the work has run.
  void sync(const std::function<void()>& work);

  // Work items: run through WorkItem::perform, so a cancelled item does nothing.
  void async(std::shared_ptr<WorkItem> item);
  void asyncAfter(foundation::Duration delay, std::shared_ptr<WorkItem> item);

  // True when the caller runs as work of this queue.
  virtual bool isCurrent() const = 0;

  // Delivery of a process signal as work on this queue; see SignalSource.
  class SignalWatch {
   public:
    virtual ~SignalWatch() = default;  // stops delivery
  };
  virtual std::unique_ptr<SignalWatch> watchSignal(int signalNumber, std::function<void()> onSignal) = 0;

 protected:
  Queue(std::string label, Scheduler& scheduler) : label_(std::move(label)), scheduler_(scheduler) {}

  virtual void post(std::function<void()> work) = 0;
  virtual void postAt(foundation::Duration uptime, std::function<void()> work) = 0;

 private:
  const std::string label_;
  Scheduler& scheduler_;
};

}  // namespace oxmere::platform::dispatch
