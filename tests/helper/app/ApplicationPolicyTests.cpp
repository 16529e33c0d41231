/*
 * Pins down how FanControlPolicy extends a fan curve and formats the menu bar reading. The curve
 * tests compare the proposed point with worked values, first for ordinary curves and then at the
 * limits of 64-bit integers. Further tests check that adding a point keeps the curve in order and
 * that unusable readings give no text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "helper/app/ApplicationPolicy.h"
#include "helper/records/FanControlConfiguration.h"

using namespace oxmere::helper;

namespace {

using Points = std::vector<FanControlCurvePoint>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FanControlPolicyTest, NextCurvePoint) {
  // A widest gap of more than one is split in the middle: {40, 30} and {110, 100} give 75 and 65.
  // Middles round down, so 25 and 110 give 67, while levels round to the nearest multiple of 5
  // with halves going up: 0 and 5 give 2.5, hence 5. Otherwise the point goes ten above the last
  // one at the same level, capped at 110, or ten below the first when the top is taken.
  const struct {
    const char* name;
    Points points;
    std::optional<FanControlCurvePoint> next;
  } cases[] = {
      {"default curve", FanControlConfiguration::defaultCurve.points, FanControlCurvePoint{60, 50}},
      {"gap of one", {{20, 0}, {21, 5}}, FanControlCurvePoint{31, 5}},
      {"single point", {{100, 20}}, FanControlCurvePoint{110, 20}},
      {"odd gap", {{40, 30}, {110, 100}}, FanControlCurvePoint{75, 65}},
      {"top full", {{109, 50}, {110, 60}}, FanControlCurvePoint{99, 50}},
      {"equal gaps, first wins", {{30, 0}, {40, 10}, {50, 20}}, FanControlCurvePoint{35, 5}},
      {"levels 0 and 5 round up", {{30, 0}, {40, 5}}, FanControlCurvePoint{35, 5}},
      {"levels 10 and 25", {{30, 10}, {40, 25}}, FanControlCurvePoint{35, 20}},
      {"near the top", {{105, 50}}, FanControlCurvePoint{110, 50}},
      {"near the bottom", {{25, 10}, {110, 10}}, FanControlCurvePoint{67, 10}},
      {"full at both ends",
       {{20, 0}, {21, 5}, {22, 10}, {23, 15}, {24, 20}, {25, 25}, {26, 30}},
       FanControlCurvePoint{36, 30}},
      {"empty", {}, std::nullopt},
      {"eight points",
       {{20, 0}, {30, 5}, {40, 10}, {50, 20}, {60, 40}, {70, 60}, {80, 80}, {110, 100}},
       std::nullopt},
  };
  // The row's name is printed on failure, since the line number is the same for all rows.
  for (const auto& c : cases) EXPECT_EQ(FanControlPolicy::nextCurvePoint(c.points), c.next) << c.name;
  EXPECT_EQ(FanControlPolicy::nextCurvePoint({{110, 100}}), (FanControlCurvePoint{100, 100}));
  EXPECT_EQ(FanControlPolicy::nextCurvePoint({{20, 0}, {110, 100}}), (FanControlCurvePoint{65, 50}));
  // The points are taken in the order given: the last is {20, 100}, so the answer is 20 + 10 at
  // level 100 and not a middle of 65.
  EXPECT_EQ(FanControlPolicy::nextCurvePoint({{110, 0}, {20, 100}}),
            (FanControlCurvePoint{30, 100}));  // unsorted
}

TEST(FanControlPolicyTest, NextCurvePointOfExtremeValuesDoesNotTrap) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // The distance between these two does not fit in int64_t. The exact middle is -0.5, which rounds
  // down to -1.
  EXPECT_EQ(FanControlPolicy::nextCurvePoint({{min, 0}, {max, 0}}), (FanControlCurvePoint{-1, 0}));
  // The largest value ends in 7, so its nearest multiple of 5 is two lower; for the smallest
  // value, ending in 8, that multiple lies below the 64-bit range.
  EXPECT_EQ(FanControlPolicy::nextCurvePoint({{0, max}, {10, max}}), (FanControlCurvePoint{5, max - 2}));
  EXPECT_EQ(FanControlPolicy::nextCurvePoint({{0, min}, {10, min}}), std::nullopt);  // level beyond 64 bits
  EXPECT_EQ(FanControlPolicy::nextCurvePoint({{min, 0}}), (FanControlCurvePoint{min + 10, 0}));
  // There is no room above, so the point goes ten below. The copied level stays 7, as only levels
  // computed for a middle are rounded.
  EXPECT_EQ(FanControlPolicy::nextCurvePoint({{max, 7}}), (FanControlCurvePoint{max - 10, 7}));
}

TEST(FanControlPolicyTest, AddingCurvePoint) {
  EXPECT_EQ(FanControlPolicy::addingCurvePoint(FanControlConfiguration::defaultCurve.points),
            (Points{{50, 0}, {60, 50}, {70, 100}}));
  // The new point lies below the others and is expected at the front, not appended.
  EXPECT_EQ(FanControlPolicy::addingCurvePoint({{109, 50}, {110, 60}}),
            (Points{{99, 50}, {109, 50}, {110, 60}}));
  EXPECT_EQ(FanControlPolicy::addingCurvePoint({{100, 20}}), (Points{{100, 20}, {110, 20}}));
  EXPECT_EQ(FanControlPolicy::addingCurvePoint({}), std::nullopt);
  // The result must be a valid curve.
  EXPECT_EQ(FanControlPolicy::addingCurvePoint({{10, 0}, {60, 50}}), std::nullopt);
}

TEST(FanControlPolicyTest, MenuBar) {
  // Readings are rounded to the nearest whole number and joined with a slash.
  EXPECT_EQ(FanControlPolicy::menuBarValue({1234.5, 980.2}), "1235/980");
  EXPECT_EQ(FanControlPolicy::menuBarValue({0, 20000}), "0/20000");
  EXPECT_EQ(FanControlPolicy::menuBarValue({}), std::nullopt);
  // One unusable reading suppresses the whole text, even beside a good one. The bounds are
  // inclusive: 0 and 20000 pass above, while -1 and 20000.5 do not.
  EXPECT_EQ(FanControlPolicy::menuBarValue({1000, kNaN}), std::nullopt);
  EXPECT_EQ(FanControlPolicy::menuBarValue({-1}), std::nullopt);
  EXPECT_EQ(FanControlPolicy::menuBarValue({20000.5}), std::nullopt);
  // Both widths fit six units per character plus six: 2 * 6 + 6 = 18 and 8 * 6 + 6 = 54. Lengths 0
  // and 9 give 0.
  EXPECT_EQ(FanControlPolicy::menuBarWidthUnits(2), 18);
  EXPECT_EQ(FanControlPolicy::menuBarWidthUnits(8), 54);
  EXPECT_EQ(FanControlPolicy::menuBarWidthUnits(0), 0);
  EXPECT_EQ(FanControlPolicy::menuBarWidthUnits(9), 0);
}

}  // namespace
