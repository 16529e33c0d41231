#include "platform/smc/simulated/SimulatedMachine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "platform/smc/simulated/SimulatedTransport.h"
#include "platform/sysctl/Sysctl.h"

namespace platform::smc {

using nlohmann::json;
using process::ThermalState;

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
  std::optional<ThermalState> thermalOverride;
  std::uint8_t forceTest = 0;
  std::optional<double> unlockedAt;
  std::vector<Fan> fans;
  std::vector<SimulatedFault> faults;
  int nextFaultId = 1;
  std::uint64_t commands = 0;
};

namespace {

using State = SimulatedMachine::State;
using simulation::KeyDef;
using simulation::Model;
using simulation::Role;

// ---- physics -------------------------------------------------------------

constexpr double fanSlewRPMPerSecond = 1500;
constexpr double thermalTimeConstant = 20;  // seconds
constexpr double longestCatchUp = 3600;     // beyond this the machine has settled anyway
constexpr double automaticFloor = 60;       // °C where automatic control starts to raise the fans
constexpr double automaticSpan = 30;        // °C from the minimum to the maximum speed

bool isAutomatic(std::uint8_t mode) { return mode == 0 || mode == 3; }

std::uint8_t automaticModeByte(const SimulatedProfile& profile) {
  return profile.takeover == SimulatedProfile::Takeover::forced ? 3 : 0;
}

double automaticTarget(const SimulatedProfile::Fan& fan, double temperature) {
  const double fraction = std::clamp((temperature - automaticFloor) / automaticSpan, 0.0, 1.0);
  return fan.minimumRPM + fraction * (fan.maximumRPM - fan.minimumRPM);
}

bool automaticControlRuns(const State& state, std::size_t fan) {
  return isAutomatic(state.fans[fan].mode) && state.forceTest == 0;
}

double equilibriumTemperature(const State& state) {
  double cooling = 0;
  for (std::size_t i = 0; i < state.fans.size(); ++i) {
    const double maximum = state.profile->fans[i].maximumRPM;
    if (maximum > 0) cooling += state.fans[i].actual / maximum;
  }
  if (!state.fans.empty()) cooling /= static_cast<double>(state.fans.size());
  return state.ambient + (18 + 77 * state.load) * (1 - 0.5 * std::clamp(cooling, 0.0, 1.0));
}

double gpuTemperature(const State& state) { return state.cpuTemperature - 4 + 6 * state.load; }

ThermalState thermalStateOf(const State& state) {
  if (state.thermalOverride) return *state.thermalOverride;
  if (state.cpuTemperature >= 100) return ThermalState::critical;
  if (state.cpuTemperature >= 90) return ThermalState::serious;
  if (state.cpuTemperature >= 80) return ThermalState::fair;
  return ThermalState::nominal;
}

void settleForcedSwitch(State& state, double now) {
  if (state.profile->takeover != SimulatedProfile::Takeover::forced || state.forceTest == 0 ||
      !state.unlockedAt)
    return;
  if (now < *state.unlockedAt + state.profile->manualSwitchDelay) return;
  for (auto& fan : state.fans) {
    if (!fan.manualPending) continue;
    fan.mode = 1;
    fan.manualPending = false;
  }
}

void step(State& state, double seconds) {
  for (std::size_t i = 0; i < state.fans.size(); ++i) {
    auto& fan = state.fans[i];
    const auto& spec = state.profile->fans[i];
    if (automaticControlRuns(state, i)) fan.target = automaticTarget(spec, state.cpuTemperature);
    const double goal = std::clamp(fan.target, spec.minimumRPM, spec.maximumRPM);
    const double change = fanSlewRPMPerSecond * seconds;
    fan.actual =
        fan.actual < goal ? std::min(goal, fan.actual + change) : std::max(goal, fan.actual - change);
  }
  const double relax = 1 - std::exp(-seconds / thermalTimeConstant);
  state.cpuTemperature += (equilibriumTemperature(state) - state.cpuTemperature) * relax;
}

void integrate(State& state, double until) {
  double remaining = std::min(until - state.uptime, longestCatchUp);
  const double stepSize = remaining > 60 ? 1.0 : 0.1;
  while (remaining > 1e-9) {
    const double h = std::min(stepSize, remaining);
    step(state, h);
    remaining -= h;
  }
  state.uptime = until;
}

void applyOtherProgram(State& state, const SimulatedFault& fault) {
  if (fault.fan < 0 || static_cast<std::size_t>(fault.fan) >= state.fans.size()) return;
  auto& fan = state.fans[static_cast<std::size_t>(fault.fan)];
  if (fault.kind == SimulatedFault::Kind::otherProgramTakesFan) {
    fan.mode = 1;
    fan.manualPending = false;
    if (fault.amount > 0) fan.target = fault.amount;
  } else {
    fan.target = fault.amount;
  }
}

bool isEvent(const SimulatedFault& fault) {
  return fault.kind == SimulatedFault::Kind::otherProgramTakesFan ||
         fault.kind == SimulatedFault::Kind::otherProgramSetsTarget;
}

// Brings the state to `now`, applying scheduled events at their time.
void advance(State& state, double now) {
  if (now < state.uptime) {
    // Another clock (or a reboot): restart the timeline without simulating backwards.
    state.uptime = now;
    if (state.unlockedAt && *state.unlockedAt > now) state.unlockedAt = now;
    return;
  }
  for (;;) {
    auto next = state.faults.end();
    for (auto it = state.faults.begin(); it != state.faults.end(); ++it)
      if (isEvent(*it) && it->at && *it->at <= now && (next == state.faults.end() || *it->at < *next->at))
        next = it;
    if (next == state.faults.end()) break;
    const double at = std::max(*next->at, state.uptime);
    integrate(state, at);
    settleForcedSwitch(state, at);
    applyOtherProgram(state, *next);
    state.faults.erase(next);
  }
  settleForcedSwitch(state, state.uptime);
  integrate(state, now);
  settleForcedSwitch(state, now);
}

State freshState(std::shared_ptr<const Model> model, double now) {
  State state;
  state.model = std::move(model);
  state.profile = &state.model->profile;
  const SimulatedProfile& profile = *state.profile;
  state.uptime = now;
  state.cpuTemperature = 42;
  for (const auto& spec : profile.fans)
    state.fans.push_back({spec.minimumRPM, spec.minimumRPM, automaticModeByte(profile), false});
  return state;
}

// ---- faults --------------------------------------------------------------

bool active(const SimulatedFault& fault, double now) { return !fault.at || *fault.at <= now; }

// The fault of `kind` that spoils this operation on `key`, counting it.
std::optional<SimulatedFault> consume(State& state, SimulatedFault::Kind kind, std::string_view key,
                                      double now) {
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    if (it->kind != kind || !it->matches(key) || !active(*it, now)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    ++it->fired;
    SimulatedFault applied = *it;
    if (it->times && --*it->times <= 0) state.faults.erase(it);
    return applied;
  }
  return std::nullopt;
}

bool hidden(const State& state, std::string_view key, double now) {
  return std::any_of(state.faults.begin(), state.faults.end(), [&](const SimulatedFault& fault) {
    return fault.kind == SimulatedFault::Kind::hideKey && fault.matches(key) && active(fault, now);
  });
}

// ---- key table -----------------------------------------------------------

std::uint32_t codeOf(std::string_view name) {
  std::uint32_t code = 0;
  for (char c : name) code = (code << 8) | static_cast<std::uint8_t>(c);
  return code;
}

std::uint32_t sizeOf(std::string_view type) {
  if (type == "flt " || type == "ui32") return 4;
  if (type == "sp78" || type == "fpe2" || type == "ui16") return 2;
  if (type == "ioft") return 8;
  if (type == "ch8*") return 8;
  return 1;
}

// Spreads sensors a few degrees around the die temperature, the same way on every run.
double sensorOffset(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return static_cast<double>(hash % 90) / 10.0 - 5.0;
}

std::vector<KeyDef> buildTable(const SimulatedProfile& profile) {
  std::vector<KeyDef> table;
  auto add = [&](std::string name, std::string type, Role role, int fan = 0) {
    KeyDef def{name, codeOf(name), type, sizeOf(type), role, fan, sensorOffset(name)};
    table.push_back(std::move(def));
  };
  add("#KEY", "ui32", Role::keyCount);
  add("FNum", profile.fanCountType, Role::fanCount);
  for (std::size_t i = 0; i < profile.fans.size(); ++i) {
    const std::string prefix = "F" + std::to_string(i);
    const int fan = static_cast<int>(i);
    add(prefix + "Ac", "flt ", Role::fanActual, fan);
    add(prefix + "Mn", "flt ", Role::fanMinimum, fan);
    add(prefix + "Mx", "flt ", Role::fanMaximum, fan);
    add(prefix + "Tg", profile.fans[i].targetType, Role::fanTarget, fan);
    add(prefix + (profile.upperCaseModeKey ? "Md" : "md"), "ui8 ", Role::fanMode, fan);
    table.back().size = profile.fans[i].modeKeySize;
  }
  if (profile.hasForceTest) add("Ftst", "ui8 ", Role::forceTest);
  // Temperature sensors come in several encodings on these machines.
  std::size_t n = 0;
  auto sensorType = [&n]() -> std::string {
    const std::size_t i = n++;
    if (i % 7 == 4) return "ioft";
    if (i % 5 == 2) return "sp78";
    return "flt ";
  };
  for (const auto& key : profile.cpuCoreKeys) add(key, sensorType(), Role::cpuTemperature);
  for (std::size_t i = 0; i < profile.otherCPUKeys.size(); ++i)
    add(profile.otherCPUKeys[i], sensorType(),
        i + 1 == profile.otherCPUKeys.size() ? Role::idleSensor : Role::cpuTemperature);
  for (const auto& key : profile.gpuKeys) add(key, sensorType(), Role::gpuTemperature);
  add("TB0T", "sp78", Role::batteryTemperature);
  add("Ts0P", "flt ", Role::palmTemperature);
  add("PSTR", "flt ", Role::systemPower);
  add("VD0R", "fpe2", Role::voltage);
  add("RPlt", "ch8*", Role::platformName);
  add("BNum", "ui8 ", Role::batteryCount);
  add("B0CT", "ui16", Role::cycleCount);
  for (const auto& fixed : profile.fixedKeys) {
    std::erase_if(table, [&](const KeyDef& def) { return def.name == fixed.name; });
    add(fixed.name, fixed.type, Role::fixed);
    if (fixed.size != 0) table.back().size = fixed.size;
    table.back().offset = fixed.value;
  }
  std::sort(table.begin(), table.end(), [](const KeyDef& a, const KeyDef& b) { return a.code < b.code; });
  return table;
}

bool isBuiltIn(const SimulatedProfile& profile) {
  const SimulatedProfile* builtIn = SimulatedProfile::named(profile.name);
  return builtIn && *builtIn == profile;
}

// Built-in machines share one model each; any other profile gets its own.
std::shared_ptr<const Model> modelFor(const SimulatedProfile& profile) {
  if (!isBuiltIn(profile)) return std::make_shared<const Model>(Model{profile, buildTable(profile)});
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Model>> models;
  std::lock_guard lock(mutex);
  auto& model = models[profile.name];
  if (!model) model = std::make_shared<const Model>(Model{profile, buildTable(profile)});
  return model;
}

const std::vector<KeyDef>& tableFor(const State& state) { return state.model->table; }

std::vector<const KeyDef*> visibleKeys(const State& state, double now) {
  std::vector<const KeyDef*> keys;
  for (const auto& def : tableFor(state))
    if (!hidden(state, def.name, now)) keys.push_back(&def);
  return keys;
}

const KeyDef* findKey(const State& state, std::uint32_t code, double now) {
  for (const auto& def : tableFor(state))
    if (def.code == code) return hidden(state, def.name, now) ? nullptr : &def;
  return nullptr;
}

double numericValue(const State& state, const KeyDef& def, double now) {
  const auto fan = static_cast<std::size_t>(def.fan);
  switch (def.role) {
    case Role::keyCount: return static_cast<double>(visibleKeys(state, now).size());
    case Role::fanCount:
      return state.profile->reportedFanCount.value_or(static_cast<double>(state.fans.size()));
    case Role::fanActual: return state.fans[fan].actual;
    case Role::fanMinimum: return state.profile->fans[fan].minimumRPM;
    case Role::fanMaximum: return state.profile->fans[fan].maximumRPM;
    case Role::fanTarget: return state.fans[fan].target;
    case Role::fanMode: return state.fans[fan].mode;
    case Role::forceTest: return state.forceTest;
    case Role::cpuTemperature: return state.cpuTemperature + def.offset;
    case Role::gpuTemperature: return gpuTemperature(state) + def.offset;
    case Role::idleSensor: return 0;
    case Role::batteryTemperature: return state.ambient + 6 + 0.1 * (state.cpuTemperature - state.ambient);
    case Role::palmTemperature: return state.ambient + 0.25 * (state.cpuTemperature - state.ambient);
    case Role::systemPower: return 4 + 56 * state.load;
    case Role::voltage: return 12.25;
    case Role::platformName: return 0;
    case Role::batteryCount: return 1;
    case Role::cycleCount: return 107;
    case Role::fixed: return def.offset;
  }
  return 0;
}

std::string roleName(const SimulatedProfile& profile, const KeyDef& def) {
  switch (def.role) {
    case Role::keyCount:
    case Role::fanCount: return "count";
    case Role::fanActual:
    case Role::fanMinimum:
    case Role::fanMaximum:
    case Role::fanTarget:
    case Role::fanMode: return "fan";
    case Role::forceTest: return "force-test";
    case Role::cpuTemperature:
      return std::count(profile.cpuCoreKeys.begin(), profile.cpuCoreKeys.end(), def.name) ? "cpu-core"
                                                                                          : "cpu";
    case Role::idleSensor: return "cpu";
    case Role::gpuTemperature: return "gpu";
    case Role::batteryTemperature:
    case Role::palmTemperature: return "sensor";
    case Role::fixed:
      if (def.name.starts_with("Tp") || def.name.starts_with("Te") || def.name.starts_with("Tf"))
        return "cpu";
      if (def.name.starts_with("Tg")) return "gpu";
      return def.name.starts_with("T") ? "sensor" : "other";
    default: return "other";
  }
}

// The simulator's own encoders: floats and "ioft" little-endian, the rest big-endian.
std::vector<std::uint8_t> encodeValue(const KeyDef& def, double value) {
  std::vector<std::uint8_t> bytes(def.size, 0);
  auto bigEndian = [&](std::uint64_t raw) {
    for (std::size_t i = bytes.size(); i > 0; --i, raw >>= 8)
      bytes[i - 1] = static_cast<std::uint8_t>(raw & 0xFF);
  };
  auto littleEndian = [&](std::uint64_t raw) {
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(raw & 0xFF), raw >>= 8;
  };
  if (def.type == "flt ") {
    littleEndian(std::bit_cast<std::uint32_t>(static_cast<float>(std::clamp(value, -1e30, 1e30))));
  } else if (def.type == "ioft") {
    littleEndian(static_cast<std::uint64_t>(std::clamp(value, 0.0, 1e12) * 65536.0));
  } else if (def.type == "sp78") {
    const auto raw = static_cast<std::int16_t>(std::lround(std::clamp(value, -128.0, 127.99) * 256.0));
    bigEndian(static_cast<std::uint16_t>(raw));
  } else if (def.type == "fpe2") {
    bigEndian(static_cast<std::uint64_t>(std::lround(std::clamp(value, 0.0, 16383.75) * 4.0)));
  } else if (def.type == "ch8*") {
    const std::string_view text = "J416";
    std::copy(text.begin(), text.end(), bytes.begin());
  } else {
    const double maximum = std::pow(2.0, 8.0 * def.size) - 1;
    bigEndian(static_cast<std::uint64_t>(std::clamp(std::round(value), 0.0, maximum)));
  }
  return bytes;
}

std::optional<double> decodeValue(const KeyDef& def, const std::uint8_t* bytes) {
  if (def.type == "flt ") {
    std::uint32_t raw = 0;
    for (std::size_t i = 4; i > 0; --i) raw = (raw << 8) | bytes[i - 1];
    const float value = std::bit_cast<float>(raw);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  }
  if (def.type == "ui8 ") return bytes[0];
  return std::nullopt;
}

std::optional<double> displayValue(const KeyDef& def, const std::vector<std::uint8_t>& bytes) {
  if (def.type == "ch8*") return std::nullopt;
  if (def.type == "flt " || def.type == "ui8 ") return decodeValue(def, bytes.data());
  std::uint64_t big = 0, little = 0;
  for (std::uint8_t b : bytes) big = (big << 8) | b;
  for (std::size_t i = bytes.size(); i > 0; --i) little = (little << 8) | bytes[i - 1];
  if (def.type == "ioft") return static_cast<double>(little) / 65536.0;
  if (def.type == "sp78") return static_cast<std::int16_t>(static_cast<std::uint16_t>(big)) / 256.0;
  if (def.type == "fpe2") return static_cast<double>(big) / 4.0;
  return static_cast<double>(big);
}

// ---- commands ------------------------------------------------------------

constexpr std::size_t keyOffset = 0;
constexpr std::size_t dataSizeOffset = 28;
constexpr std::size_t dataTypeOffset = 32;
constexpr std::size_t resultOffset = 40;
constexpr std::size_t commandOffset = 42;
constexpr std::size_t indexOffset = 44;
constexpr std::size_t bytesOffset = 48;

std::uint32_t load32(const SimulatedMachine::Record& record, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, record.data() + offset, sizeof value);  // host byte order
  return value;
}

