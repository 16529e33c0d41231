/*
 * Connects a queue's signal watch to a replaceable handler through a shared State. resume()
 * installs the watch once, each delivery goes through State::fire(), and cancel() empties the
 * State for good. Where both locks are needed, `calling` is taken before `mutex`.
 */
#include "platform/dispatch/SignalSource.h"

#include <mutex>

#include "platform/dispatch/Queue.h"

namespace oxmere::platform::dispatch {

struct SignalSource::State {
  // Held while the handler is called, and by cancel(): once cancel() returns no
  // handler runs any more. Recursive, so a handler may cancel its own source.
  std::recursive_mutex calling;
  // Guards the fields below. It is not recursive, so fire() releases it before the handler runs;
  // otherwise a handler calling cancel() or setEventHandler() would deadlock.
  std::mutex mutex;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<std::function<void()>> handler;
  std::unique_ptr<Queue::SignalWatch> watch;
  bool resumed = false;
  bool cancelled = false;

  void fire() {
    std::lock_guard call(calling);
    std::shared_ptr<std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      // Sharing the closure keeps it alive while it runs, even if it replaces itself or cancels
      // the source.
      run = handler;
    }
    if (run && *run) (*run)();
  }
};

std::shared_ptr<SignalSource> SignalSource::create(int signalNumber, std::shared_ptr<Queue> queue) {
  return std::make_shared<SignalSource>(signalNumber, std::move(queue));
}

SignalSource::SignalSource(int signalNumber, std::shared_ptr<Queue> queue)
    : signalNumber_(signalNumber), state_(std::make_shared<State>()) {
  state_->queue = std::move(queue);
}

SignalSource::~SignalSource() { cancel(); }

void SignalSource::setEventHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->handler = std::make_shared<std::function<void()>>(std::move(handler));
}

void SignalSource::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled || state_->resumed) return;
  state_->resumed = true;
  // A strong pointer would let the callback keep alive the State that owns its watch.
  std::weak_ptr<State> weak = state_;
  state_->watch = state_->queue->watchSignal(signalNumber_, [weak] {
    if (auto state = weak.lock()) state->fire();
  });
}

void SignalSource::cancel() {
  std::unique_ptr<Queue::SignalWatch> watch;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<std::function<void()>> handler;
  {
    std::lock_guard call(state_->calling);
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Swapped into locals so that their destructors, which may run code captured by the handler,
    // run after both locks are released.
    watch.swap(state_->watch);
    queue.swap(state_->queue);
    handler.swap(state_->handler);
  }
  // The watch goes first: it stops delivery before the queue may be released.
  watch.reset();
}

bool SignalSource::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace oxmere::platform::dispatch
