#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/process/Clock.h"

namespace platform::dispatch {

class Queue;

// Where queues, their delayed work and their timers get their threads and their
// time. System code takes a Scheduler& and creates every queue from it, so the
// same code runs on real threads and time (Scheduler::system()) or on virtual
// time in tests (VirtualScheduler).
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

  // The process-wide scheduler on real threads and the system clocks. Its main
  // queue is unique in the process, whichever shared object asks for it.
  static Scheduler& system();
};

// The number of threads currently serving queues of the system scheduler (the
// main queue's thread not counted). For tests that check that released queues
// do not leave threads behind.
std::size_t liveQueueThreads();

}  // namespace platform::dispatch
