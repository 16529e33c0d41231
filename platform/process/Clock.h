#pragma once

#include "platform/foundation/Date.h"
#include "platform/foundation/Duration.h"

namespace oxmere::platform::process {

// Where time comes from: the system uptime clock, the wall clock, and sleeping
// the calling thread. Logic that waits or measures takes a Clock so that tests
// can run it on virtual time.
class Clock {
 public:
  virtual ~Clock() = default;

  // Time since boot, not advancing during sleep, immune to wall-clock changes.
  virtual foundation::Duration uptime() = 0;
  // The wall clock.
  virtual foundation::Date now() = 0;
  // Blocks the calling thread for the given time (virtual clocks advance instead).
  virtual void sleep(foundation::Duration duration) = 0;

  // The real clocks of this machine.
  static Clock& system();
};

}  // namespace oxmere::platform::process
