#pragma once

#include <cstddef>
#include <functional>

namespace oxmere::platform::sysctl {

// The shape of sysctlbyname(3) for reading: with `oldp` null only the size is
// reported through `oldlenp`; otherwise up to *oldlenp bytes are copied and
// *oldlenp is set to the number written. Returns 0 on success, -1 on failure.
using Reader = std::function<int(const char* name, void* oldp, size_t* oldlenp)>;

int byName(const char* name, void* oldp, size_t* oldlenp);

// Replaces the process-wide reader (the simulated machine installs one; tests
// install fakes). Passing an empty function restores the default, which knows
// no names and fails every query, as a machine without these names would.
void setReader(Reader reader);

}  // namespace oxmere::platform::sysctl
