#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/Group.h"

namespace oxmere::nowplaying {

// Hands one framework reply from the queue it arrives on to the thread waiting for it.
// The waiter gives up after its limit; a reply that comes later is stored and ignored.
// Share it (std::make_shared) between the waiter and the reply block. The wait runs
// on `scheduler`'s time, so a virtual scheduler delivers the reply while it waits.
template <class T>
class ReplyBox {
 public:
  explicit ReplyBox(platform::dispatch::Scheduler& scheduler)
      : group_(platform::dispatch::Group::create(scheduler)) {
    group_->enter();
  }

  // The reply; only the first call of put or done counts.
  void put(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    done();
  }
  // The reply came without a value.
  void done() {
    std::call_once(left_, [this] { group_->leave(); });
  }
  // The value, or nothing when no reply came within `timeout` or it carried none.
  std::optional<T> wait(platform::foundation::Duration timeout) {
    if (!group_->wait(timeout)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  std::shared_ptr<platform::dispatch::Group> group_;
  std::once_flag left_;
};

}  // namespace oxmere::nowplaying
