/*
 * Runs the simulated machine and puts it behind the process's SMC transport and sysctl reader. Its
 * State lives in memory or, when a path is given, in a file read anew for each operation.
 * Operations go through withState, which takes the lock, advances the state to the current uptime,
 * runs the action and writes a file-based state back. install makes one machine current for the
 * process, and installDefault chooses it from environment variables.
 */
#include "platform/smc/simulated/SimulatedMachine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "platform/smc/simulated/SimulatedMachineState.h"
#include "platform/smc/simulated/SimulatedTransport.h"
#include "platform/sysctl/Sysctl.h"

namespace oxmere::platform::smc {

using process::ThermalState;
using namespace simulation;

namespace {

// Follows the sysctl convention: a null oldp asks for the size alone, and a buffer that is too
// small fails with ENOMEM before anything is copied.
int copyOut(const void* data, std::size_t size, void* oldp, std::size_t* oldlenp) {
  if (!oldp) {
    *oldlenp = size;
    return 0;
  }
  if (*oldlenp < size) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(oldp, data, size);
  *oldlenp = size;
  return 0;
}

std::mutex& currentMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<SimulatedMachine>& currentMachine() {
  static std::shared_ptr<SimulatedMachine> machine;
  return machine;
}

}  // namespace

SimulatedMachine::SimulatedMachine(const SimulatedProfile& profile, process::Clock& clock)
    : clock_(clock),
      memory_(std::make_unique<State>(freshState(modelFor(profile), clock.uptime().count()))) {}

// Does not touch the file, so a missing or damaged one shows up at the first operation; available
// tells beforehand.
SimulatedMachine::SimulatedMachine(std::filesystem::path statePath, process::Clock& clock)
    : clock_(clock), path_(std::move(statePath)) {}

SimulatedMachine::~SimulatedMachine() = default;

void SimulatedMachine::create(const std::filesystem::path& statePath, const SimulatedProfile& profile,
                              process::Clock& clock) {
  LockedFile file(statePath, true);
  file.write(toJson(freshState(modelFor(profile), clock.uptime().count())).dump() + "\n");
}

// An action must work on the State it is given and not call another method that uses withState:
// with a file, the outer write would replace whatever the inner call stored. If an action throws,
// the file is not written.
template <class Action>
auto SimulatedMachine::withState(Action&& action) {
  std::lock_guard lock(mutex_);
  const double now = clock_.uptime().count();
  if (!path_) {
    advance(*memory_, now);
    return action(*memory_, now);
  }
  LockedFile file(*path_, false);
  State state = parseState(file.read(), *path_);
  advance(state, now);
  // A void result cannot be held in a variable, so it needs its own branch. In both, the file is
  // written while it is still locked.
  if constexpr (std::is_void_v<decltype(action(state, now))>) {
    action(state, now);
    file.write(toJson(state).dump() + "\n");
  } else {
    auto result = action(state, now);
    file.write(toJson(state).dump() + "\n");
    return result;
  }
}

// Only parses the file; it neither advances the state nor writes it back.
bool SimulatedMachine::available() {
  if (!path_) return true;
  std::lock_guard lock(mutex_);
  try {
    LockedFile file(*path_, false);
    parseState(file.read(), *path_);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A state that cannot be read or parsed looks to the caller like a missing device instead of
// throwing.
SimulatedMachine::Reply SimulatedMachine::execute(const Record& request) {
  try {
    return withState([&](State& state, double now) { return handle(state, request, now); });
  } catch (const std::exception&) {
    return {kern::noDevice, {}};
  }
}

int SimulatedMachine::sysctl(const char* name, void* oldp, std::size_t* oldlenp) {
  if (!name || !oldlenp) {
    errno = EINVAL;
    return -1;
  }
  // profile goes through withState, so even a sysctl read advances the state and rewrites the
  // file.
  std::optional<SimulatedProfile> machine;
  try {
    machine = profile();
  } catch (const std::exception&) {
    errno = ENOENT;
    return -1;
  }
  const std::string_view key = name;
  if (key == "machdep.cpu.brand_string" || key == "hw.model") {
    const std::string& text = key == "hw.model" ? machine->modelIdentifier : machine->brandString;
    // The size includes the terminating zero, so a three-letter text needs four bytes.
    return copyOut(text.c_str(), text.size() + 1, oldp, oldlenp);
  }
  if (key == "hw.perflevel0.physicalcpu" || key == "hw.perflevel1.physicalcpu") {
    const std::int32_t count =
        key == "hw.perflevel0.physicalcpu" ? machine->performanceCores : machine->efficiencyCores;
    return copyOut(&count, sizeof count, oldp, oldlenp);
  }
  errno = ENOENT;
  return -1;
}

SimulatedMachine::Status SimulatedMachine::status() {
  return withState([](State& state, double) {
    Status status;
    status.profile = state.profile->name;
    status.uptime = state.uptime;
    status.load = state.load;
    status.ambientTemperature = state.ambient;
    status.cpuTemperature = state.cpuTemperature;
    status.gpuTemperature = gpuTemperature(state);
    status.thermalState = thermalStateOf(state);
    status.thermalOverride = state.thermalOverride;
    if (state.profile->hasForceTest) status.forceTest = state.forceTest;
    // The state's fans and the profile's fans are matched by index, so both lists must have the
    // same order and length.
    for (std::size_t i = 0; i < state.fans.size(); ++i) {
      const auto& fan = state.fans[i];
      const auto& spec = state.profile->fans[i];
      status.fans.push_back({static_cast<int>(i), fan.actual, fan.target, spec.minimumRPM, spec.maximumRPM,
                             fan.mode, fan.manualPending});
    }
    status.faults = state.faults;
    status.commands = state.commands;
    return status;
  });
}

// Does not call consume, so a listing uses up no faults and shows values without failRead or
// offsetRead; hidden keys are still left out. The value is decoded from the encoded bytes and so
// shows the rounding a client would see.
std::vector<SimulatedMachine::KeyStatus> SimulatedMachine::keys() {
  return withState([](State& state, double now) {
    std::vector<KeyStatus> keys;
    for (const KeyDef* def : visibleKeys(state, now)) {
      auto bytes = encodeValue(*def, numericValue(state, *def, now));
      auto value = displayValue(*def, bytes);
      keys.push_back({def->name, def->type, def->size, def->writable(), roleName(*state.profile, *def),
                      std::move(bytes), value});
    }
    return keys;
  });
}

process::ThermalState SimulatedMachine::thermalState() {
  return withState([](State& state, double) { return thermalStateOf(state); });
}

// Returns a copy, because a State read from a file is gone when withState returns.
SimulatedProfile SimulatedMachine::profile() {
  return withState([](State& state, double) { return *state.profile; });
}

void SimulatedMachine::setLoad(double load) {
  // std::clamp would let NaN through into the state. Infinite values are accepted and end at 0 or
  // 1.
  if (std::isnan(load)) throw std::invalid_argument("load must be a number from 0 to 1");
  withState([load](State& state, double) { state.load = std::clamp(load, 0.0, 1.0); });
}

void SimulatedMachine::setAmbientTemperature(double celsius) {
  if (!std::isfinite(celsius)) throw std::invalid_argument("ambient temperature must be finite");
  withState([celsius](State& state, double) { state.ambient = celsius; });
}

void SimulatedMachine::setThermalOverride(std::optional<ThermalState> thermal) {
  withState([thermal](State& state, double) { state.thermalOverride = thermal; });
}

int SimulatedMachine::addFault(SimulatedFault fault) {
  return withState([&fault](State& state, double now) {
    // The id and fired count passed in are overwritten; ids come from a counter kept in the state.
    fault.id = state.nextFaultId++;
    fault.fired = 0;
    // An event that is already due changes the fan at once and is not stored, so removeFault with
    // its id returns false. At uptime 100, an event with at 90 or none applies now, one with at
    // 120 is stored.
    if (isEvent(fault) && !(fault.at && *fault.at > now)) {
      applyOtherProgram(state, fault);
      return fault.id;
    }
    state.faults.push_back(fault);
    return fault.id;
  });
}

bool SimulatedMachine::removeFault(int id) {
  return withState([id](State& state, double) {
    return std::erase_if(state.faults, [id](const SimulatedFault& fault) { return fault.id == id; }) > 0;
  });
}

void SimulatedMachine::clearFaults() {
  withState([](State& state, double) { state.faults.clear(); });
}

void SimulatedMachine::install(std::shared_ptr<SimulatedMachine> machine) {
  {
    // The lock covers only the swap and is released before the reader and transport are set.
    std::lock_guard lock(currentMutex());
    currentMachine() = machine;
  }
  if (!machine) {
    sysctl::setReader({});
    setTransport(nullptr);
    return;
  }
  // The lambda holds a share of the machine, which keeps it alive as long as the reader exists.
  sysctl::setReader([machine](const char* name, void* oldp, std::size_t* oldlenp) {
    return machine->sysctl(name, oldp, oldlenp);
  });
  setTransport(std::make_shared<SimulatedTransport>(machine));
}

void SimulatedMachine::installDefault() {
  // A state file wins over a profile name, and an empty variable counts as unset.
  if (const char* path = std::getenv("OXMERE_SMC_STATE"); path && *path) {
    install(std::make_shared<SimulatedMachine>(std::filesystem::path(path)));
    return;
  }
  const char* name = std::getenv("OXMERE_SMC_PROFILE");
  const SimulatedProfile* profile = SimulatedProfile::named(name && *name ? name : "two-fan-m3");
  // An unknown name falls back to the default, which must exist among the named profiles because
  // the result is dereferenced below.
  if (!profile) profile = SimulatedProfile::named("two-fan-m3");
  install(std::make_shared<SimulatedMachine>(*profile));
}

std::shared_ptr<SimulatedMachine> SimulatedMachine::current() {
  std::lock_guard lock(currentMutex());
  return currentMachine();
}

// Never throws for a state that cannot be read: that case, like having no machine, reports
// nominal.
process::ThermalState simulatedThermalState() {
  const auto machine = SimulatedMachine::current();
  if (!machine) return ThermalState::nominal;
  try {
    return machine->thermalState();
  } catch (const std::exception&) {
    return ThermalState::nominal;
  }
}

}  // namespace oxmere::platform::smc
