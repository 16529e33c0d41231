/*
 * Turns the curve arguments of the command line into a checked list of curves, or into a message
 * saying what is wrong. Parsing settles only the syntax; both input forms, JSON and SENSOR:T=L,
 * then pass through curveListProblem for limits and order. That function words the first broken
 * rule it finds, but FanControlPolicy::validCurves has the last word on whether the list is
 * accepted.
 */
#include "tools/fanctl/CurveArguments.h"

#include <charconv>
#include <set>
#include <string_view>

#include "helper/policy/FanControlPolicy.h"
#include "helper/records/FanControlConfiguration.h"
#include "helper/records/FanControlTemperatureSource.h"
#include "helper/wire/FanControlJSON.h"

namespace oxmere::fanctl {
using namespace oxmere::helper;
}  // namespace oxmere::fanctl

namespace oxmere::fanctl {
namespace {

// The whole text must be one number that fits 64 bits: "70.5" stops at the dot and is refused, as
// are "+5" and " 5". "-5" parses and is left to the range checks.
std::optional<int64_t> wholeNumber(std::string_view text) {
  int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Checks the form alone. "hottestSoC:40=0,70=50" yields the points {40, 0} and {70, 50}; limits,
// order and number of points are judged later by curveProblem. problem is written only on failure.
std::optional<FanControlCurve> parseCurve(std::string_view text, std::string& problem) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    problem = "expected SENSOR:T=L,T=L... in '" + std::string(text) + "'";
    return std::nullopt;
  }
  const auto sensor = fanControlTemperatureSourceFromString(text.substr(0, colon));
  if (!sensor) {
    problem = "unknown temperature source '" + std::string(text.substr(0, colon)) +
              "' (hottestSoC, averageSoC, hottestCPU, averageCPU, hottestGPU)";
    return std::nullopt;
  }
  FanControlCurve curve{*sensor, {}};
  std::string_view rest = text.substr(colon + 1);
  // Each pass cuts one point off the front. A trailing comma leaves rest empty and ends the loop,
  // so "40=0," is one point, while the empty point in "40=0,,70=50" is refused.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view point = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto equals = point.find('=');
    const auto temperature =
        equals == std::string_view::npos ? std::nullopt : wholeNumber(point.substr(0, equals));
    const auto level =
        equals == std::string_view::npos ? std::nullopt : wholeNumber(point.substr(equals + 1));
    if (!temperature || !level) {
      problem = "expected TEMPERATURE=LEVEL (whole numbers) but got '" + std::string(point) + "'";
      return std::nullopt;
    }
    curve.points.push_back({*temperature, *level});
  }
  return curve;
}

// Counts from one for the reader: index 1 with 70 and 50 gives "point 2 (70=50)".
std::string pointText(size_t index, const FanControlCurvePoint& point) {
  return "point " + std::to_string(index + 1) + " (" + std::to_string(point.temperature) + "=" +
         std::to_string(point.coolingLevel) + ")";
}