void store32(SimulatedMachine::Record& record, std::size_t offset, std::uint32_t value) {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

SimulatedMachine::Reply answer(std::uint8_t result, SimulatedMachine::Record record = {}) {
  record[resultOffset] = result;
  return {kern::success, record};
}

SimulatedMachine::Reply failure(const SimulatedFault& fault) {
  if (fault.kernelReturn != 0) return {fault.kernelReturn, {}};
  return answer(fault.result != 0 ? fault.result : smcResult::notReadable);
}

std::uint8_t applyWrite(State& state, const KeyDef& def, const std::uint8_t* bytes, double now) {
  const auto fan = static_cast<std::size_t>(def.fan);
  if (def.role == Role::fanTarget) {
    const auto value = decodeValue(def, bytes);
    if (!value || *value < 0) return smcResult::badArgument;
    state.fans[fan].target = *value;
    // While the machine drives the fan, its own target wins.
    if (automaticControlRuns(state, fan))
      state.fans[fan].target = automaticTarget(state.profile->fans[fan], state.cpuTemperature);
    return smcResult::success;
  }
  if (def.role == Role::fanMode) {
    for (std::uint32_t i = 0; i + 1 < def.size; ++i)
      if (bytes[i] != 0) return smcResult::badArgument;
    std::uint8_t mode = bytes[def.size - 1];
    if (mode > 3) return smcResult::badArgument;
    auto& entry = state.fans[fan];
    if (mode == 0 && consume(state, SimulatedFault::Kind::modeReadsThree, def.name, now)) mode = 3;
    if (isAutomatic(mode)) {
      entry.mode = mode;
      entry.manualPending = false;
      return smcResult::success;
    }
    if (state.profile->takeover == SimulatedProfile::Takeover::forced && isAutomatic(entry.mode)) {
      // The machine keeps the fan until the force-test unlock has settled.
      entry.manualPending = true;
      entry.mode = 3;
      settleForcedSwitch(state, now);
      return smcResult::success;
    }
    entry.mode = mode;
    entry.manualPending = false;
    return smcResult::success;
  }
  if (def.role == Role::forceTest) {
    const std::uint8_t value = bytes[0];
    if (value > 1) return smcResult::badArgument;
    if (value == 1 && state.forceTest == 0) state.unlockedAt = now;
    if (value == 0) {
      state.unlockedAt.reset();
      for (auto& entry : state.fans) entry.manualPending = false;
    }
    state.forceTest = value;
    settleForcedSwitch(state, now);
    return smcResult::success;
  }
  return smcResult::notWritable;
}

SimulatedMachine::Reply handle(State& state, const SimulatedMachine::Record& request, double now) {
  ++state.commands;
  SimulatedMachine::Record reply{};
  const std::uint8_t command = request[commandOffset];
  if (command == 8) {
    const auto keys = visibleKeys(state, now);
    const std::uint32_t index = load32(request, indexOffset);
    if (index >= keys.size()) return answer(smcResult::indexOutOfRange);
    store32(reply, keyOffset, keys[index]->code);
    return answer(smcResult::success, reply);
  }
  if (command != 5 && command != 6 && command != 9) return answer(smcResult::badCommand);

  const std::uint32_t code = load32(request, keyOffset);
  store32(reply, keyOffset, code);
  const KeyDef* def = findKey(state, code, now);
  if (!def) return answer(smcResult::keyNotFound, reply);

  if (command == 9) {
    store32(reply, dataSizeOffset, def->size);
    store32(reply, dataTypeOffset, codeOf(def->type));
    return answer(smcResult::success, reply);
  }
  if (load32(request, dataSizeOffset) != def->size) return answer(smcResult::sizeMismatch, reply);
  store32(reply, dataSizeOffset, def->size);

  if (command == 5) {
    if (auto fault = consume(state, SimulatedFault::Kind::failRead, def->name, now)) return failure(*fault);
    double value = numericValue(state, *def, now);
    if (auto fault = consume(state, SimulatedFault::Kind::offsetRead, def->name, now)) value += fault->amount;
    const auto bytes = encodeValue(*def, value);
    std::copy(bytes.begin(), bytes.end(), reply.begin() + bytesOffset);
    return answer(smcResult::success, reply);
  }

  if (!def->writable()) return answer(smcResult::notWritable, reply);
  if (auto fault = consume(state, SimulatedFault::Kind::failWrite, def->name, now)) return failure(*fault);
  return answer(applyWrite(state, *def, request.data() + bytesOffset, now), reply);
}

// ---- state file ----------------------------------------------------------

json toJson(const State& state) {
  json fans = json::array();
  for (const auto& fan : state.fans)
    fans.push_back({{"actual", fan.actual},
                    {"target", fan.target},
                    {"mode", fan.mode},
                    {"manualPending", fan.manualPending}});
  json object = {{"version", 1},
                 {"profile", state.profile->name},
                 {"customProfile", isBuiltIn(*state.profile) ? json(nullptr) : json(*state.profile)},
                 {"uptime", state.uptime},
                 {"load", state.load},
                 {"ambient", state.ambient},
                 {"cpuTemperature", state.cpuTemperature},
                 {"forceTest", state.forceTest},
                 {"fans", fans},
                 {"faults", state.faults},
                 {"nextFaultId", state.nextFaultId},
                 {"commands", state.commands}};
  object["thermalOverride"] =
      state.thermalOverride ? json(std::string(process::toString(*state.thermalOverride))) : json(nullptr);
  object["unlockedAt"] = state.unlockedAt ? json(*state.unlockedAt) : json(nullptr);
  return object;
}

State fromJson(const json& object) {
  State state;
  const auto name = object.at("profile").get<std::string>();
  if (object.contains("customProfile") && !object["customProfile"].is_null()) {
    state.model = modelFor(object["customProfile"].get<SimulatedProfile>());
  } else {
    const SimulatedProfile* builtIn = SimulatedProfile::named(name);
    if (!builtIn) throw std::runtime_error("unknown machine profile \"" + name + "\"");
    state.model = modelFor(*builtIn);
  }
  state.profile = &state.model->profile;
  state.uptime = object.at("uptime").get<double>();
  state.load = object.at("load").get<double>();
  state.ambient = object.at("ambient").get<double>();
  state.cpuTemperature = object.at("cpuTemperature").get<double>();
  state.forceTest = object.at("forceTest").get<std::uint8_t>();
  for (const auto& fan : object.at("fans"))
    state.fans.push_back({fan.at("actual").get<double>(), fan.at("target").get<double>(),
                          fan.at("mode").get<std::uint8_t>(), fan.at("manualPending").get<bool>()});
  if (state.fans.size() != state.profile->fans.size())
    throw std::runtime_error("fan count does not match profile");
  state.faults = object.at("faults").get<std::vector<SimulatedFault>>();
  state.nextFaultId = object.at("nextFaultId").get<int>();
  state.commands = object.at("commands").get<std::uint64_t>();
  if (const auto& thermal = object.at("thermalOverride"); !thermal.is_null()) {
    state.thermalOverride = process::thermalStateFromString(thermal.get<std::string>());
    if (!state.thermalOverride) throw std::runtime_error("unknown thermal state");
  }
  if (const auto& unlocked = object.at("unlockedAt"); !unlocked.is_null())
    state.unlockedAt = unlocked.get<double>();
  return state;
}

class LockedFile {
 public:
  LockedFile(const std::filesystem::path& path, bool create) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0)
      throw std::runtime_error("cannot open SMC state file " + path.string() + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error("cannot lock SMC state file " + path.string() + ": " + std::strerror(error));
    }
  }
  ~LockedFile() { ::close(fd_); }  // closing drops the lock
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  std::string read() const {
    std::string text;
    char buffer[8192];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("cannot read SMC state file: ") + std::strerror(errno));
      if (n == 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

  void write(const std::string& text) const {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw std::runtime_error(std::string("cannot write SMC state file: ") + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0)
      throw std::runtime_error(std::string("cannot write SMC state file: ") + std::strerror(errno));
  }

 private:
  int fd_ = -1;
};

