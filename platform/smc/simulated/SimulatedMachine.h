#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/Clock.h"
#include "platform/process/ThermalState.h"
#include "platform/smc/RecordTransport.h"
#include "platform/smc/simulated/SimulatedFault.h"
#include "platform/smc/simulated/SimulatedProfile.h"

namespace oxmere::platform::smc {

// A simulated Apple Silicon SMC: a key table answering the read (5), write (6),
// key-at-index (8) and key-info (9) commands of the 80-byte record, fans that
// chase their targets, an automatic fan control that follows temperature,
// temperatures that follow load and cooling, a thermal state, and injectable
// faults. Physics advances lazily from the clock's uptime whenever the state is
// touched, so it runs on virtual clocks and across processes alike.
//
// The state lives in memory, or in a JSON file shared by processes: every
// access takes an exclusive flock on the file around its read-modify-write, so
// a process that dies leaves the machine (manual fans included) to the next.
// Thread-safe.
class SimulatedMachine {
 public:
  static constexpr std::size_t recordSize = smc::recordSize;
  using Record = smc::Record;

  struct Reply {
    KernReturn kernelReturn = kern::success;
    Record record{};
  };

  struct FanStatus {
    int index = 0;
    double actualRPM = 0;
    double targetRPM = 0;
    double minimumRPM = 0;
    double maximumRPM = 0;
    std::uint8_t mode = 0;
    bool manualPending = false;  // mode 1 asked for, waiting for the forced switch
  };

  struct KeyStatus {
    std::string name;
    std::string type;
    std::uint32_t size = 0;
    bool writable = false;
    // What the key stands for: "count", "fan", "force-test", "cpu-core", "cpu",
    // "gpu", "sensor" (another temperature) or "other".
    std::string role;
    std::vector<std::uint8_t> bytes;  // as a read would answer now, faults aside
    std::optional<double> value;      // the same decoded, for the numeric types
  };

  struct Status {
    std::string profile;
    double uptime = 0;  // of the last update
    double load = 0;    // 0 (idle) to 1 (full)
    double ambientTemperature = 0;
    double cpuTemperature = 0;
    double gpuTemperature = 0;
    process::ThermalState thermalState = process::ThermalState::nominal;
    std::optional<process::ThermalState> thermalOverride;
    std::optional<std::uint8_t> forceTest;  // none when the machine has no Ftst key
    std::vector<FanStatus> fans;
    std::vector<SimulatedFault> faults;
    std::uint64_t commands = 0;  // SMC commands answered so far
  };

  // A machine of `profile` (built-in or not) living in this object's memory.
  explicit SimulatedMachine(const SimulatedProfile& profile,
                            process::Clock& clock = process::Clock::system());
  // The machine whose state is in the file at `statePath`; absent until the
  // file has been made with create().
  explicit SimulatedMachine(std::filesystem::path statePath,
                            process::Clock& clock = process::Clock::system());

  ~SimulatedMachine();
  SimulatedMachine(const SimulatedMachine&) = delete;
  SimulatedMachine& operator=(const SimulatedMachine&) = delete;

  // Writes a fresh machine of `profile` to `statePath`, replacing any earlier one.
  // A profile that is not a built-in one is stored in the file with the state.
  // Throws std::runtime_error when the file cannot be written.
  static void create(const std::filesystem::path& statePath, const SimulatedProfile& profile,
                     process::Clock& clock = process::Clock::system());

  // Whether the machine exists (always in memory; for a file, that it holds a machine).
  bool available();
  // The file holding the state, if any.
  const std::optional<std::filesystem::path>& statePath() const { return path_; }

  // Answers one 80-byte command record. An absent machine answers kern::noDevice.
  Reply execute(const Record& request);

  // sysctlbyname(3) for the machine's names: "machdep.cpu.brand_string",
  // "hw.model" (NUL-terminated text), "hw.perflevel0.physicalcpu",
  // "hw.perflevel1.physicalcpu" (32-bit integers). A null `oldp` asks for the
  // size; a short buffer fails with ENOMEM, an unknown name with ENOENT.
  int sysctl(const char* name, void* oldp, std::size_t* oldlenp);

  // The operations below throw std::runtime_error when the machine is absent
  // or its state file is unreadable.
  Status status();
  std::vector<KeyStatus> keys();  // in index order, hidden keys left out
  process::ThermalState thermalState();
  SimulatedProfile profile();

  void setLoad(double load);  // clamped to 0...1
  void setAmbientTemperature(double celsius);
  // Forces the thermal state; none lets it follow the temperatures again.
  void setThermalOverride(std::optional<process::ThermalState> state);
  // Adds a fault and returns its id. An "other program" fault without `at`
  // happens at once (and is not kept).
  int addFault(SimulatedFault fault);
  bool removeFault(int id);
  void clearFaults();

  // Makes `machine` the process-wide simulated machine: the SMC transport, the
  // sysctl reader and simulatedThermalState() all use it from now on.
  static void install(std::shared_ptr<SimulatedMachine> machine);
  // Installs the default machine: the state file named by OXMERE_SMC_STATE when
  // set, otherwise an in-memory machine of the profile named by
  // OXMERE_SMC_PROFILE (default "two-fan-m3").
  static void installDefault();
  // The process-wide machine, or null before one was installed.
  static std::shared_ptr<SimulatedMachine> current();

  struct State;  // defined by the implementation

 private:
  template <class Action>
  auto withState(Action&& action);

  std::mutex mutex_;
  process::Clock& clock_;
  std::optional<std::filesystem::path> path_;
  std::unique_ptr<State> memory_;
};

// The thermal state of the process-wide simulated machine; nominal when there is
// none or it is absent.
process::ThermalState simulatedThermalState();

}  // namespace oxmere::platform::smc
