/*
 * Builds the list of keys a simulated machine offers and converts their values to and from SMC
 * bytes. buildTable derives the list from the profile, and modelFor pairs the two, sharing the
 * result among machines with the same built-in profile. Lookups and listings walk that table and
 * leave out hidden keys. numericValue computes a value from the state, encodeValue lays it out in
 * bytes, and decodeValue and displayValue turn bytes back into numbers.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/smc/simulated/SimulatedMachineState.h"

namespace oxmere::platform::smc::simulation {

// Packs the characters with the first in the highest byte, so "FNum" gives 0x464E756D. Of a name
// longer than four characters only the last four would remain.
std::uint32_t codeOf(std::string_view name) {
  std::uint32_t code = 0;
  for (char c : name) code = (code << 8) | static_cast<std::uint8_t>(c);
  return code;
}

namespace {

// Names are compared with their padding, and any type not listed counts as one byte, which is how
// "ui8 " gets its size.
std::uint32_t sizeOf(std::string_view type) {
  if (type == "flt " || type == "ui32") return 4;
  if (type == "sp78" || type == "fpe2" || type == "ui16") return 2;
  if (type == "ioft") return 8;
  if (type == "ch8*") return 8;
  return 1;
}

// Spreads sensors a few degrees around the die temperature, the same way on every run.
double sensorOffset(std::string_view name) {
  // The hash depends on the name alone. Its remainder, 0 to 89, becomes an offset from -5.0 to 3.9
  // in steps of 0.1; a remainder of 72 gives 2.2.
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
    // Replaces the one byte that "ui8 " implies, since the profile sets the size of the mode key.
    // It must directly follow the add it corrects.
    table.back().size = profile.fans[i].modeKeySize;
  }
  if (profile.hasForceTest) add("Ftst", "ui8 ", Role::forceTest);
  // Temperature sensors come in several encodings on these machines.
  std::size_t n = 0;
  // The counter runs on through the CPU core, other CPU and GPU keys, so the order of those loops
  // fixes each key's type. The first eight are flt, flt, sp78, flt, ioft, flt, flt, sp78. Where
  // both tests hold, as at 32, ioft wins.
  auto sensorType = [&n]() -> std::string {
    const std::size_t i = n++;
    if (i % 7 == 4) return "ioft";
    if (i % 5 == 2) return "sp78";
    return "flt ";
  };
  for (const auto& key : profile.cpuCoreKeys) add(key, sensorType(), Role::cpuTemperature);
  // The last of the other CPU keys becomes the idle sensor, which reads 0 whatever the
  // temperature.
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
  // Fixed keys come last so that they can replace a generated key, or an earlier fixed one, of the
  // same name; the erase keeps the name unique. Their value is held in offset, where numericValue
  // fetches it.
  for (const auto& fixed : profile.fixedKeys) {
    std::erase_if(table, [&](const KeyDef& def) { return def.name == fixed.name; });
    add(fixed.name, fixed.type, Role::fixed);
    if (fixed.size != 0) table.back().size = fixed.size;
    table.back().offset = fixed.value;
  }
  std::sort(table.begin(), table.end(), [](const KeyDef& a, const KeyDef& b) { return a.code < b.code; });
  return table;
}

const std::vector<KeyDef>& tableFor(const State& state) { return state.model->table; }

}  // namespace

// Compares the whole profile, because one with a built-in name may differ in other fields.
bool isBuiltIn(const SimulatedProfile& profile) {
  const SimulatedProfile* builtIn = SimulatedProfile::named(profile.name);
  return builtIn && *builtIn == profile;
}

// Only true built-ins are cached by name, so an altered profile never receives the built-in's
// table. The mutex guards the map when machines are created on several threads.
std::shared_ptr<const Model> modelFor(const SimulatedProfile& profile) {
  if (!isBuiltIn(profile)) return std::make_shared<const Model>(Model{profile, buildTable(profile)});
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Model>> models;
  std::lock_guard lock(mutex);
  auto& model = models[profile.name];
  if (!model) model = std::make_shared<const Model>(Model{profile, buildTable(profile)});
  return model;
}

// The pointers lead into the model's table and are valid only while that Model lives.
std::vector<const KeyDef*> visibleKeys(const State& state, double now) {
  std::vector<const KeyDef*> keys;
  for (const auto& def : tableFor(state))
    if (!hidden(state, def.name, now)) keys.push_back(&def);
  return keys;
}

// A hidden key gives nullptr just as an unknown code does, so handle answers keyNotFound for both.
const KeyDef* findKey(const State& state, std::uint32_t code, double now) {
  for (const auto& def : tableFor(state))
    if (def.code == code) return hidden(state, def.name, now) ? nullptr : &def;
  return nullptr;
}

double numericValue(const State& state, const KeyDef& def, double now) {
  const auto fan = static_cast<std::size_t>(def.fan);
  switch (def.role) {
    // Counts visible keys, so the value matches the range of indexes that handle accepts.
    case Role::keyCount: return static_cast<double>(visibleKeys(state, now).size());
    // reportedFanCount, when set, lets the reported count differ from the fans that have keys.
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
    // At ambient 25 and CPU 85 the battery reads 25 + 6 + 6 = 37 and the palm sensor 25 + 15 = 40.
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
      // The longer prefixes must be tested before the bare "T", which would match them too.
      if (def.name.starts_with("Tp") || def.name.starts_with("Te") || def.name.starts_with("Tf"))
        return "cpu";
      if (def.name.starts_with("Tg")) return "gpu";
      return def.name.starts_with("T") ? "sensor" : "other";
    default: return "other";
  }
}

// "flt " and "ioft" are little-endian, the other numeric types big-endian. Values are clamped
// before the conversion because casting an out-of-range floating-point value to an integer is
// undefined.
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
    // Signed steps of 1/256: 40.5 becomes 10368, stored as 28 80. The upper limit gives 32765,
    // which still fits in 16 bits.
    const auto raw = static_cast<std::int16_t>(std::lround(std::clamp(value, -128.0, 127.99) * 256.0));
    bigEndian(static_cast<std::uint16_t>(raw));
  } else if (def.type == "fpe2") {
    // Unsigned steps of a quarter: 12.25 becomes 49, stored as 00 31.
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

// Decodes just the two types applyWrite needs. A NaN or infinite float gives nothing, so it never
// reaches the state.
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

// Reads the bytes in both orders and lets the type choose. sp78 passes through a signed 16-bit
// integer to keep its sign: FF 80 is -128, shown as -0.5.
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

}  // namespace oxmere::platform::smc::simulation
