/*
 * Prints a table of the cooling level that a list of curves gives at each temperature, first
 * rising through the allowed range and then falling back. The curves come from the arguments or,
 * when there are none, from the default configuration. Each row hands the level in force to the
 * policy and keeps the new one for the next row, so the rows depend on their order.
 */
#include "tools/fanctl/CurvePreview.h"

#include <iomanip>
#include <optional>

#include "helper/policy/FanControlPolicy.h"
#include "helper/records/FanControlConfiguration.h"
#include "tools/fanctl/CurveArguments.h"

namespace oxmere::fanctl {
using namespace oxmere::helper;
}  // namespace oxmere::fanctl

namespace oxmere::fanctl {
namespace {

constexpr int64_t kStep = 5;  // degrees Celsius between rows
constexpr int64_t kBarWidth = 20;

// Gives each source the same temperature, so a curve finds a reading whichever sensor it names.
std::vector<FanControlTemperatureReading> everySourceAt(double celsius) {
  std::vector<FanControlTemperatureReading> readings;
  for (auto source : allFanControlTemperatureSources) readings.push_back({source, celsius});
  return readings;
}

// Integer division rounds down: with a maximum of 100, level 55 fills 55 * 20 / 100 = 11 of the 20
// cells. The level must lie between 0 and the maximum, or one of the two lengths would turn
// negative before the cast.
std::string bar(int64_t level) {
  const int64_t filled = level * kBarWidth / FanControlPolicy::maximumCoolingLevel;
  return "|" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(kBarWidth - filled), ' ') + "|";
}

}  // namespace

int curvePreview(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  std::string problem;
  const auto curves =
      arguments.empty()
          ? FanControlConfiguration::decodeCurves(FanControlConfiguration::defaultCurvesStorage())
          : parseCurveArguments(arguments, problem);
  if (!curves) {
    err << "fanctl: " << problem << "\n"
        << "example: hottestSoC:40=0,70=50,90=100  or  " << FanControlConfiguration::defaultCurvesStorage()
        << "\n";
    return exitUsage;
  }
  // Show the list as it is stored, whatever spacing or key order it was given in.
  out << FanControlConfiguration::encodeCurves(*curves).value_or("") << "\n";
  out << std::left << std::setw(9) << "direction" << std::right << std::setw(13) << "temperature"
      << std::setw(8) << "level"
      << "\n";

  std::optional<int64_t> inForce;  // the level a running session would hold
  // Captures inForce by reference, which carries the level from one row to the next and from the
  // rising pass into the falling one. The column widths match those of the heading.
  auto row = [&](const char* direction, int64_t celsius) {
    const auto level =
        FanControlPolicy::curveCoolingLevel(*curves, everySourceAt(static_cast<double>(celsius)), inForce);
    if (level) inForce = level;  // without a level the session keeps the previous one
    out << std::left << std::setw(9) << direction << std::right << std::setw(13)
        << (std::to_string(celsius) + " C") << std::setw(8)
        << (level ? std::to_string(*level) + " %" : std::string("none"));
    if (level) out << "  " << bar(*level);
    out << "\n";
  };
  for (int64_t t = FanControlPolicy::minimumCurveTemperature; t <= FanControlPolicy::maximumCurveTemperature;
       t += kStep) {
    row("rising", t);
  }
  // Starts one step below the maximum, whose row the rising pass has normally just printed.
  for (int64_t t = FanControlPolicy::maximumCurveTemperature - kStep;
       t >= FanControlPolicy::minimumCurveTemperature; t -= kStep) {
    row("falling", t);
  }
  return exitSuccess;
}

}  // namespace oxmere::fanctl
