#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/records/FanControlCurvePoint.h"

// The decisions only the application makes with the policy's limits: editing a curve
// and the menu-bar text. The helper never calls them. Pure, callable from any thread.
namespace oxmere::helper {

namespace FanControlPolicy {

// A point to add while editing: the middle of the widest gap of at least 2 °C, else 10
// °C beyond the last point, else 10 °C before the first. None for an empty list, a full
// list, or a range already full at both ends.
std::optional<FanControlCurvePoint> nextCurvePoint(const std::vector<FanControlCurvePoint>& points);
// The points with nextCurvePoint inserted in temperature order, if the result is valid.
std::optional<std::vector<FanControlCurvePoint>> addingCurvePoint(
    const std::vector<FanControlCurvePoint>& points);

// Speeds rounded to whole numbers and joined with "/" ("1235/980"); none for an empty
// list or any speed that is not finite or outside 0..maximumSaneRPM.
std::optional<std::string> menuBarValue(const std::vector<double>& speeds);
// 6 per fan plus 6, for 1 to 8 fans; otherwise 0.
int64_t menuBarWidthUnits(int64_t fanCount);

}  // namespace FanControlPolicy

}  // namespace oxmere::helper
