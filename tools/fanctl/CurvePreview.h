#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/fanctl/Command.h"

namespace fanctl {

// `fanctl curve-preview [CURVES_TEXT]`: the level a curve list gives at each step from
// 20 to 110 °C and back, with the hysteresis of a running session. The first output line
// is the curve-list text used (the stored default when none is given). Invalid text is
// reported on `err` with exitUsage.
int curvePreview(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

inline constexpr Command curvePreviewCommand{
    "curve-preview", "[CURVES_TEXT]", "show the cooling level a curve list gives from 20 to 110 C and back",
    curvePreview};

}  // namespace fanctl
