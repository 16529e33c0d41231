/*
 * Pure decision rules for fan control: they check raw readings and settings, turn temperatures
 * into a cooling level and a level into a fan speed, and say when a session has to end. Aggregated
 * temperatures have the form the curve functions take, and the resulting level is what the target
 * calculation accepts. Nothing is remembered between calls, so the previous level, failure counts
 * and heartbeat age come in as arguments. Unusable input mostly gives an empty optional or false,
 * which callers must handle before using a value.
 */
#include "helper/policy/FanControlPolicy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace oxmere::helper {

namespace FanControlPolicy {
namespace {

// Exclusive upper limit, the same bound validTemperature applies to the aggregated values.
constexpr double maximumChipTemperature = 125;

bool usableChipTemperature(double value) {
  return std::isfinite(value) && value >= TemperatureSensorSelector::minimumChipTemperature &&
         value < maximumChipTemperature;
}

// The level all curves ask for, or none when a curve's sensor has no valid reading.
std::optional<int64_t> evaluatedCurveCoolingLevel(
    const std::vector<FanControlCurve>& curves,
    const std::vector<FanControlTemperatureReading>& temperatures) {
  // Validation also guarantees at least one curve, so the level is set once the loop finishes.
  if (!validCurves(curves)) return std::nullopt;
  // One slot per source, indexed by ordinal; a source without a reading stays empty, which is
  // different from a reading of zero.
  std::array<std::optional<double>, allFanControlTemperatureSources.size()> bySource;
  for (const auto& reading : temperatures) bySource[ordinal(reading.source)] = reading.celsius;  // last wins
  std::optional<int64_t> level;
  for (const auto& curve : curves) {
    const auto& reading = bySource[ordinal(curve.sensor)];
    if (!reading || !validTemperature(*reading)) return std::nullopt;  // one missing sensor voids all
    // The most demanding curve wins: if one asks for 40 and another for 65, the result is 65.
    level = std::max(level.value_or(minimumCoolingLevel), interpolatedCoolingLevel(curve.points, *reading));
  }
  return level;
}

}  // namespace

bool isAutomaticMode(uint8_t mode) { return mode == 0 || mode == 3; }

std::optional<int64_t> fanCount(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double rounded = std::round(value);  // halves away from zero
  // Tolerates small floating-point noise only: 2.0004 counts as 2 fans, while 2.01 is refused.
  if (!(std::fabs(value - rounded) < 0.001)) return std::nullopt;
  // Compare as doubles before converting, so a huge value cannot trap.
  if (rounded < 1 || rounded > static_cast<double>(maximumFanCount)) return std::nullopt;
  return static_cast<int64_t>(rounded);
}

// The strict comparison guarantees a positive span between the bounds; a minimum of 0 is allowed,
// but equal bounds are not.
bool validBounds(double minimum, double maximum) {
  return std::isfinite(minimum) && minimum >= 0 && std::isfinite(maximum) && maximum <= maximumSaneRPM &&
         minimum < maximum;
}

bool validReading(double value) { return std::isfinite(value) && value >= 0 && value <= maximumSaneRPM; }

// A level between two steps is refused, not rounded.
bool validCoolingLevel(int64_t level) {
  return level >= minimumCoolingLevel && level <= maximumCoolingLevel && level % coolingLevelStep == 0;
}

bool validTemperature(double value) { return std::isfinite(value) && value >= 1 && value < 125; }

bool targetRPMMatches(double target, double expected) {
  if (!std::isfinite(target) || !std::isfinite(expected)) return false;
  // The tolerance is 0.1% of the expected speed but at least 2 RPM: 2 RPM at 1500, 6 RPM at 6000.
  return std::fabs(target - expected) <= std::max(expected * 0.001, 2.0);
}

// Without the key there is nothing to write, so the condition already holds.
bool forceTestSatisfied(bool keyExists, bool writeSucceeded) { return !keyExists || writeSucceeded; }

std::optional<double> coolingTargetRPM(double minimum, double maximum, int64_t level) {
  if (!validBounds(minimum, maximum) || !validCoolingLevel(level)) return std::nullopt;
  // Linear between the bounds: with 1200 and 6000 RPM, level 50 gives 1200 + 4800 * 50 / 100 =
  // 3600 RPM.
  return minimum + ((maximum - minimum) * static_cast<double>(level)) / 100;
}

bool validConfiguration(const FanControlConfiguration& configuration) {
  // Only the settings of the selected mode are checked, so a manual configuration passes even if
  // its curves are invalid.
  switch (configuration.mode) {
    case FanControlMode::system: return true;
    case FanControlMode::manual: return validCoolingLevel(configuration.manualLevel);
    case FanControlMode::curve: return validCurves(configuration.curves);
  }
  return false;
}

bool validCurves(const std::vector<FanControlCurve>& curves) {
  if (curves.empty() || curves.size() > static_cast<size_t>(maximumCurveCount)) return false;
  std::set<FanControlTemperatureSource> sensors;
  for (const auto& curve : curves) sensors.insert(curve.sensor);
  // The set drops duplicates, so a smaller size means two curves share a sensor.
  if (sensors.size() != curves.size()) return false;
  return std::all_of(curves.begin(), curves.end(), validCurve);
}

bool validCurve(const FanControlCurve& curve) {
  const auto& points = curve.points;
  if (points.size() < static_cast<size_t>(minimumCurvePointCount) ||
      points.size() > static_cast<size_t>(maximumCurvePointCount)) {
    return false;
  }
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& point = points[i];
    if (point.temperature < minimumCurveTemperature || point.temperature > maximumCurveTemperature)
      return false;
    if (!validCoolingLevel(point.coolingLevel)) return false;
    // Temperatures must strictly rise, which keeps the divisor in interpolatedCoolingLevel above
    // zero. Levels may stay flat but not fall.
    if (i > 0 && point.temperature <= points[i - 1].temperature) return false;
    if (i > 0 && point.coolingLevel < points[i - 1].coolingLevel) return false;
  }
  return true;
}

