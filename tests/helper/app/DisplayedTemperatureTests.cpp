/*
 * Pins down which reading is shown as the CPU temperature and how long an old reading may stand in
 * for a missing one. The first test hands over sensor keys with a platform and checks the pick.
 * The other two feed one cache through a series of calls at explicit times, so later expectations
 * depend on the calls before them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "helper/app/DisplayedTemperature.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace {

using P = CPUTemperaturePlatform;
using platform::foundation::Duration;
using namespace std::chrono_literals;
namespace TSS = TemperatureSensorSelector;

TEST(TemperatureSensorSelectorTest, DisplayedCPUTemperature) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // On this platform Tp01 at 55 wins over the hotter Tp0Z at 70, yet Tp0Z is still shown when it
  // stands alone; generic takes the hotter of the same pair.
  EXPECT_EQ(TSS::displayedCPUTemperature({{"Tp01", 55}, {"Tp0Z", 70}, {"Tp05", 9}}, P::appleM2Family), 55);
  EXPECT_EQ(TSS::displayedCPUTemperature({{"Tp0Z", 70}}, P::appleM2Family), 70);
  EXPECT_EQ(TSS::displayedCPUTemperature({{"Tp01", 55}, {"Tp0Z", 70}}, P::generic), 70);
  // Nothing is left to show: 125 and 9.9 fall outside the accepted range and NaN is no reading,
  // while exactly 10 passes below.
  EXPECT_EQ(TSS::displayedCPUTemperature({{"Tp01", 125}, {"Tp0Z", nan}, {"Tp05", 9.9}}, P::appleM2Family),
            std::nullopt);
  EXPECT_EQ(TSS::displayedCPUTemperature({{"Tp01", 10}, {"Tp0Z", 124.9}}, P::appleM2Family), 10);
  EXPECT_EQ(TSS::displayedCPUTemperature({}, P::generic), std::nullopt);
  // The displayed CPU temperature on an Intel Mac: the hottest CPU key kept.
  EXPECT_EQ(TSS::displayedCPUTemperature({{"TC0P", 52}, {"TC0D", 61}, {"TC1C", 63}, {"TC2C", 9}}, P::generic),
            63);
}

TEST(TemperatureSensorSelectorTest, StabilizedTemperatureBridgesFourMisses) {
  std::optional<TSS::CachedSensorReading> cache;
  EXPECT_EQ(TSS::stabilizedTemperature(std::nullopt, cache, 0s, 10s), std::nullopt);
  EXPECT_EQ(TSS::stabilizedTemperature(60, cache, 100s, 10s), 60);
  EXPECT_EQ(cache, (TSS::CachedSensorReading{60, 100s, 0}));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(
        TSS::stabilizedTemperature(i % 2 ? std::optional<double>() : 0.5, cache, Duration(100 + i), 10s), 60)
        << i;
    EXPECT_EQ(cache->missedSamples, i);
    // A bridged miss keeps the time of the last good reading, so misses cannot stretch its age.
    EXPECT_EQ(cache->updatedAt, 100s);
  }
  // The fifth miss drops the cache at an age of 5 s, within the 10 s limit, so here the count
  // decides.
  EXPECT_EQ(TSS::stabilizedTemperature(std::nullopt, cache, 105s, 10s), std::nullopt);
  EXPECT_FALSE(cache);
}

TEST(TemperatureSensorSelectorTest, StabilizedTemperatureExpiresAndRespectsMinimum) {
  std::optional<TSS::CachedSensorReading> cache;
  EXPECT_EQ(TSS::stabilizedTemperature(50, cache, 0s, 3s), 50);
  EXPECT_EQ(TSS::stabilizedTemperature(std::nullopt, cache, 3s, 3s), 50);  // exactly maxAge old
  // This is just the second miss, so the age decides: 3.5 s is past the 3 s limit.
  EXPECT_EQ(TSS::stabilizedTemperature(std::nullopt, cache, 3.5s, 3s), std::nullopt);
  EXPECT_FALSE(cache);

  // Below the minimum, at 1 or at 125 a reading is not good.
  EXPECT_EQ(TSS::stabilizedTemperature(8, cache, 0s, 3s, 10), std::nullopt);
  EXPECT_EQ(TSS::stabilizedTemperature(1, cache, 0s, 3s), std::nullopt);
  EXPECT_EQ(TSS::stabilizedTemperature(125, cache, 0s, 3s), std::nullopt);
  EXPECT_EQ(TSS::stabilizedTemperature(1.5, cache, 0s, 3s), 1.5);
  EXPECT_EQ(TSS::stabilizedTemperature(std::numeric_limits<double>::quiet_NaN(), cache, 1s, 3s), 1.5);
}

}  // namespace
