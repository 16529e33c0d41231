#pragma once

#include <cstdint>

namespace oxmere::helper {

// One point of a temperature curve: at `temperature` degrees Celsius the fans run at
// `coolingLevel` percent of their range.
struct FanControlCurvePoint {
  int64_t temperature = 0;
  int64_t coolingLevel = 0;

  friend bool operator==(const FanControlCurvePoint&, const FanControlCurvePoint&) = default;
};

}  // namespace oxmere::helper
