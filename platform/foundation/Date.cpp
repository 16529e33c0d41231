/*
 * Reads the real-time clock and joins seconds and nanoseconds into one fractional Unix time.
 */
#include "platform/foundation/Date.h"

#include <ctime>

namespace oxmere::platform::foundation {

Date Date::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fromUnix(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

}  // namespace oxmere::platform::foundation
