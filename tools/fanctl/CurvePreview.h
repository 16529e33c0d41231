#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/fanctl/Command.h"

namespace oxmere::fanctl {

// `fanctl curve-preview [CURVES]`: the level a curve list (given as for `fanctl curve`)
// gives at each step from 20 to 110 °C and back, with the hysteresis of a running
// session. The first output line is the curve-list text used (the stored default when
// none is given). An invalid list is reported on `err`, naming the rule, with exitUsage.
int curvePreview(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

inline constexpr Command curvePreviewCommand{
    "curve-preview", "[SENSOR:T=L,T=L... | CURVES_TEXT]",
    "show the cooling level a curve list gives from 20 to 110 C and back", curvePreview};

}  // namespace oxmere::fanctl
