/*
 * Picks a new point for a fan curve and formats fan speeds as text. addingCurvePoint takes its
 * point from nextCurvePoint, puts it into a copy and returns that copy only if validCurve accepts
 * it, so the caller's list never changes. Levels are averaged in 128-bit arithmetic and
 * range-checked before narrowing.
 */
#include "helper/app/ApplicationPolicy.h"

#include <algorithm>
#include <cmath>

#include "helper/policy/FanControlPolicy.h"

namespace oxmere::helper {

namespace FanControlPolicy {
namespace {

__extension__ typedef __int128 Wide;  // holds any sum or difference of two 64-bit values

bool fitsInt64(Wide value) {
  return value >= static_cast<Wide>(INT64_MIN) && value <= static_cast<Wide>(INT64_MAX);
}

// The mean of two levels rounded to a multiple of 5, halves away from zero.
std::optional<int64_t> middleLevel(int64_t a, int64_t b) {
  const Wide sum = static_cast<Wide>(a) + b;  // the mean / 5 is sum / 10
  // Levels 40 and 55 sum to 95, giving 10 steps and level 50. Division truncates toward zero, so a
  // negative sum is rounded as its positive mirror: -95 gives -50.
  const Wide steps = sum >= 0 ? (sum + 5) / 10 : -((-sum + 5) / 10);
  const Wide level = steps * coolingLevelStep;
  // Rounding can leave the range: two levels of INT64_MIN give a value 2 below it.
  if (!fitsInt64(level)) return std::nullopt;
  return static_cast<int64_t>(level);
}

}  // namespace

std::optional<FanControlCurvePoint> nextCurvePoint(const std::vector<FanControlCurvePoint>& points) {
  if (points.empty() || points.size() >= static_cast<size_t>(maximumCurvePointCount)) return std::nullopt;
  std::optional<size_t> widest;
  Wide widestGap = 0;
  for (size_t k = 1; k < points.size(); ++k) {
    const Wide gap = static_cast<Wide>(points[k].temperature) - points[k - 1].temperature;
    // A gap under 2 has no whole degree inside it. The strict comparison keeps the earliest of
    // equal gaps; the points are expected in ascending order.
    if (gap >= 2 && (!widest || gap > widestGap)) {
      widest = k;
      widestGap = gap;
    }
  }
  if (widest) {
    const auto& low = points[*widest - 1];
    const auto& high = points[*widest];
    // Lies between the two neighbours, so it fits.
    const auto temperature = static_cast<int64_t>(low.temperature + widestGap / 2);
    // Between 40 and 55 degrees the gap is 15, half of it truncates to 7, and the point lands at
    // 47.
    const auto level = middleLevel(low.coolingLevel, high.coolingLevel);
    if (!level) return std::nullopt;
    return FanControlCurvePoint{temperature, *level};
  }
  const auto& first = points.front();
  const auto& last = points.back();
  // Checked before adding 10, so the sum cannot overflow and the capped result is still above the
  // last point.
  if (last.temperature <= maximumCurveTemperature - 1) {
    return FanControlCurvePoint{std::min(last.temperature + 10, maximumCurveTemperature), last.coolingLevel};
  }
  if (first.temperature <= minimumCurveTemperature) return std::nullopt;
  return FanControlCurvePoint{std::max(first.temperature - 10, minimumCurveTemperature), first.coolingLevel};
}

std::optional<std::vector<FanControlCurvePoint>> addingCurvePoint(
    const std::vector<FanControlCurvePoint>& points) {
  const auto point = nextCurvePoint(points);
  if (!point) return std::nullopt;
  auto result = points;
  result.push_back(*point);
  std::stable_sort(result.begin(), result.end(),
                   [](const auto& a, const auto& b) { return a.temperature < b.temperature; });
  // The sensor plays no part in a curve's validity.
  if (!validCurve(FanControlCurve{FanControlTemperatureSource::hottestSoC, result})) return std::nullopt;
  return result;
}

std::optional<std::string> menuBarValue(const std::vector<double>& speeds) {
  if (speeds.empty()) return std::nullopt;
  std::string text;
  for (double speed : speeds) {
    // Must come before the cast below, since converting NaN or a huge double to int64_t is
    // undefined.
    if (!validReading(speed)) return std::nullopt;
    if (!text.empty()) text += '/';
    text += std::to_string(static_cast<int64_t>(std::round(speed)));
  }
  return text;
}

int64_t menuBarWidthUnits(int64_t fanCount) {
  // Also bounds the product below: 2 fans give 18.
  if (fanCount < 1 || fanCount > maximumFanCount) return 0;
  return 6 * fanCount + 6;
}

}  // namespace FanControlPolicy

}  // namespace oxmere::helper