// Returns the first broken rule only. The number of points comes first, then the points in turn,
// each tested for its own limits before it is compared with its predecessor.
std::optional<std::string> curveProblem(const FanControlCurve& curve) {
  namespace policy = FanControlPolicy;
  const std::string name = "curve " + std::string(toString(curve.sensor));
  const auto& points = curve.points;
  if (points.size() < static_cast<size_t>(policy::minimumCurvePointCount) ||
      points.size() > static_cast<size_t>(policy::maximumCurvePointCount)) {
    return name + " has " + std::to_string(points.size()) + (points.size() == 1 ? " point" : " points") +
           "; a curve has " + std::to_string(policy::minimumCurvePointCount) + " to " +
           std::to_string(policy::maximumCurvePointCount);
  }
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& point = points[i];
    const std::string where = name + ", " + pointText(i, point) + ": ";
    if (point.temperature < policy::minimumCurveTemperature ||
        point.temperature > policy::maximumCurveTemperature)
      return where + "temperature " + std::to_string(point.temperature) + " C is outside " +
             std::to_string(policy::minimumCurveTemperature) + ".." +
             std::to_string(policy::maximumCurveTemperature) + " C";
    if (point.coolingLevel < policy::minimumCoolingLevel || point.coolingLevel > policy::maximumCoolingLevel)
      return where + "level " + std::to_string(point.coolingLevel) + " % is outside " +
             std::to_string(policy::minimumCoolingLevel) + ".." +
             std::to_string(policy::maximumCoolingLevel) + " %";
    if (!policy::validCoolingLevel(point.coolingLevel))
      return where + "level " + std::to_string(point.coolingLevel) + " % is not a multiple of " +
             std::to_string(policy::coolingLevelStep);
    if (i == 0) continue;
    const auto& previous = points[i - 1];
    // Equal temperatures are refused but equal levels are not: 40=30 followed by 50=30 is in
    // order, 40=30 followed by 40=50 is not.
    if (point.temperature <= previous.temperature)
      return where + "temperature " + std::to_string(point.temperature) + " C does not rise above " +
             pointText(i - 1, previous) + "; temperatures must rise strictly";
    if (point.coolingLevel < previous.coolingLevel)
      return where + "level " + std::to_string(point.coolingLevel) + " % falls below " +
             pointText(i - 1, previous) + "; levels never fall";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> curveListProblem(const std::vector<FanControlCurve>& curves) {
  std::optional<std::string> problem;
  if (curves.empty()) {
    problem = "the list has no curve; give 1 to " + std::to_string(FanControlPolicy::maximumCurveCount);
  } else if (curves.size() > static_cast<size_t>(FanControlPolicy::maximumCurveCount)) {
    problem = "the list has " + std::to_string(curves.size()) + " curves; at most " +
              std::to_string(FanControlPolicy::maximumCurveCount) + ", one per temperature source";
  } else {
    std::set<FanControlTemperatureSource> seen;
    for (const auto& curve : curves) {
      // insert reports false in second when the sensor is already in the set, which marks the
      // repeated curve.
      if (!seen.insert(curve.sensor).second) {
        problem = std::string(toString(curve.sensor)) +
                  " has more than one curve; one curve per temperature source";
        break;
      }
    }
    // Runs only if the list-wide checks found nothing, and stops at the first curve with a
    // problem.
    for (size_t i = 0; !problem && i < curves.size(); ++i) problem = curveProblem(curves[i]);
  }
  // The helper's answer decides; the text only says why.
  if (!problem && !FanControlPolicy::validCurves(curves)) problem = "the helper would refuse this curve list";
  // Drops a complaint raised above when the policy accepts the list, so a difference between these
  // checks and the policy cannot turn away a usable list.
  if (problem && FanControlPolicy::validCurves(curves)) problem.reset();
  return problem;
}

std::optional<std::vector<FanControlCurve>> parseCurveArguments(const std::vector<std::string>& arguments,
                                                                std::string& problem) {
  if (arguments.empty()) {
    problem = "no curve given";
    return std::nullopt;
  }
  // Finds the first character that is not blank, so JSON with leading spaces or newlines is still
  // recognised. The npos test below must precede the indexing, because a blank argument has no
  // such character.
  const auto first = arguments[0].find_first_not_of(" \t\r\n");
  if (arguments.size() == 1 && first != std::string::npos && arguments[0][first] == '[') {
    auto curves = FanControlJSON::decode<std::vector<FanControlCurve>>(arguments[0]);
    if (!curves) {
      problem =
          "the curve-list text is not a JSON list of curves ({\"sensor\": ..., \"points\": "
          "[{\"temperature\": ..., \"coolingLevel\": ...}, ...]})";
      return std::nullopt;
    }
    if (auto reason = curveListProblem(*curves)) {
      problem = "invalid curve list: " + *reason;
      return std::nullopt;
    }
    return curves;
  }
  std::vector<FanControlCurve> curves;
  // Stops at the first argument that does not parse, with the message parseCurve left in problem.
  for (const auto& argument : arguments) {
    auto curve = parseCurve(argument, problem);
    if (!curve) return std::nullopt;
    curves.push_back(std::move(*curve));
  }
  // Has to wait for the full list, since two arguments may name the same sensor.
  if (auto reason = curveListProblem(curves)) {
    problem = "invalid curve list: " + *reason;
    return std::nullopt;
  }
  return curves;
}

}  // namespace oxmere::fanctl
