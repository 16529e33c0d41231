#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "helper/sensors/CPUTemperaturePlatform.h"
#include "helper/sensors/TemperatureSensorSelector.h"
#include "platform/foundation/Duration.h"

// The temperatures the application shows: one CPU value and a reading steadied over a
// few missed samples. The helper never calls them.
namespace oxmere::helper {

namespace TemperatureSensorSelector {

// The last good value of one sensor, used to bridge a few missed samples.
struct CachedSensorReading {
  double value = 0;      // degrees Celsius
  platform::foundation::Duration updatedAt{0};  // system uptime
  int64_t missedSamples = 0;

  friend bool operator==(const CachedSensorReading&, const CachedSensorReading&) = default;
};

// The hottest usable core sensor; without one, the hottest usable CPU reading; none
// when nothing is usable (usable: at least minimumChipTemperature and below 125).
std::optional<double> displayedCPUTemperature(const std::vector<KeyReading>& readings,
                                              CPUTemperaturePlatform platform);

// A good reading (above 1, below 125, at least `minimum`) refreshes the cache and is
// returned. A bad or missing one returns the cached value for up to four missed samples
// in a row while the cache is at most maxAge old; after that the cache is
// cleared and the result is none.
std::optional<double> stabilizedTemperature(std::optional<double> reading,
                                            std::optional<CachedSensorReading>& cache,
                                            platform::foundation::Duration now,
                                            platform::foundation::Duration maxAge, double minimum = 1);

}  // namespace TemperatureSensorSelector

}  // namespace oxmere::helper
