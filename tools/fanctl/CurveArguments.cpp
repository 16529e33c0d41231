#include "tools/fanctl/CurveArguments.h"

#include <charconv>
#include <string_view>

#include "helper/policy/FanControlPolicy.h"
#include "helper/wire/FanControlConfiguration.h"
#include "helper/wire/FanControlTemperatureSource.h"

namespace fanctl {
namespace {

std::optional<int64_t> wholeNumber(std::string_view text) {
  int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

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

}  // namespace

std::optional<std::vector<FanControlCurve>> parseCurveArguments(const std::vector<std::string>& arguments,
                                                                std::string& problem) {
  if (arguments.empty()) {
    problem = "no curve given";
    return std::nullopt;
  }
  if (arguments.size() == 1 && arguments[0].starts_with('[')) {
    auto curves = FanControlConfiguration::decodeCurves(arguments[0]);
    if (!curves)
      problem =
          "the curve-list text is not a valid curve list (1 to 5 curves, 2 to 8 rising points each, levels "
          "0..100 in steps of 5)";
    return curves;
  }
  std::vector<FanControlCurve> curves;
  for (const auto& argument : arguments) {
    auto curve = parseCurve(argument, problem);
    if (!curve) return std::nullopt;
    curves.push_back(std::move(*curve));
  }
  if (!FanControlPolicy::validCurves(curves)) {
    problem =
        "not a valid curve list: 1 to 5 curves, one per temperature source, each with 2 to 8 points whose "
        "temperatures rise within 20..110 C and whose levels (0..100 in steps of 5) never fall";
    return std::nullopt;
  }
  return curves;
}

}  // namespace fanctl