State parseState(const std::string& text, const std::filesystem::path& path) {
  try {
    return fromJson(json::parse(text));
  } catch (const json::exception& error) {
    throw std::runtime_error("SMC state file " + path.string() + " is not a machine: " + error.what());
  }
}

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

// ---- SimulatedMachine -----------------------------------------------------

SimulatedMachine::SimulatedMachine(const SimulatedProfile& profile, process::Clock& clock)
    : clock_(clock), memory_(std::make_unique<State>(freshState(modelFor(profile), clock.uptime()))) {}

SimulatedMachine::SimulatedMachine(std::filesystem::path statePath, process::Clock& clock)
    : clock_(clock), path_(std::move(statePath)) {}

SimulatedMachine::~SimulatedMachine() = default;

void SimulatedMachine::create(const std::filesystem::path& statePath, const SimulatedProfile& profile,
                              process::Clock& clock) {
  LockedFile file(statePath, true);
  file.write(toJson(freshState(modelFor(profile), clock.uptime())).dump() + "\n");
}

template <class Action>
auto SimulatedMachine::withState(Action&& action) {
  std::lock_guard lock(mutex_);
  const double now = clock_.uptime();
  if (!path_) {
    advance(*memory_, now);
    return action(*memory_, now);
  }
  LockedFile file(*path_, false);
  State state = parseState(file.read(), *path_);
  advance(state, now);
  if constexpr (std::is_void_v<decltype(action(state, now))>) {
    action(state, now);
    file.write(toJson(state).dump() + "\n");
  } else {
    auto result = action(state, now);
    file.write(toJson(state).dump() + "\n");
    return result;
  }
}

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

