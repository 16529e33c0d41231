#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/fanctl/Command.h"

namespace oxmere::fanctl {

// The commands that talk to fan-control-helper over its socket. Each prints a short
// human summary (or, with --json, every raw reply as one line) and returns one of the
// exit statuses of Command.h.
//
// The session commands (max, manual, curve) start a session, keep it alive with a
// heartbeat every few seconds and show a live line until Ctrl-C, SIGTERM or --for
// SECONDS, then ask for automatic control. If the helper ends the session first
// (time limit, lost heartbeat, heat, changed hardware) they report its reason.
int status(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
int maximum(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
int manual(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
int curve(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
int automatic(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

inline constexpr Command statusCommand{"status", "[--watch [--for S]] [--json]",
                                       "show the fans, temperatures and session", status};
inline constexpr Command maxCommand{"max", "[--for S] [--heartbeat S] [--json]",
                                    "maximum cooling (at most 15 minutes) until Ctrl-C", maximum};
inline constexpr Command manualCommand{"manual", "LEVEL [--for S] [--heartbeat S] [--json]",
                                       "hold the fans at LEVEL % (0..100, steps of 5) until Ctrl-C", manual};
inline constexpr Command curveCommand{"curve", "SENSOR:T=L,T=L... [--for S] [--heartbeat S] [--json]",
                                      "follow temperature curves until Ctrl-C (or one curve-list text)",
                                      curve};
inline constexpr Command autoCommand{"auto", "[--json]", "hand the fans back to automatic control",
                                     automatic};

}  // namespace oxmere::fanctl
