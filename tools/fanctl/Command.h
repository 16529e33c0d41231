#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace fanctl {

// Exit statuses shared by every subcommand; each kind of failure has its own.
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;      // the helper could not do it ("controlFailed")
inline constexpr int exitUsage = 2;        // bad arguments or input
inline constexpr int exitUnavailable = 3;  // no helper serves the socket, or it did not answer in time
inline constexpr int exitRefused = 4;      // the helper closed the connection (not the admitted program)
inline constexpr int exitAlreadyControlled = 5;  // another session or program drives the fans
inline constexpr int exitNoFans = 6;             // this machine has no fans
inline constexpr int exitUnsupported = 7;        // the hardware cannot be driven
inline constexpr int exitSessionEnded = 8;       // the helper ended the session (heartbeat, heat, hardware)
inline constexpr int exitBadReply = 9;           // the helper's reply could not be understood

// One subcommand: `fanctl <name> <arguments>`. `run` receives the arguments after the
// name and writes its results to `out` and its complaints to `err`.
struct Command {
  std::string_view name;
  std::string_view arguments;  // shown in the usage text
  std::string_view summary;
  int (*run)(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
};

}  // namespace fanctl