SimulatedProfile SimulatedMachine::profile() {
  return withState([](State& state, double) { return *state.profile; });
}

void SimulatedMachine::setLoad(double load) {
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
    fault.id = state.nextFaultId++;
    fault.fired = 0;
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
    std::lock_guard lock(currentMutex());
    currentMachine() = machine;
  }
  if (!machine) {
    sysctl::setReader({});
    setTransport(nullptr);
    return;
  }
  sysctl::setReader([machine](const char* name, void* oldp, std::size_t* oldlenp) {
    return machine->sysctl(name, oldp, oldlenp);
  });
  setTransport(std::make_shared<SimulatedTransport>(machine));
}

void SimulatedMachine::installDefault() {
  if (const char* path = std::getenv("OXMERE_SMC_STATE"); path && *path) {
    install(std::make_shared<SimulatedMachine>(std::filesystem::path(path)));
    return;
  }
  const char* name = std::getenv("OXMERE_SMC_PROFILE");
  const SimulatedProfile* profile = SimulatedProfile::named(name && *name ? name : "two-fan-m3");
  if (!profile) profile = SimulatedProfile::named("two-fan-m3");
  install(std::make_shared<SimulatedMachine>(*profile));
}

std::shared_ptr<SimulatedMachine> SimulatedMachine::current() {
  std::lock_guard lock(currentMutex());
  return currentMachine();
}

process::ThermalState simulatedThermalState() {
  const auto machine = SimulatedMachine::current();
  if (!machine) return ThermalState::nominal;
  try {
    return machine->thermalState();
  } catch (const std::exception&) {
    return ThermalState::nominal;
  }
}

}  // namespace platform::smc
