#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace fanctl {

// Exit statuses shared by every subcommand.
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;  // the command was understood but did not succeed
inline constexpr int exitUsage = 2;    // bad arguments or input

// One subcommand: `fanctl <name> <arguments>`. `run` receives the arguments after the
// name and writes its results to `out` and its complaints to `err`.
struct Command {
  std::string_view name;
  std::string_view arguments;  // shown in the usage text
  std::string_view summary;
  int (*run)(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
};

}  // namespace fanctl
