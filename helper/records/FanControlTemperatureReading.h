#pragma once

#include "helper/records/FanControlTemperatureSource.h"

namespace oxmere::helper {

// One aggregated temperature, in degrees Celsius.
struct FanControlTemperatureReading {
  FanControlTemperatureSource source = FanControlTemperatureSource::averageSoC;
  double celsius = 0;

  friend bool operator==(const FanControlTemperatureReading&, const FanControlTemperatureReading&) = default;
};

}  // namespace oxmere::helper
