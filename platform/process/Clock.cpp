#include "platform/process/Clock.h"

#include <chrono>
#include <thread>

#include "platform/foundation/Uptime.h"

namespace oxmere::platform::process {
namespace {

class SystemClock final : public Clock {
 public:
  foundation::Duration uptime() override { return foundation::systemUptime(); }
  foundation::Date now() override { return foundation::Date::now(); }
  void sleep(foundation::Duration duration) override {
    if (duration > foundation::Duration::zero()) std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& Clock::system() {
  // Never destroyed: threads that outlive main (a queue's worker, a timer) may still
  // ask it the time while static destructors run at exit.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

}  // namespace oxmere::platform::process
