#include "platform/foundation/Uptime.h"

#include <ctime>

namespace oxmere::platform::foundation {

Duration systemUptime() {
  // CLOCK_MONOTONIC excludes suspend on Linux, matching an awake-time uptime.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Duration(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

}  // namespace oxmere::platform::foundation
