#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Scheduler.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Duration.h"
#include "platform/process/Clock.h"

namespace oxmere::platform::dispatch {

// A scheduler on virtual time, for tests and benchmarks only (never linked into
// what ships). Its queues run their work on whichever
// thread drives the scheduler (normally the test thread), only when it is driven:
//
//   advance(d)       runs, in deadline order, everything due up to now + d
//                    (including work and timer firings scheduled meanwhile),
//                    moving time to each deadline as it goes, and ends at now + d;
//   runUntilIdle()   runs everything due now, without moving time;
//   runUntil(p, t)   runs work in deadline order until p() holds or t of virtual
//                    time has passed.
//
// Each queue stays serial: an item never starts while another item of the same
// queue runs, even when a work item drives the scheduler itself (sleep(), a
// Group::wait): such nested driving runs other queues' work only.
//
// It is also the process::Clock of that world: uptime() and now() move together
// as time advances, sleep() advances time (running other queues' due work, as
// real threads would meanwhile), and the wall clock can be set or shifted on its
// own, as when the user changes the date.
//
// Thread-safe: other threads may submit work to its queues at any time. Queues
// must not be used after their scheduler is destroyed; pending work is dropped
// then.
class VirtualScheduler final : public Scheduler, public process::Clock {
 public:
  // Defaults: uptime 1000 s, wall clock 2026-01-01 00:00:00 UTC.
  VirtualScheduler();
  explicit VirtualScheduler(foundation::Duration startUptime,
                            foundation::Date startDate = foundation::Date::fromUnix(1767225600));
  ~VirtualScheduler() override;

  // Scheduler
  std::shared_ptr<Queue> makeQueue(std::string label) override;
  std::shared_ptr<Queue> mainQueue() override;
  // Runs the main queue and every other queue, advancing time from deadline to
  // deadline, until stopMain() is called or no work is left at all.
  void runMain() override;
  void stopMain() override;
  process::Clock& clock() override { return *this; }
  // Runs this scheduler's work, as runUntil does: a wait never blocks the thread.
  std::optional<bool> driveUntil(const std::function<bool()>& done, foundation::Duration timeout) override;

  // process::Clock
  foundation::Duration uptime() override;
  foundation::Date now() override;
  void sleep(foundation::Duration duration) override;

  void advance(foundation::Duration duration);
  void runUntilIdle();
  bool runUntil(const std::function<bool()>& done, foundation::Duration timeout);

  // Moves the wall clock only; uptime is unchanged.
  void setWallClock(foundation::Date date);
  void shiftWallClock(foundation::Duration offset);

  // Submits the handlers of the resumed signal sources for this signal on this
  // scheduler's queues. Returns whether any source was watching it.
  bool deliverSignal(int signalNumber);

  // Work items submitted and not yet run (delayed ones included).
  std::size_t pendingCount();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Queue> main_;
};

}  // namespace oxmere::platform::dispatch
