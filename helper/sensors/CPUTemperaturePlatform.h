#pragma once

#include <string_view>

namespace oxmere::helper {

// The chip family, which decides which SMC keys are CPU core sensors. The numbering
// is stable (stored as 0 to 8).
enum class CPUTemperaturePlatform : int {
  appleM1Family = 0,
  appleM2Family = 1,
  appleM3Family = 2,
  appleM4Family = 3,  // also the M4 Max, except the one configuration below
  appleM4ProFamily = 4,
  appleM4MaxFamily = 5,  // "Apple M4 Max" in a Mac16,5 with 10 performance and 4 efficiency cores
  appleM5Family = 6,
  unmappedAppleSilicon = 7,  // an Apple chip the key tables do not know
  generic = 8,               // anything else, and the A18 Pro
};

constexpr std::string_view toString(CPUTemperaturePlatform platform) {
  switch (platform) {
    case CPUTemperaturePlatform::appleM1Family: return "appleM1Family";
    case CPUTemperaturePlatform::appleM2Family: return "appleM2Family";
    case CPUTemperaturePlatform::appleM3Family: return "appleM3Family";
    case CPUTemperaturePlatform::appleM4Family: return "appleM4Family";
    case CPUTemperaturePlatform::appleM4ProFamily: return "appleM4ProFamily";
    case CPUTemperaturePlatform::appleM4MaxFamily: return "appleM4MaxFamily";
    case CPUTemperaturePlatform::appleM5Family: return "appleM5Family";
    case CPUTemperaturePlatform::unmappedAppleSilicon: return "unmappedAppleSilicon";
    case CPUTemperaturePlatform::generic: return "generic";
  }
  return "generic";
}

}  // namespace oxmere::helper