int64_t interpolatedCoolingLevel(const std::vector<FanControlCurvePoint>& points, double temperature) {
  if (points.empty()) return 0;
  if (temperature <= static_cast<double>(points.front().temperature)) return points.front().coolingLevel;
  // NaN fails the comparison above and is caught here, giving the last point's level, the highest
  // one in a valid curve.
  if (std::isnan(temperature) || temperature >= static_cast<double>(points.back().temperature) ||
      points.size() == 1) {
    return points.back().coolingLevel;
  }
  // The temperature is above the first point here, so the search starts at the second and stops at
  // the first point not below it.
  size_t upper = 1;
  while (upper < points.size() && static_cast<double>(points[upper].temperature) < temperature) ++upper;
  if (upper == points.size()) return points.back().coolingLevel;  // only for unsorted lists
  const auto& low = points[upper - 1];
  const auto& high = points[upper];
  const double lowTemperature = static_cast<double>(low.temperature);
  const double lowLevel = static_cast<double>(low.coolingLevel);
  // With points 60 degrees at level 30 and 80 degrees at level 60, 70 degrees gives exactly 45,
  // while 71 gives 46.5, which is rounded up to 50.
  const double value = (temperature - lowTemperature) /
                           (static_cast<double>(high.temperature) - lowTemperature) *
                           (static_cast<double>(high.coolingLevel) - lowLevel) +
                       lowLevel;
  // Err toward more cooling, but do not let rounding noise push an exact step up.
  const double level = 5 * std::ceil(value / 5 - 0.000000001);
  if (!(level > static_cast<double>(minimumCoolingLevel))) return minimumCoolingLevel;  // also NaN
  if (level >= static_cast<double>(maximumCoolingLevel)) return maximumCoolingLevel;
  return static_cast<int64_t>(level);
}

std::optional<int64_t> curveCoolingLevel(const std::vector<FanControlCurve>& curves,
                                         const std::vector<FanControlTemperatureReading>& temperatures,
                                         std::optional<int64_t> previousLevel) {
  const auto level = evaluatedCurveCoolingLevel(curves, temperatures);
  if (!level) return std::nullopt;
  // A higher or equal level applies at once; only a decrease goes through the hysteresis below.
  if (!previousLevel || *level >= *previousLevel) return level;
  auto raisedReadings = temperatures;
  for (auto& reading : raisedReadings) reading.celsius += curveHysteresis;
  const auto raised = evaluatedCurveCoolingLevel(curves, raisedReadings);
  if (!raised) return std::nullopt;
  // The level falls only as far as the raised readings allow, and never goes above the previous
  // one. From 60, with 45 now and 55 when raised, the result is 55; with 70 when raised, it stays
  // at 60.
  return std::min(std::max(*level, *raised), *previousLevel);
}

