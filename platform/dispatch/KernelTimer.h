#pragma once

// Inside libOxmereDispatch only: not part of its public headers.

#include <cstdint>
#include <functional>
#include <memory>

namespace oxmere::platform::dispatch {

class Queue;

namespace detail {

// A timerfd watched by the reactor of a system queue's thread. The kernel keeps
// a periodic schedule by itself (on its grid, expirations missed meanwhile
// counted as one wake-up), so a repeating timer costs a wake-up and its reads
// a firing instead of two re-arms of the reactor's own timer each time.
class KernelTimer {
 public:
  virtual ~KernelTimer() = default;  // stops it; no expiry is reported after

  // First expiry at `firstDeadline` on the uptime clock, then every `interval`
  // seconds (once only when not positive and finite). Replaces the previous
  // schedule, expirations of which are forgotten. `tag` is handed to every
  // expiry of this schedule. Any thread; takes effect on the queue's thread
  // (at once when called there).
  virtual void arm(double firstDeadline, double interval, std::uint64_t tag) = 0;
};

// `onExpiry(tag)` runs as work of `queue`. Null when the queue is not one of
// the system scheduler's: its time is someone else's to keep.
std::unique_ptr<KernelTimer> makeKernelTimer(Queue& queue, std::function<void(std::uint64_t tag)> onExpiry);

}  // namespace detail
}  // namespace oxmere::platform::dispatch
