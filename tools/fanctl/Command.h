#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Duration.h"

namespace oxmere::fanctl {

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

// A non-negative, finite number of seconds as typed on the command line; none otherwise.
inline std::optional<platform::foundation::Duration> seconds(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value) || value < 0)
    return std::nullopt;
  return platform::foundation::Duration(value);
}

}  // namespace oxmere::fanctl
