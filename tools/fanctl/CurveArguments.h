#pragma once

#include <optional>
#include <string>
#include <vector>

#include "helper/records/FanControlCurve.h"

namespace oxmere::fanctl {
using namespace oxmere::helper;
}  // namespace oxmere::fanctl

namespace oxmere::fanctl {

// The curves of `fanctl curve`: either one curve-list text (JSON, as the application
// stores it) or one argument per curve, "SENSOR:T=L,T=L,..." with a temperature source
// name (hottestSoC, averageSoC, hottestCPU, averageCPU, hottestGPU), whole degrees
// Celsius and cooling levels in percent. The result is a valid curve list, or nothing
// with a message in `problem`.
std::optional<std::vector<FanControlCurve>> parseCurveArguments(const std::vector<std::string>& arguments,
                                                                std::string& problem);

// Which rule a curve list breaks (which curve, which point, which limit), checked in the
// order the helper checks them; none when the helper would accept the list.
std::optional<std::string> curveListProblem(const std::vector<FanControlCurve>& curves);

}  // namespace oxmere::fanctl
