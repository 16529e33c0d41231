// An owner replacing its running curve.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/helper/service/ControllerTestFixture.h"

namespace {

using namespace controllertest;

// The hysteresis damps falls of one curve over time; a new curve owes nothing to
// the level the old one had reached.
TEST_F(ControllerTest, AChangedCurveIsEvaluatedAfreshNotDampedByTheOldLevel) {
  launch();
  const FanControlCurve flatOut{FanControlTemperatureSource::hottestSoC, {{20, 100}, {110, 100}}};
  auto reply = apply(app, FanControlConfiguration::curve({flatOut}));
  ASSERT_TRUE(reply.succeeded);
  ASSERT_EQ(reply.snapshot.coolingLevel, 100);
  const auto temperatures = reply.snapshot.temperatures.value();
  std::optional<double> soc;
  for (const auto& reading : temperatures)
    if (reading.source == FanControlTemperatureSource::hottestSoC) soc = reading.celsius;
  ASSERT_TRUE(soc.has_value());

  // Steep enough that 2 °C more is a higher level.
  const int64_t around = std::llround(*soc);
  const std::vector<FanControlCurve> steep{
      {FanControlTemperatureSource::hottestSoC, {{around - 10, 0}, {around + 10, 100}}}};
  const auto afresh = FanControlPolicy::curveCoolingLevel(steep, temperatures, std::nullopt);
  const auto damped = FanControlPolicy::curveCoolingLevel(steep, temperatures, 100);
  ASSERT_TRUE(afresh && damped);
  ASSERT_LT(*afresh, *damped);

  reply = apply(app, FanControlConfiguration::curve(steep));
  ASSERT_TRUE(reply.succeeded);
  EXPECT_EQ(reply.snapshot.coolingLevel, afresh);
  for (const auto& fan : machine->status().fans)
    EXPECT_EQ(fan.targetRPM, *FanControlPolicy::coolingTargetRPM(fan.minimumRPM, fan.maximumRPM, *afresh));
}

}  // namespace
