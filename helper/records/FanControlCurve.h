#pragma once

#include <vector>

#include "helper/records/FanControlCurvePoint.h"
#include "helper/records/FanControlTemperatureSource.h"

namespace oxmere::helper {

// A curve tied to one temperature source; the points keep the order they were given in.
struct FanControlCurve {
  FanControlTemperatureSource sensor = FanControlTemperatureSource::hottestSoC;
  std::vector<FanControlCurvePoint> points;

  friend bool operator==(const FanControlCurve&, const FanControlCurve&) = default;
};

}  // namespace oxmere::helper
