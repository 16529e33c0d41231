#pragma once

#include <cstdint>

namespace oxmere::helper {

// The state of one fan as the SMC reports it. Speeds are in revolutions per minute.
struct FanControlFanReading {
  int64_t index = 0;  // zero-based fan number, also the reading's identity
  double actualRPM = 0;
  double minimumRPM = 0;
  double maximumRPM = 0;
  double targetRPM = 0;
  bool isManuallyControlled = false;  // true when not under the system's automatic control

  int64_t id() const { return index; }

  friend bool operator==(const FanControlFanReading&, const FanControlFanReading&) = default;
};

}  // namespace oxmere::helper
