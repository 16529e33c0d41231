// Runs the hardware fault campaign at a larger scale than the test suite does.
//   fault_campaign [--seed=N] [--schedules=N] [--first=N]
// --first replays from that schedule number on (the numbers the violations name).
// Other arguments (such as benchmark flags given to every bench program) are ignored.
// Exit status 1 when any failed operation left a fan under manual control.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "tests/helper/hardware/FaultCampaign.h"

int main(int argc, char** argv) {
  std::uint64_t seed = 20261216;
  int schedules = 20000;
  int first = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--seed=")) seed = std::strtoull(argv[i] + 7, nullptr, 10);
    if (argument.starts_with("--schedules=")) schedules = std::atoi(argv[i] + 12);
    if (argument.starts_with("--first=")) first = std::atoi(argv[i] + 8);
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
  return result.fansLeftManual == 0 ? 0 : 1;
}
