#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/Duration.h"

namespace oxmere::platform::dispatch {

class Queue;

// A repeating (or one-shot) timer whose handler runs as work on a queue.
//
// Created suspended: schedule() sets the first deadline (measured from the call,
// on the queue's scheduler's uptime clock), the interval and the leeway;
// setEventHandler() sets what runs; resume() starts it. A firing never comes
// before its deadline; it normally comes within the leeway after it. Deadlines
// follow the schedule, not the moment the previous handler ran, and firings
// missed while the queue was busy are folded into one.
//
// cancel() is idempotent and may be called from any thread, the handler
// included. Called elsewhere than in the handler, it waits for a handler that
// is running to finish, so that once it returns no handler runs any more and
// what the handler uses may go away (do not call it while holding a lock the
// handler takes). The handler is released then. Destroying the TimerSource
// cancels it. The timer keeps its queue alive until it is cancelled.
class TimerSource {
 public:
  static std::shared_ptr<TimerSource> create(std::shared_ptr<Queue> queue);

  explicit TimerSource(std::shared_ptr<Queue> queue);
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // A non-positive or infinite interval makes a one-shot timer. Calling it again
  // replaces the schedule (pending firings of the old one are dropped).
  void schedule(foundation::Duration startDelay, foundation::Duration interval,
                foundation::Duration leeway = foundation::Duration::zero());
  void setEventHandler(std::function<void()> handler);
  void resume();
  void cancel();
  bool isCancelled() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace oxmere::platform::dispatch
