/*
 * Checks the rules that turn sensor readings into fan cooling levels and decide when fan control
 * must stop. The tests follow the data: validators for raw numbers and curves first, then
 * interpolation of one curve, the choice among several curves with hysteresis, and last the
 * building of temperature readings, the fan telemetry and the stop reasons. The methods are called
 * as static functions with literal inputs, so no test depends on another or on their order. Most
 * tests walk a table of cases and stream the input or a name, which identifies the failing row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "helper/policy/FanControlPolicy.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace {

using platform::foundation::Date;
using platform::process::ThermalState;
using Points = std::vector<FanControlCurvePoint>;
using Source = FanControlTemperatureSource;

// NaN makes every ordered comparison false, so a range check that only rejects values below or
// above its limits would let it through. The validators here must refuse it explicitly or test for
// being inside the range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- validation ----

TEST(FanControlPolicyTest, ConstantsTheSelfTestReliesOn) {
  EXPECT_EQ(FanControlPolicy::coolingDuration, platform::foundation::Duration(900));
  EXPECT_TRUE(FanControlPolicy::validCoolingLevel(FanControlPolicy::defaultCoolingLevel));
}

// Walks all 256 values a mode byte can hold, so a new automatic mode cannot slip in unnoticed: 0
// and 3 count as automatic, and the other 254 do not.
TEST(FanControlPolicyTest, AutomaticModeBytes) {
  for (int mode = 0; mode < 256; ++mode) {
    EXPECT_EQ(FanControlPolicy::isAutomaticMode(static_cast<uint8_t>(mode)), mode == 0 || mode == 3) << mode;
  }
}

// A count arrives as a floating-point number and is rounded when it lies within 0.001 of a whole
// number from 1 to 8: 7.9995 gives 8, while 2.0011 gives nothing. The huge values matter because
// converting 1e300 to an integer is undefined behaviour, so the range has to be checked before the
// conversion.
TEST(FanControlPolicyTest, FanCount) {
  const struct {
    double value;
    std::optional<int64_t> count;
  } cases[] = {{2.0, 2},
               {7.9995, 8},
               {1.0004, 1},
               // within a thousandth of a whole number, and no further
               {2.0009, 2},
               {3.9991, 4},
               {2.0011, std::nullopt},
               {1.9989, std::nullopt},
               {2.01, std::nullopt},
               {2.5, std::nullopt},
               {0, std::nullopt},
               {9, std::nullopt},
               {-2, std::nullopt},
               {kInf, std::nullopt},
               {kNaN, std::nullopt},
               {1e300, std::nullopt},
               {-1e300, std::nullopt},
               {8.4999, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(FanControlPolicy::fanCount(c.value), c.count) << c.value;
}

TEST(FanControlPolicyTest, SpeedPredicates) {
  // Both bounds must lie within 0 to 20000, ends included, and the lower must be strictly below
  // the upper; equal bounds leave no range to scale a level over.
  EXPECT_TRUE(FanControlPolicy::validBounds(0, 20000));
  EXPECT_FALSE(FanControlPolicy::validBounds(1200, 1200));
  EXPECT_FALSE(FanControlPolicy::validBounds(-1, 5000));
  EXPECT_FALSE(FanControlPolicy::validBounds(1000, 20000.5));
  EXPECT_FALSE(FanControlPolicy::validBounds(1000, kInf));
  EXPECT_FALSE(FanControlPolicy::validBounds(kNaN, 5000));

  // Negative zero compares equal to zero, so it passes the lower limit like 0.0.
  for (double ok : {0.0, -0.0, 20000.0}) EXPECT_TRUE(FanControlPolicy::validReading(ok)) << ok;
  for (double bad : {20000.01, -1.0, kNaN, kInf}) EXPECT_FALSE(FanControlPolicy::validReading(bad)) << bad;

  // The permitted gap depends on the speed. At 1000 a gap of 2 passes and 2.1 fails; at 6000 a gap
  // of 6 passes and 6.5 fails. Neither one fixed gap nor one plain percentage fits both pairs.
  EXPECT_TRUE(FanControlPolicy::targetRPMMatches(1002, 1000));
  EXPECT_FALSE(FanControlPolicy::targetRPMMatches(1002.1, 1000));
  EXPECT_TRUE(FanControlPolicy::targetRPMMatches(6006, 6000));
  EXPECT_FALSE(FanControlPolicy::targetRPMMatches(6006.5, 6000));
  EXPECT_FALSE(FanControlPolicy::targetRPMMatches(kNaN, 1000));
  EXPECT_FALSE(FanControlPolicy::targetRPMMatches(1000, kInf));
}

TEST(FanControlPolicyTest, LevelsTemperaturesAndForceTest) {
  // Levels are multiples of 5 from 0 to 100. -5 is a multiple but out of range, 3 is in range but
  // off the step, and the smallest int64 has no positive counterpart, so code that negates it
  // would overflow.
  for (int64_t ok : {0, 5, 100}) EXPECT_TRUE(FanControlPolicy::validCoolingLevel(ok)) << ok;
  for (int64_t bad : {int64_t{-5}, int64_t{3}, int64_t{105}, std::numeric_limits<int64_t>::min()}) {
    EXPECT_FALSE(FanControlPolicy::validCoolingLevel(bad)) << bad;
  }
  // The lower limit of 1 is included and the upper limit of 125 is not.
  for (double ok : {1.0, 124.9}) EXPECT_TRUE(FanControlPolicy::validTemperature(ok)) << ok;
  for (double bad : {0.99, 125.0, kNaN, 0.0}) EXPECT_FALSE(FanControlPolicy::validTemperature(bad)) << bad;

  // Of the pairs tried, the one that fails is a true first argument with a false second; with a
  // false first argument the second need not hold.
  EXPECT_TRUE(FanControlPolicy::forceTestSatisfied(false, false));
  EXPECT_TRUE(FanControlPolicy::forceTestSatisfied(true, true));
  EXPECT_FALSE(FanControlPolicy::forceTestSatisfied(true, false));
}

TEST(FanControlPolicyTest, CoolingTargetRPM) {
  // The level is a percentage of the span between the bounds, added to the lower one: 1000 + 4000
  // * 55 / 100 = 3200. A level off the 5 % step, or bounds in the wrong order, gives no speed.
  EXPECT_EQ(FanControlPolicy::coolingTargetRPM(1000, 5000, 50), 3000);
  EXPECT_EQ(FanControlPolicy::coolingTargetRPM(1000, 5000, 55), 3200);
  EXPECT_EQ(FanControlPolicy::coolingTargetRPM(1000, 5000, 0), 1000);
  EXPECT_EQ(FanControlPolicy::coolingTargetRPM(1000, 5000, 100), 5000);
  EXPECT_FALSE(FanControlPolicy::coolingTargetRPM(1000, 5000, 53));
  EXPECT_FALSE(FanControlPolicy::coolingTargetRPM(5000, 1000, 50));
}

FanControlCurve curveOn(Source sensor, Points points) { return {sensor, std::move(points)}; }

// A valid curve has two to eight points, temperatures from 20 to 110 that rise strictly, and
// levels in steps of 5 that never fall. Points are judged in the order given and not sorted first:
// the unsorted row would pass if they were. The nine-point row keeps all the other rules, so its
// count alone makes it fail.
TEST(FanControlPolicyTest, CurveValidity) {
  const struct {
    const char* name;
    Points points;
    bool valid;
  } cases[] = {
      {"default", FanControlConfiguration::defaultCurve.points, true},
      {"equal levels", {{30, 20}, {40, 20}}, true},
      {"full range, eight points",
       {{20, 0}, {30, 5}, {40, 10}, {50, 20}, {60, 40}, {70, 60}, {80, 80}, {110, 100}},
       true},
      {"one point", {{50, 50}}, false},
      {"nine points",
       {{20, 0}, {30, 5}, {40, 10}, {50, 20}, {60, 40}, {70, 60}, {80, 80}, {90, 90}, {110, 100}},
       false},
      {"same temperature", {{50, 40}, {50, 60}}, false},
      {"falling level", {{50, 60}, {60, 40}}, false},
      {"unsorted", {{70, 100}, {50, 0}}, false},
      {"below range", {{19, 0}, {60, 50}}, false},
      {"above range", {{60, 50}, {111, 100}}, false},
      {"level off step", {{40, 0}, {60, 52}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FanControlPolicy::validCurve(curveOn(Source::hottestCPU, c.points)), c.valid) << c.name;
  }
}

TEST(FanControlPolicyTest, CurveListAndConfigurationValidity) {
  const auto good = FanControlConfiguration::defaultCurve.points;
  // A list needs at least one curve, no source may appear twice, and each curve must itself be
  // valid. Two curves with the same points are fine as long as their sources differ.
  EXPECT_TRUE(
      FanControlPolicy::validCurves({curveOn(Source::hottestCPU, good), curveOn(Source::hottestGPU, good)}));
  EXPECT_FALSE(
      FanControlPolicy::validCurves({curveOn(Source::hottestCPU, good), curveOn(Source::hottestCPU, good)}));
  EXPECT_FALSE(FanControlPolicy::validCurves({}));
  std::vector<FanControlCurve> six;
  // One curve for each known source is the fullest list accepted; a further averageSoC curve then
  // makes it fail.
  for (auto source : allFanControlTemperatureSources) six.push_back(curveOn(source, good));
  EXPECT_TRUE(FanControlPolicy::validCurves(six));
  six.push_back(curveOn(Source::averageSoC, good));
  EXPECT_FALSE(FanControlPolicy::validCurves(six));
  EXPECT_FALSE(FanControlPolicy::validCurves({curveOn(Source::hottestCPU, {{50, 40}})}));

  // What is checked depends on the mode. System mode accepts a level of 42 and a curve without
  // points, since it uses neither. Manual mode checks the level but ignores the same empty curve,
  // and curve mode needs a valid list of curves.
  EXPECT_TRUE(
      FanControlPolicy::validConfiguration({FanControlMode::system, 42, {curveOn(Source::hottestCPU, {})}}));
  EXPECT_TRUE(FanControlPolicy::validConfiguration(FanControlConfiguration::manual(40)));
  EXPECT_FALSE(FanControlPolicy::validConfiguration(FanControlConfiguration::manual(42)));
  EXPECT_TRUE(
      FanControlPolicy::validConfiguration({FanControlMode::manual, 0, {curveOn(Source::hottestCPU, {})}}));
  EXPECT_TRUE(FanControlPolicy::validConfiguration(
      FanControlConfiguration::curve({FanControlConfiguration::defaultCurve})));
  EXPECT_FALSE(FanControlPolicy::validConfiguration(FanControlConfiguration::curve({})));
}

// ---- curve evaluation ----

std::vector<FanControlTemperatureReading> at(Source source, double celsius) { return {{source, celsius}}; }

// Between points the level is interpolated linearly and then rounded up to the next step of 5, so
// cooling is never below what the curve asks. On this curve a degree between 50 and 70 is worth 5
// %: 60.1 gives 50.5, which becomes 55. Outside the points the end levels hold.
TEST(FanControlPolicyTest, InterpolationOnTheDefaultCurve) {
  const auto& points = FanControlConfiguration::defaultCurve.points;
  const struct {
    double temperature;
    int64_t level;
  } cases[] = {{40, 0},  {50, 0},      {55, 25},  {60, 50}, {60.1, 55},
               {61, 55}, {69.99, 100}, {70, 100}, {90, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(FanControlPolicy::interpolatedCoolingLevel(points, c.temperature), c.level) << c.temperature;
  }
  // Without points there is no demand, and a single point gives its level at any temperature. NaN
  // gives full cooling here, erring towards cold; curveCoolingLevel filters such readings out
  // before they get this far.
  EXPECT_EQ(FanControlPolicy::interpolatedCoolingLevel({}, 60), 0);
  EXPECT_EQ(FanControlPolicy::interpolatedCoolingLevel({{40, 35}}, 90), 35);
  EXPECT_EQ(FanControlPolicy::interpolatedCoolingLevel(points, kNaN), 100);
}

TEST(FanControlPolicyTest, InterpolationToleratesRoundingNoise) {
  // 20 -> 0 % and 37 -> 85 %: at 23 °C the level is 15 % exactly, computed as 15.000000000000002.
  const Points points{{20, 0}, {37, 85}};
  const double v = (23.0 - 20.0) / (37.0 - 20.0) * (85.0 - 0.0) + 0.0;
  // Plain rounding up would turn 15.000000000000002 into 20. This assertion stops the test if the
  // arithmetic ever comes out exact, because the next check would then prove nothing.
  ASSERT_GT(v, 15.0);  // the noise is real
  EXPECT_EQ(FanControlPolicy::interpolatedCoolingLevel(points, 23), 15);
  // At 23.001 the level is about 15.005, a real excess, so the tolerance must be small enough to
  // still round it up to 20.
  EXPECT_EQ(FanControlPolicy::interpolatedCoolingLevel(points, 23.001), 20);
}

// These points would fail validCurve, yet interpolation must cope with them. The largest int64
// minus the smallest overflows, so the differences have to be taken in floating point. In the
// second case the raw result is around 5e18 and must be limited to 100 before it is used as a
// level.
TEST(FanControlPolicyTest, InterpolationOfExtremePointsDoesNotTrap) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(FanControlPolicy::interpolatedCoolingLevel({{min, min}, {max, max}}, 0), 0);
  EXPECT_EQ(FanControlPolicy::interpolatedCoolingLevel({{min, 0}, {max, max}}, 1e18), 100);
}

TEST(FanControlPolicyTest, HottestDemandWinsAndMissingSensorsVoidAll) {
  const std::vector<FanControlCurve> curves{curveOn(Source::hottestCPU, {{20, 40}, {110, 40}}),
                                            curveOn(Source::hottestGPU, {{20, 65}, {110, 65}})};
  std::vector<FanControlTemperatureReading> readings{{Source::hottestCPU, 50}, {Source::hottestGPU, 50}};
  // The flat curves ask for 40 and 65 whatever the temperature, and the higher demand wins. With
  // the GPU reading missing, the next check expects no level at all, not the CPU's 40, since the
  // absent sensor might have asked for more.
  EXPECT_EQ(FanControlPolicy::curveCoolingLevel(curves, readings, std::nullopt), 65);
  EXPECT_EQ(FanControlPolicy::curveCoolingLevel(curves, at(Source::hottestCPU, 50), std::nullopt),
            std::nullopt);
  // The last reading of a source wins.
  const std::vector<FanControlTemperatureReading> twice{{Source::hottestSoC, 70}, {Source::hottestSoC, 60}};
  // 70 would give 100 and 60 gives 50, so this shows that the later reading replaces the earlier
  // one, even when it is cooler.
  EXPECT_EQ(FanControlPolicy::curveCoolingLevel({FanControlConfiguration::defaultCurve}, twice, std::nullopt),
            50);
  // Invalid curves give nothing.
  EXPECT_EQ(FanControlPolicy::curveCoolingLevel({curveOn(Source::hottestSoC, {{50, 0}})},
                                                at(Source::hottestSoC, 60), std::nullopt),
            std::nullopt);
  // A reading outside the valid temperature range counts as missing and voids the result, although
  // interpolation alone would map NaN to 100.
  for (double bad : {0.0, 125.0, kNaN}) {
    EXPECT_EQ(FanControlPolicy::curveCoolingLevel({FanControlConfiguration::defaultCurve},
                                                  at(Source::hottestSoC, bad), std::nullopt),
              std::nullopt)
        << bad;
  }
}

// When the plain level would fall below the previous one, the curve is read again 2 degrees warmer
// and the result is capped at the previous level. At 59.5 that gives min(55, 60) = 55, at 58
// min(55, 50) = 50. The last row uses 101 because the plain level is already 100 there, and only a
// higher previous value makes it count as a fall.
TEST(FanControlPolicyTest, Hysteresis) {
  const std::vector<FanControlCurve> curves{FanControlConfiguration::defaultCurve};
  const struct {
    double temperature;
    std::optional<int64_t> previous;
    std::optional<int64_t> level;
  } cases[] = {
      {59.5, 55, 55},             // plain 50, raised 60: held at the previous level
      {58, 55, 50},               // plain 40, raised 50
      {58, std::nullopt, 40},     // no previous level: plain
      {65, 50, 75},               // rises are followed at once
      {40, 100, 0},               // raised reading (42) still asks for nothing
      {123.5, 101, std::nullopt}  // would fall; the raised reading (125.5) is invalid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FanControlPolicy::curveCoolingLevel(curves, at(Source::hottestSoC, c.temperature), c.previous),
              c.level)
        << c.temperature;
  }
}

// ---- aggregation and telemetry ----

using Aggregate = std::vector<FanControlTemperatureReading>;

// The chip family decides which CPU keys count. The M2 family takes Tp01 but not Tp0Z, and the GPU
// value 9 is too low to use, so the SoC average is (50 + 60) / 2 = 55. Generic takes both keys.
// The result lists SoC, CPU, then GPU, and the comparison depends on that order.
TEST(FanControlPolicyTest, AggregationPerChipFamily) {
  const std::vector<TemperatureSensorSelector::KeyReading> cpu{{"Tp01", 50}, {"Tp0Z", 80}};
  const std::vector<double> gpu{60, 9};
  EXPECT_EQ(FanControlPolicy::aggregatedTemperatures(cpu, gpu, CPUTemperaturePlatform::appleM2Family),
            (Aggregate{{Source::averageSoC, 55},
                       {Source::hottestSoC, 60},
                       {Source::averageCPU, 50},
                       {Source::hottestCPU, 50},
                       {Source::hottestGPU, 60}}));
  EXPECT_EQ(FanControlPolicy::aggregatedTemperatures(cpu, {}, CPUTemperaturePlatform::generic),
            (Aggregate{{Source::averageSoC, 65},
                       {Source::hottestSoC, 80},
                       {Source::averageCPU, 65},
                       {Source::hottestCPU, 80}}));
  // An unmapped chip has no CPU keys to trust, so CPU readings are dropped and the SoC values rest
  // on the GPU alone. Sources without usable values are left out, not reported as zero.
  EXPECT_EQ(FanControlPolicy::aggregatedTemperatures(cpu, {}, CPUTemperaturePlatform::unmappedAppleSilicon),
            Aggregate{});
  EXPECT_EQ(FanControlPolicy::aggregatedTemperatures(cpu, gpu, CPUTemperaturePlatform::unmappedAppleSilicon),
            (Aggregate{{Source::averageSoC, 60}, {Source::hottestSoC, 60}, {Source::hottestGPU, 60}}));
  // The M4 Pro and M4 Max share their core keys.
  EXPECT_EQ(FanControlPolicy::aggregatedTemperatures({{"Tpx0", 70}, {"Tp01", 90}}, {},
                                                     CPUTemperaturePlatform::appleM4MaxFamily),
            (Aggregate{{Source::averageSoC, 70},
                       {Source::hottestSoC, 70},
                       {Source::averageCPU, 70},
                       {Source::hottestCPU, 70}}));
}

// Usable values here run from 10, included, to just under 125, a stricter floor than the 1 of
// validTemperature. Only 10 and 124.5 remain, averaging 67.25, and with both GPU values unusable
// no GPU entry appears.
TEST(FanControlPolicyTest, AggregationIgnoresUnusableValues) {
  const std::vector<TemperatureSensorSelector::KeyReading> cpu{
      {"Tp01", 9.99}, {"Tp05", 125}, {"Tp09", kNaN}, {"Tp0D", kInf}, {"Tp0X", 10}, {"Tp0b", 124.5}};
  EXPECT_EQ(
      FanControlPolicy::aggregatedTemperatures(cpu, {kNaN, -kInf}, CPUTemperaturePlatform::appleM2Family),
      (Aggregate{{Source::averageSoC, 67.25},
                 {Source::hottestSoC, 124.5},
                 {Source::averageCPU, 67.25},
                 {Source::hottestCPU, 124.5}}));
  EXPECT_EQ(FanControlPolicy::aggregatedTemperatures({}, {}, CPUTemperaturePlatform::generic), Aggregate{});
}

// All or nothing: one missing or invalid reading discards the whole set, so a caller never gets a
// partial list that could be matched to the wrong fan. The number of readings must equal the fan
// count, which must be from 1 to 8.
TEST(FanControlPolicyTest, TelemetryReadings) {
  using Readings = std::vector<std::optional<double>>;
  EXPECT_EQ(FanControlPolicy::telemetryReadings(2, Readings{1200, std::nullopt}), std::nullopt);
  EXPECT_EQ(FanControlPolicy::telemetryReadings(2, Readings{1200, 1300}), (std::vector<double>{1200, 1300}));
  EXPECT_EQ(FanControlPolicy::telemetryReadings(0, Readings{}), std::nullopt);
  // The parentheses build nine equal readings, matching the count, so the refusal comes from the
  // count of 9 itself; braces would build a list of two.
  EXPECT_EQ(FanControlPolicy::telemetryReadings(9, Readings(9, 1000.0)), std::nullopt);
  EXPECT_EQ(FanControlPolicy::telemetryReadings(1, Readings{20000.5}), std::nullopt);
  EXPECT_EQ(FanControlPolicy::telemetryReadings(1, Readings{kNaN}), std::nullopt);
  EXPECT_EQ(FanControlPolicy::telemetryReadings(3, Readings{1, 2}), std::nullopt);
}

// Several reasons can hold at once, and the first in a fixed order is reported: time limit,
// heartbeat, verification failures, temperature failures, thermal pressure. The rows for the first
// four also meet later conditions to prove the order. The limits show in pairs: a heartbeat age of
// 7 is accepted and 7.01 is not, two failures are tolerated and three are not. Without an end time
// the time limit cannot apply.
TEST(FanControlPolicyTest, RestoreReasonOrder) {
  const Date now{1000};
  const Date past{999};
  const Date future{1001};
  const struct {
    const char* name;
    std::optional<Date> endsAt;
    double heartbeatAge;
    int64_t verificationFailures;
    int64_t temperatureFailures;
    ThermalState thermal;
    std::optional<FanControlStopReason> reason;
  } cases[] = {
      {"all fine", future, 0, 0, 0, ThermalState::fair, std::nullopt},
      {"no end time", std::nullopt, 7.0, 2, 2, ThermalState::nominal, std::nullopt},
      {"time limit first", past, 60, 5, 5, ThermalState::critical, FanControlStopReason::timeLimit},
      {"end time reached exactly", now, 0, 0, 0, ThermalState::nominal, FanControlStopReason::timeLimit},
      {"heartbeat lost", future, 7.01, 3, 3, ThermalState::critical, FanControlStopReason::heartbeatLost},
      {"hardware changed", future, 1, 3, 3, ThermalState::serious, FanControlStopReason::hardwareChanged},
      {"temperature unavailable", future, 1, 2, 3, ThermalState::serious,
       FanControlStopReason::temperatureUnavailable},
      {"serious", std::nullopt, 1, 0, 0, ThermalState::serious, FanControlStopReason::thermalPressure},
      {"critical", std::nullopt, 1, 0, 0, ThermalState::critical, FanControlStopReason::thermalPressure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FanControlPolicy::restoreReason(now, c.endsAt, platform::foundation::Duration(c.heartbeatAge),
                                              c.verificationFailures, c.temperatureFailures, c.thermal),
              c.reason)
        << c.name;
  }
}

}  // namespace
