#pragma once

// The simulated machine's inner parts, shared by the files that implement it
// along its concerns: the key table, the physics, the faults, the command
// records and the state file. Not for use outside the simulator.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/UniqueFd.h"
#include "platform/smc/simulated/SimulatedMachine.h"

namespace oxmere::platform::smc {

namespace simulation {

enum class Role {
  keyCount,
  fanCount,
  fanActual,
  fanMinimum,
  fanMaximum,
  fanTarget,
  fanMode,
  forceTest,
  cpuTemperature,
  gpuTemperature,
  idleSensor,
  batteryTemperature,
  palmTemperature,
  systemPower,
  voltage,
  platformName,
  batteryCount,
  cycleCount,
  fixed,
};

struct KeyDef {
  std::string name;
  std::uint32_t code = 0;
  std::string type;
  std::uint32_t size = 0;
  Role role = Role::keyCount;
  int fan = 0;
  double offset = 0;  // a sensor's steady difference from the die temperature, or a fixed key's value

  bool writable() const {
    return role == Role::fanTarget || role == Role::fanMode || role == Role::forceTest;
  }
};

// A profile with its key table, shared by every state of that machine.
struct Model {
  SimulatedProfile profile;
  std::vector<KeyDef> table;
};

}  // namespace simulation

struct SimulatedMachine::State {
  struct Fan {
    double actual = 0;
    double target = 0;
    std::uint8_t mode = 0;
    bool manualPending = false;
  };

  std::shared_ptr<const simulation::Model> model;
  const SimulatedProfile* profile = nullptr;  // the model's
  double uptime = 0;
  double load = 0.1;
  double ambient = 24;
  double cpuTemperature = 40;
  std::optional<process::ThermalState> thermalOverride;
  std::uint8_t forceTest = 0;
  std::optional<double> unlockedAt;
  std::vector<Fan> fans;
  std::vector<SimulatedFault> faults;
  int nextFaultId = 1;
  std::uint64_t commands = 0;
};

namespace simulation {

using State = SimulatedMachine::State;

// ---- key table: SimulatedKeyTable.cpp ----
std::uint32_t codeOf(std::string_view name);
bool isBuiltIn(const SimulatedProfile& profile);
// Built-in machines share one model each; any other profile gets its own.
std::shared_ptr<const Model> modelFor(const SimulatedProfile& profile);
// The keys a command can see now, in index order.
std::vector<const KeyDef*> visibleKeys(const State& state, double now);
// None when the key is unknown or hidden now.
const KeyDef* findKey(const State& state, std::uint32_t code, double now);
double numericValue(const State& state, const KeyDef& def, double now);
std::string roleName(const SimulatedProfile& profile, const KeyDef& def);
// The simulator's own encoders: floats and "ioft" little-endian, the rest big-endian.
std::vector<std::uint8_t> encodeValue(const KeyDef& def, double value);
// Only the types a write may carry ("flt ", "ui8 ").
std::optional<double> decodeValue(const KeyDef& def, const std::uint8_t* bytes);
// Any numeric type, for status listings.
std::optional<double> displayValue(const KeyDef& def, const std::vector<std::uint8_t>& bytes);

// ---- physics: SimulatedPhysics.cpp ----
bool isAutomatic(std::uint8_t mode);
double automaticTarget(const SimulatedProfile::Fan& fan, double temperature);
bool automaticControlRuns(const State& state, std::size_t fan);
double gpuTemperature(const State& state);
process::ThermalState thermalStateOf(const State& state);
// Completes pending forced switches once the force-test unlock has settled.
void settleForcedSwitch(State& state, double now);
// Brings the state to `now`, applying scheduled events at their time.
void advance(State& state, double now);
State freshState(std::shared_ptr<const Model> model, double now);

// ---- faults: SimulatedFaultEffects.cpp ----
// The fault of `kind` that spoils this operation on `key`, counting it.
std::optional<SimulatedFault> consume(State& state, SimulatedFault::Kind kind, std::string_view key,
                                      double now);
bool hidden(const State& state, std::string_view key, double now);
// Whether the fault is another program's action rather than a spoiled command.
bool isEvent(const SimulatedFault& fault);
void applyOtherProgram(State& state, const SimulatedFault& fault);

// ---- commands: SimulatedCommands.cpp ----
// Answers one command record against the state, already advanced to `now`.
SimulatedMachine::Reply handle(State& state, const SimulatedMachine::Record& request, double now);

// ---- state file: SimulatedStateFile.cpp ----
nlohmann::json toJson(const State& state);
// Throws std::runtime_error naming `path` when the text is not a machine.
State parseState(const std::string& text, const std::filesystem::path& path);

// The state file, opened and held under an exclusive flock until destroyed.
// Throws std::runtime_error when it cannot be opened, locked, read or written.
class LockedFile {
 public:
  LockedFile(const std::filesystem::path& path, bool create);
  ~LockedFile();  // closing drops the lock
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  std::string read() const;
  void write(const std::string& text) const;

 private:
  foundation::UniqueFd fd_;
};

}  // namespace simulation
}  // namespace oxmere::platform::smc
