#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/fanctl/Command.h"

namespace oxmere::fanctl {

// `fanctl profile check FILE | list [--config FILE]`: profiles files, read locally only.
int profile(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// `fanctl hold PROFILE`: keeps the profile applied as the helper's one owner for as long
// as it runs. It reconnects and applies again whenever the helper went away (idle exit,
// restart, crash), after a resume from suspend (logind's PrepareForSleep(false) on the
// system bus) and, after --retry S, when the helper ended its session. While another
// client holds the fans it says who and waits for them to be free; it never takes them
// over. SIGTERM or Ctrl-C hands the fans back to automatic control.
int hold(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

inline constexpr Command profileCommand{"profile", "check FILE | list [--config FILE]",
                                        "check a profiles file, or list the profiles found", profile};
inline constexpr Command holdCommand{"hold", "PROFILE [--config FILE] [--heartbeat S] [--retry S]",
                                     "keep a profile applied until stopped (run as a service)", hold};

}  // namespace oxmere::fanctl
