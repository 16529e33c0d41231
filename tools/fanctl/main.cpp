// fanctl: the application's side of the fan-control helper contract, from a terminal.
#include <algorithm>
#include <array>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fanctl/Command.h"
#include "tools/fanctl/CurvePreview.h"
#include "tools/fanctl/HelperCommands.h"
#include "tools/fanctl/Holder.h"

namespace oxmere::fanctl {

namespace {

// Every subcommand; a new one is a Command and a line here.
constexpr std::array kCommands{fanctl::statusCommand, fanctl::maxCommand,    fanctl::manualCommand,
                               fanctl::curveCommand,  fanctl::autoCommand,   fanctl::curvePreviewCommand,
                               fanctl::holdCommand,   fanctl::profileCommand};

// The raw string's leading newline is printed too and makes the blank line after the command list.
// The limits and exit codes here are plain text, so a change to the real values must be repeated
// by hand.
constexpr std::string_view kDetails = R"(
Session commands (max, manual, curve) send a heartbeat every 3 seconds (--heartbeat S;
0 sends none, and the helper then ends the session about 8 seconds later), show a live
line with the level, the time left and each fan's speed, and hand the fans back to
automatic control on Ctrl-C, SIGTERM or after --for S seconds.
--json prints every reply of the helper as one JSON line instead of the summary.
--json may also come before the command (fanctl --json status).
Curves (curve, curve-preview): SENSOR:T=L,T=L,... per curve (SENSOR: hottestSoC
averageSoC hottestCPU averageCPU hottestGPU; T in whole C from 20 to 110, rising;
L in % from 0 to 100 in steps of 5, never falling; 2 to 8 points; one curve per
sensor), or one curve-list JSON text.
Profiles (hold, profile): [NAME] sections with mode = automatic | level | curve,
level = L, curve = SENSOR:T=L,... in /etc/oxmere-fan-control/profiles.conf or
~/.config/oxmere-fan-control/profiles.conf (see fanctl(1)). hold keeps one applied,
re-applying after helper restarts and resumes, and hands back on Ctrl-C or SIGTERM.

exit status:
  0  success                      5  fans controlled by someone else (alreadyControlled)
  1  the helper could not do it   6  no fans (noFans)
     (controlFailed)              7  hardware not supported (unsupportedHardware)
  2  bad arguments                8  the helper ended the session (heartbeat, heat, fans)
  3  no helper running / timeout  9  the reply could not be understood
  4  connection refused by the helper (fanctl says which admission condition fails)
)";

// Takes the stream so that requested help can go to standard output and usage errors to standard
// error.
void printUsage(std::ostream& stream) {
  stream << "usage: fanctl <command> [arguments]\n\ncommands:\n";
  for (const auto& command : kCommands) {
    const std::string invocation = std::string(command.name) + " " + std::string(command.arguments);
    // Long synopses take a line of their own so that the summaries stay aligned.
    if (invocation.size() < 40) {
      // Two spaces and a 40-character field put each summary at column 42; a 39-character synopsis
      // still gets one space before it.
      stream << "  " << invocation << std::string(40 - invocation.size(), ' ') << command.summary << "\n";
    } else {
      stream << "  " << invocation << "\n" << std::string(42, ' ') << command.summary << "\n";
    }
  }
  // "  --help" is 8 characters, so 34 spaces bring its text to the same column 42.
  stream << "  --help" << std::string(34, ' ') << "print this help\n" << kDetails;
}

}  // namespace

}  // namespace oxmere::fanctl

using namespace oxmere;
using namespace oxmere::fanctl;

int main(int argc, char** argv) {
  // With argc 0 both ends are argv, which gives an empty list instead of a range that starts past
  // its end.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Options may come before the command name: `fanctl --json status`.
  std::vector<std::string> leading;
  // Repeated --json words are all collected; another option in this place is looked up as a
  // command name and ends as unknown, --help and -h excepted.
  while (!arguments.empty() && arguments.front() == "--json") {
    leading.push_back(arguments.front());
    arguments.erase(arguments.begin());
  }
  // Also reached by `fanctl --json` alone, since the loop above has emptied the list.
  if (arguments.empty()) {
    printUsage(std::cerr);
    return fanctl::exitUsage;
  }
  const std::string_view name = arguments[0];
  if (name == "--help" || name == "-h" || name == "help") {
    printUsage(std::cout);
    return fanctl::exitSuccess;
  }
  for (const auto& command : kCommands) {
    if (command.name == name) {
      std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
      // Appended after the command's own words, so `fanctl --json status` passes the same
      // arguments as `fanctl status --json` and commands need no case for leading options.
      rest.insert(rest.end(), leading.begin(), leading.end());
      // The command's return value becomes the exit status.
      return command.run(rest, std::cout, std::cerr);
    }
  }
  std::cerr << "fanctl: unknown command '" << name << "'\n";
  printUsage(std::cerr);
  return fanctl::exitUsage;
}
