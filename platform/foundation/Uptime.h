#pragma once

namespace platform::foundation {

// Seconds the system has been awake since boot: does not advance while the
// machine sleeps and never jumps when the wall clock is changed.
double systemUptime();

}  // namespace platform::foundation
