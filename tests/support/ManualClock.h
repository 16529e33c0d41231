#pragma once

#include "platform/process/Clock.h"

namespace testsupport {

// Virtual time: sleeping advances it at once.
class ManualClock : public platform::process::Clock {
 public:
  explicit ManualClock(double start = 1000) : time(start) {}
  double time;
  double uptime() override { return time; }
  platform::foundation::Date now() override { return {time}; }
  void sleep(double seconds) override { time += seconds; }
};

}  // namespace testsupport
