#include "platform/dispatch/TimerSource.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "platform/dispatch/KernelTimer.h"
#include "platform/dispatch/Queue.h"

namespace oxmere::platform::dispatch {

struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
  // Held while a handler is called, and by cancel(): once cancel() returns no
  // handler runs any more. Recursive, so a handler may cancel its own timer.
  std::recursive_mutex calling;
  // Set before cancel() waits for `calling`, so that a fast timer cannot keep
  // taking it back from the canceller.
  std::atomic<bool> cancelling{false};
  std::mutex mutex;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<std::function<void()>> handler;
  double firstDeadline = 0;
  double interval = 0;
  bool scheduled = false;
  bool resumed = false;
  bool cancelled = false;
  // Changes with every schedule(); firings of an older schedule are ignored.
  std::uint64_t generation = 0;
  // On a system queue the kernel keeps the schedule; elsewhere (virtual time)
  // every firing is work submitted for its deadline.
  std::unique_ptr<detail::KernelTimer> kernel;
  bool kernelTried = false;

  bool repeats() const { return interval > 0 && std::isfinite(interval); }

  // Called with `mutex` held.
  void arm(double deadline) {
    if (!kernelTried) {
      kernelTried = true;
      kernel = detail::makeKernelTimer(*queue, [weak = weak_from_this()](std::uint64_t firedGeneration) {
        if (auto self = weak.lock()) self->fire(0, firedGeneration);
      });
    }
    if (kernel) {
      kernel->arm(deadline, repeats() ? interval : 0, generation);
      return;
    }
    queue->asyncAt(foundation::Duration(deadline),
                   [self = shared_from_this(), deadline, g = generation] { self->fire(deadline, g); });
  }

  void fire(double deadline, std::uint64_t firedGeneration) {
    if (cancelling.load()) return;
    std::lock_guard call(calling);
    std::shared_ptr<std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (cancelled || firedGeneration != generation) return;
      run = handler;
    }
    if (run && *run) (*run)();
    std::lock_guard lock(mutex);
    if (cancelled || firedGeneration != generation || !repeats() || kernel) return;
    // Next deadline on the schedule's grid, past the present: firings missed
    // while the queue was busy (or the handler was slow) fold into one.
    double now = queue->scheduler().clock().uptime().count();
    double next = deadline + interval;
    if (next <= now) next = deadline + (std::floor((now - deadline) / interval) + 1) * interval;
    arm(next);
  }
};

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<Queue> queue) {
  return std::make_shared<TimerSource>(std::move(queue));
}

TimerSource::TimerSource(std::shared_ptr<Queue> queue) : state_(std::make_shared<State>()) {
  state_->queue = std::move(queue);
}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::schedule(foundation::Duration startDelay, foundation::Duration interval,
                           foundation::Duration /*leeway*/) {
  // The leeway only allows lateness; firings here are as punctual as the
  // queue's thread allows, which is within any leeway a caller can ask for
  // on an idle queue.
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  if (!(startDelay.count() > 0)) startDelay = foundation::Duration::zero();
  state_->firstDeadline = (state_->queue->scheduler().clock().uptime() + startDelay).count();
  state_->interval = interval.count();
  state_->scheduled = true;
  ++state_->generation;
  if (state_->resumed) state_->arm(state_->firstDeadline);
}

void TimerSource::setEventHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->handler = std::make_shared<std::function<void()>>(std::move(handler));
}

void TimerSource::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled || state_->resumed) return;
  state_->resumed = true;
  if (state_->scheduled) state_->arm(state_->firstDeadline);
}

void TimerSource::cancel() {
  std::shared_ptr<Queue> queue;
  std::shared_ptr<std::function<void()>> handler;
  // Declared after the queue: stopped before the queue may be released.
  std::unique_ptr<detail::KernelTimer> kernel;
  {
    state_->cancelling.store(true);
    std::lock_guard call(state_->calling);
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Released outside the lock: dropping the last reference to either may run
    // arbitrary destructors.
    queue.swap(state_->queue);
    handler.swap(state_->handler);
    kernel.swap(state_->kernel);
  }
}

bool TimerSource::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace oxmere::platform::dispatch
