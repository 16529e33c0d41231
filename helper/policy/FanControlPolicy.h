#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/records/FanControlConfiguration.h"
#include "helper/records/FanControlCurve.h"
#include "helper/records/FanControlCurvePoint.h"
#include "helper/records/FanControlStopReason.h"
#include "helper/records/FanControlTemperatureReading.h"
#include "helper/sensors/CPUTemperaturePlatform.h"
#include "helper/sensors/TemperatureSensorSelector.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Duration.h"
#include "platform/process/ThermalState.h"

// Every fixed limit of fan control and the pure decisions made with them: which values
// from the application or the SMC may be used, curve evaluation with hysteresis,
// temperature aggregation, and when a running session must end. No state, no I/O, no
// operation traps on any input; callable from any thread.
namespace oxmere::helper {

namespace FanControlPolicy {

inline constexpr platform::foundation::Duration coolingDuration{900};  // a timed maximum-cooling session
inline constexpr platform::foundation::Duration heartbeatLimit{7};     // how long a heartbeat may age
inline constexpr int64_t verificationFailureLimit = 3;  // failed fan checks in a row
inline constexpr int64_t temperatureFailureLimit = 3;   // curve evaluations without a level in a row
inline constexpr int64_t maximumFanCount = 8;
inline constexpr double maximumSaneRPM = 20000;
inline constexpr int64_t minimumCoolingLevel = 0;  // percent of each fan's range
inline constexpr int64_t maximumCoolingLevel = 100;
inline constexpr int64_t coolingLevelStep = 5;
inline constexpr int64_t defaultCoolingLevel = maximumCoolingLevel;
inline constexpr int64_t minimumCurveTemperature = 20;  // degrees Celsius
inline constexpr int64_t maximumCurveTemperature = 110;
inline constexpr int64_t minimumCurvePointCount = 2;
inline constexpr int64_t maximumCurvePointCount = 8;
inline constexpr int64_t maximumCurveCount = 5;
inline constexpr double curveHysteresis = 2;  // degrees Celsius damping a falling level

// ---- validation ----

// Mode bytes 0 and 3 are the system's automatic control; anything else is forced.
bool isAutomaticMode(uint8_t mode);
// The fan-count key's value as a count of 1 to maximumFanCount; it must be within
// 0.001 of a whole number.
std::optional<int64_t> fanCount(double value);
bool validBounds(double minimum, double maximum);
bool validReading(double value);
bool validCoolingLevel(int64_t level);
// Finite, at least 1 and below 125 °C; zero or below stands for a missing sensor.
bool validTemperature(double value);
// Within max(expected * 0.001, 2) revolutions per minute; false for non-finite values.
bool targetRPMMatches(double target, double expected);
// False only when the force-test key exists and writing it failed.
bool forceTestSatisfied(bool keyExists, bool writeSucceeded);
// minimum + (maximum - minimum) * level / 100, when the range and the level are valid.
std::optional<double> coolingTargetRPM(double minimum, double maximum, int64_t level);
bool validConfiguration(const FanControlConfiguration& configuration);
// One to maximumCurveCount curves, no sensor twice, every curve valid.
bool validCurves(const std::vector<FanControlCurve>& curves);
// 2 to 8 points in 20..110 °C with strictly rising temperatures and valid levels that
// never fall, checked in the order given.
bool validCurve(const FanControlCurve& curve);

// ---- curve evaluation ----

// The level of a valid curve's points at `temperature`: flat outside the curve, linear
// in between, rounded up to a multiple of 5 (within 5e-9 of a step stays on it) and
// clamped to 0..100. An empty list gives 0; a temperature that is not a number gives
// the last point's level (most cooling).
int64_t interpolatedCoolingLevel(const std::vector<FanControlCurvePoint>& points, double temperature);

// The hottest demand of all curves. Falls are damped: a level below previousLevel is
// only taken as far as readings curveHysteresis degrees hotter would justify. None when
// the curves are invalid or any curve's sensor has no valid reading.
std::optional<int64_t> curveCoolingLevel(const std::vector<FanControlCurve>& curves,
                                         const std::vector<FanControlTemperatureReading>& temperatures,
                                         std::optional<int64_t> previousLevel);

// ---- aggregation and telemetry ----

// The named sources, in their fixed order, each only when it has data. Only usable
// values count (finite, at least 10, below 125). CPU values are the core sensors on a
// known family, every reading on a generic machine, and none on an unmapped Apple chip.
std::vector<FanControlTemperatureReading> aggregatedTemperatures(
    const std::vector<TemperatureSensorSelector::KeyReading>& cpuReadings,
    const std::vector<double>& gpuReadings, CPUTemperaturePlatform platform);

// The speeds in order, when there are exactly expectedCount (1 to 8) of them and each is
// present, finite and within 0..maximumSaneRPM.
std::optional<std::vector<double>> telemetryReadings(int64_t expectedCount,
                                                     const std::vector<std::optional<double>>& readings);

// Why a running session must end now, first match wins: time limit, lost heartbeat,
// failed fan checks, unavailable temperatures, serious or critical thermal state.
std::optional<FanControlStopReason> restoreReason(platform::foundation::Date now,
                                                  std::optional<platform::foundation::Date> endsAt,
                                                  platform::foundation::Duration heartbeatAge,
                                                  int64_t verificationFailures, int64_t temperatureFailures,
                                                  platform::process::ThermalState thermalState);

}  // namespace FanControlPolicy

}  // namespace oxmere::helper
