#pragma once

#include <vector>

#include "helper/wire/FanControlCurvePoint.h"
#include "helper/wire/FanControlTemperatureSource.h"

// A curve tied to one temperature source; the points keep the order they were given in.
struct FanControlCurve {
  FanControlTemperatureSource sensor = FanControlTemperatureSource::hottestSoC;
  std::vector<FanControlCurvePoint> points;

  friend bool operator==(const FanControlCurve&, const FanControlCurve&) = default;
};
