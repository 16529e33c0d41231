#pragma once

#include "platform/foundation/Duration.h"

namespace oxmere::platform::foundation {

// Time the system has been awake since boot: does not advance while the
// machine sleeps and never jumps when the wall clock is changed.
Duration systemUptime();

}  // namespace oxmere::platform::foundation
