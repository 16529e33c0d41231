/*
 * Chooses a CPU temperature from a set of readings, and separately steadies a single reading over
 * gaps. The steadying state lives in the caller's cache, so each sensor needs its own, passed
 * again on every call.
 */
#include "helper/app/DisplayedTemperature.h"

#include <algorithm>

namespace oxmere::helper {

namespace TemperatureSensorSelector {
namespace {

constexpr double maximumChipTemperature = 125;

bool usable(double value) { return value >= minimumChipTemperature && value < maximumChipTemperature; }

}  // namespace

std::optional<double> displayedCPUTemperature(const std::vector<KeyReading>& readings,
                                              CPUTemperaturePlatform platform) {
  std::optional<double> hottestCore;
  std::optional<double> hottestAny;
  for (const auto& [key, value] : readings) {
    if (!usable(value)) continue;  // also drops NaN
    hottestAny = std::max(hottestAny.value_or(value), value);
    if (isCPUCoreKey(key, platform)) hottestCore = std::max(hottestCore.value_or(value), value);
  }
  // A core reading wins even when another sensor is hotter: a core at 60 beats a non-core key at
  // 80.
  return hottestCore ? hottestCore : hottestAny;
}

std::optional<double> stabilizedTemperature(std::optional<double> reading,
                                            std::optional<CachedSensorReading>& cache,
                                            platform::foundation::Duration now,
                                            platform::foundation::Duration maxAge, double minimum) {
  // NaN fails these comparisons and counts as a missed sample.
  if (reading && *reading > 1 && *reading < maximumChipTemperature && *reading >= minimum) {
    cache = CachedSensorReading{*reading, now, 0};
    return reading;
  }
  if (!cache) return std::nullopt;
  const int64_t missed = cache->missedSamples + 1;
  if (missed <= 4 && now - cache->updatedAt <= maxAge) {
    // updatedAt stays at the last good reading, so age keeps growing across misses. The fifth miss
    // in a row clears the cache, even within maxAge.
    cache->missedSamples = missed;
    return cache->value;
  }
  cache.reset();
  return std::nullopt;
}

}  // namespace TemperatureSensorSelector

}  // namespace oxmere::helper
