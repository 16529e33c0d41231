#pragma once

#include <chrono>

namespace oxmere::platform::foundation {

// The one type for a length of time: seconds with a fraction, so arithmetic on
// it is the same floating-point arithmetic as on the plain seconds the wire,
// JSON and state files carry. Convert only at those edges (count(), Duration(x)).
//
// An uptime reading is also a Duration: the time since boot (see Clock::uptime).
using Duration = std::chrono::duration<double>;

}  // namespace oxmere::platform::foundation
