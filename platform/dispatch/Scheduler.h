#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/process/Clock.h"

namespace oxmere::platform::dispatch {

class Queue;

// Where queues, their delayed work and their timers get their threads and their
// time. System code takes a Scheduler& and creates every queue from it, so the
// same code runs on real threads and time (Scheduler::system()) or on a
// scheduler whose work runs only when a caller drives it (the tests' virtual
// time).
class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // A new serial queue. See Queue for the contract.
  virtual std::shared_ptr<Queue> makeQueue(std::string label) = 0;

  // The one main queue of this scheduler; its work runs only while runMain() runs.
  virtual std::shared_ptr<Queue> mainQueue() = 0;

  // Serves the main queue on the calling thread. On the system scheduler it returns
  // only after stopMain(); it throws std::logic_error if it is already running.
  virtual void runMain() = 0;

  // Makes a running runMain() return once the work item in progress (if any) is
  // done. Does nothing when runMain() is not running.
  virtual void stopMain() = 0;

  // The uptime, wall clock and sleep that go with this scheduler's timing.
  virtual process::Clock& clock() = 0;

  // For a caller about to block until `done()` holds (Group::wait). A scheduler
  // whose work runs only when it is driven runs that work here instead, until
  // `done()` holds or `timeout` has passed on its clock, and returns
  // `done()`; blocking would wait forever for work nobody runs. A scheduler on
  // real threads returns nullopt, and the caller blocks its thread.
  virtual std::optional<bool> driveUntil(const std::function<bool()>& done, foundation::Duration timeout);

  // The driven scheduler whose work the calling thread is running, or null. A
  // wait on a system object from such work still has to drive that scheduler.
  static Scheduler* drivenOnThisThread();

  // Marks the calling thread as running work of `scheduler` (null: of none) for
  // as long as it lives. Driven schedulers wrap each work item in one.
  class DrivingScope {
   public:
    explicit DrivingScope(Scheduler* scheduler);
    ~DrivingScope();
    DrivingScope(const DrivingScope&) = delete;
    DrivingScope& operator=(const DrivingScope&) = delete;

   private:
    Scheduler* previous_;
  };

  // The process-wide scheduler on real threads and the system clocks. Its main
  // queue is unique in the process, whichever shared object asks for it.
  static Scheduler& system();
};

}  // namespace oxmere::platform::dispatch