std::vector<FanControlTemperatureReading> aggregatedTemperatures(
    const std::vector<TemperatureSensorSelector::KeyReading>& cpuReadings,
    const std::vector<double>& gpuReadings, CPUTemperaturePlatform platform) {
  std::vector<double> cpu;
  const bool coreSet = TemperatureSensorSelector::hasCPUCoreSet(platform);
  // On a platform that is neither generic nor has a core set, CPU readings are ignored and only
  // GPU values count.
  if (coreSet || platform == CPUTemperaturePlatform::generic) {
    for (const auto& [key, value] : cpuReadings) {
      if (!usableChipTemperature(value)) continue;
      if (coreSet && !TemperatureSensorSelector::isCPUCoreKey(key, platform)) continue;
      cpu.push_back(value);
    }
  }
  std::vector<double> gpu;
  for (double value : gpuReadings) {
    if (usableChipTemperature(value)) gpu.push_back(value);
  }
  // Pooled by sensor, not by chip part: CPU values 60 and 70 with GPU 80 average 70, while the CPU
  // average is 65.
  std::vector<double> all = cpu;
  all.insert(all.end(), gpu.begin(), gpu.end());

  // Both helpers need a non-empty list, hence the checks before each use.
  auto mean = [](const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) sum += value;
    return sum / static_cast<double>(values.size());
  };
  auto hottest = [](const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
  };

  // A source with no usable sensor is left out, so a curve that depends on it yields no level.
  std::vector<FanControlTemperatureReading> result;
  if (!all.empty()) {
    result.push_back({FanControlTemperatureSource::averageSoC, mean(all)});
    result.push_back({FanControlTemperatureSource::hottestSoC, hottest(all)});
  }
  if (!cpu.empty()) {
    result.push_back({FanControlTemperatureSource::averageCPU, mean(cpu)});
    result.push_back({FanControlTemperatureSource::hottestCPU, hottest(cpu)});
  }
  if (!gpu.empty()) result.push_back({FanControlTemperatureSource::hottestGPU, hottest(gpu)});
  return result;
}

// All or nothing: a single missing or invalid reading discards the set, so a returned list always
// has one value per fan, in input order.
std::optional<std::vector<double>> telemetryReadings(int64_t expectedCount,
                                                     const std::vector<std::optional<double>>& readings) {
  if (expectedCount < 1 || expectedCount > maximumFanCount) return std::nullopt;
  if (readings.size() != static_cast<size_t>(expectedCount)) return std::nullopt;
  std::vector<double> values;
  for (const auto& reading : readings) {
    if (!reading || !validReading(*reading)) return std::nullopt;
    values.push_back(*reading);
  }
  return values;
}

std::optional<FanControlStopReason> restoreReason(platform::foundation::Date now,
                                                  std::optional<platform::foundation::Date> endsAt,
                                                  platform::foundation::Duration heartbeatAge,
                                                  int64_t verificationFailures, int64_t temperatureFailures,
                                                  platform::process::ThermalState thermalState) {
  using platform::process::ThermalState;
  // The order decides which reason is reported when several apply. The end time itself already
  // counts as expired, and without one there is no time limit.
  if (endsAt && now >= *endsAt) return FanControlStopReason::timeLimit;
  // An age equal to the limit is still accepted, whereas the failure counts below trigger on
  // reaching theirs.
  if (heartbeatAge > heartbeatLimit) return FanControlStopReason::heartbeatLost;
  if (verificationFailures >= verificationFailureLimit) return FanControlStopReason::hardwareChanged;
  if (temperatureFailures >= temperatureFailureLimit) return FanControlStopReason::temperatureUnavailable;
  if (thermalState == ThermalState::serious || thermalState == ThermalState::critical) {
    return FanControlStopReason::thermalPressure;
  }
  return std::nullopt;
}

}  // namespace FanControlPolicy

}  // namespace oxmere::helper
