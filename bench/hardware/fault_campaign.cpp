// Runs the hardware fault campaign at a larger scale than the test suite does.
//   fault_campaign [--seed=N] [--schedules=N] [--first=N]
// --first replays from that schedule number on (the numbers the violations name).
// --benchmark_* flags (given to every bench program by the bench runner) are ignored;
// any other argument is refused. Exit status 1 when any failed operation left a fan
// under manual control, 2 for bad arguments.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "tests/helper/campaign/FaultCampaign.h"

namespace {

constexpr std::string_view kUsage =
    "usage: fault_campaign [--seed=N] [--schedules=N] [--first=N]\n"
    "  --seed=N       seed of the campaign (default 20261216)\n"
    "  --schedules=N  number of schedules to run (default 20000)\n"
    "  --first=N      first schedule number, to replay the ones a violation names (default 0)\n"
    "exit status: 0 the promise held, 1 a failed operation left a fan manual, 2 bad arguments\n";

// The whole of `text` as a number no larger than `limit`.
template <class Number>
bool parseNumber(std::string_view text, Number limit, Number& value) {
  Number parsed{};
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || error != std::errc() || stop != text.data() + text.size() || parsed > limit)
    return false;
  if constexpr (std::is_signed_v<Number>) {
    if (parsed < 0) return false;
  }
  value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 20261216;
  int schedules = 20000;
  int first = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const auto equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : argument.substr(equals + 1);
    bool valid = true;
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (argument.starts_with("--benchmark_")) {
      continue;
    } else if (name == "--seed") {
      valid = parseNumber(value, std::numeric_limits<std::uint64_t>::max(), seed);
    } else if (name == "--schedules") {
      valid = parseNumber(value, std::numeric_limits<int>::max(), schedules);
    } else if (name == "--first") {
      valid = parseNumber(value, std::numeric_limits<int>::max(), first);
    } else {
      std::cerr << "fault_campaign: unknown option '" << argument << "'\n" << kUsage;
      return 2;
    }
    if (!valid || equals == std::string_view::npos) {
      std::cerr << "fault_campaign: " << name << " needs a whole number (" << name << "=N), not '" << argument
                << "'\n"
                << kUsage;
      return 2;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  const auto result = hardwaretest::runFaultCampaign(seed, schedules, first);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  std::cout << "seed " << seed << ": " << result.schedules << " schedules in " << elapsed.count() << " s\n"
            << "  succeeded                       " << result.succeeded << "\n"
            << "  failed before any write         " << result.failedBeforeAnyWrite << "\n"
            << "  failed after writing            " << result.failedAfterWriting << "\n"
            << "  with a persistent fault         " << result.persistentSchedules << "\n"
            << "  restores honestly false         " << result.honestRestoreFailures << "\n"
            << "  fans taken by another program   " << result.takenByAnotherProgram << "\n"
            << "  fans left manual after failure  " << result.fansLeftManual << "\n";
  for (const auto& violation : result.violations) std::cout << "  " << violation << "\n";

  // The recovery kind: one fan's mode unreadable when the next run starts.
  const int recoverySchedules = std::max(1, schedules / 4);
  const auto recoveryStarted = std::chrono::steady_clock::now();
  const auto recovery = hardwaretest::runRecoveryCampaign(seed, recoverySchedules, first);
  const std::chrono::duration<double> recoveryElapsed = std::chrono::steady_clock::now() - recoveryStarted;
  std::cout << "recovery with one fan's mode unreadable: " << recovery.schedules << " schedules in "
            << recoveryElapsed.count() << " s\n"
            << "  unreadable fan named            " << recovery.unreadableFansNamed << "\n"
            << "  fans left manual that could go  " << recovery.fansLeftManual << "\n";
  for (const auto& violation : recovery.violations) std::cout << "  " << violation << "\n";
  return result.fansLeftManual == 0 && recovery.fansLeftManual == 0 ? 0 : 1;
}
