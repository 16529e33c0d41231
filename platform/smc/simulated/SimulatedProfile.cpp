/*
 * Supplies the catalogue of built-in machines and converts profiles to and from JSON. Each
 * built-in profile is assembled by make() from its figures and a shared sensor family, then
 * adjusted where the machine deviates. The list is built once, on the first call of all(), and
 * named() searches that same list. The JSON pair lets a profile outside the catalogue travel
 * inside a state file; from_json() checks sizes and ranges there, because the physics and the key
 * table work from these values without looking at their origin.
 */
#include "platform/smc/simulated/SimulatedProfile.h"

#include <cmath>
#include <stdexcept>

namespace oxmere::platform::smc {
namespace {

using Keys = std::vector<std::string>;

// Sensor key names by group, copied into a profile by make(). Several profiles can share one
// family, so an edit here changes the keys of each machine built from it.
struct Family {
  Keys core;
  Keys other;
  Keys gpu;
};

const Family m1{{"Tp09", "Tp0T", "Tp01", "Tp05", "Tp0D", "Tp0H", "Tp0L", "Tp0P", "Tp0X", "Tp0b", "Tp2a",
                 "Tp3a", "Tp4a", "Tp5a", "Tp7a", "Tp8a", "Tp9a", "Te0a", "Te3a"},
                {"Tp1a", "Te0Z"},
                {"Tg05", "Tg0D", "Tg0L", "Tg0T"}};
const Family m2{
    {"Tp1h", "Tp1t", "Tp1p", "Tp1l", "Tp01", "Tp05", "Tp09", "Tp0D", "Tp0X", "Tp0b", "Tp0f", "Tp0j"},
    {"Tp0Z", "Te0Z"},
    {"Tg0f", "Tg0j"}};
const Family m3{{"Te05", "Te0L", "Te0P", "Te0S", "Tf04", "Tf09", "Tf0A", "Tf0B", "Tf0D", "Tf0E", "Tf44",
                 "Tf49", "Tf4A", "Tf4B", "Tf4D", "Tf4E"},
                {"Tp0Z", "Te0Z"},
                {"Tg0D", "Tg0P"}};
const Family m4{
    {"Te05", "Te0S", "Te09", "Te0H", "Tp01", "Tp05", "Tp09", "Tp0D", "Tp0V", "Tp0Y", "Tp0b", "Tp0e"},
    {"Tp0Z", "Te0Z"},
    {"Tg0G", "Tg0H"}};
// Shared by the M4 Pro and both M4 Max profiles, which therefore expose the same sensor names
// whatever their core count.
const Family m4ProMax{{"Tex0", "Tex1", "Tex2", "Tex3", "Tpx0", "Tpx1", "Tpx2", "Tpx3", "Tpx4", "Tpx5", "Tpx8",
                       "Tpx9", "TpxA", "TpxB", "TpxC", "TpxD"},
                      {"Tp0Z", "Te0Z"},
                      {"Tg0G", "Tg0H", "Tg1U", "Tg1k"}};
const Family m5{{"Tp00", "Tp04", "Tp08", "Tp0C", "Tp0G", "Tp0K", "Tp0O", "Tp0R", "Tp0U", "Tp0X", "Tp0a",
                 "Tp0d", "Tp0g", "Tp0j", "Tp0m", "Tp0p", "Tp0u", "Tp0y"},
                {"Tp1Z", "Te0Z"},
                {"Tg0a", "Tg0b"}};

// Fields without a parameter keep the struct's defaults: direct takeover, an existing force-test
// key, the lower-case mode key and no fixed keys. Callers change the returned copy where a machine
// differs.
SimulatedProfile make(std::string name, std::string description, std::string brand, std::string model,
                      int pCores, int eCores, std::vector<SimulatedProfile::Fan> fans, const Family& family) {
  SimulatedProfile profile;
  profile.name = std::move(name);
  profile.description = std::move(description);
  profile.brandString = std::move(brand);
  profile.modelIdentifier = std::move(model);
  profile.performanceCores = pCores;
  profile.efficiencyCores = eCores;
  profile.fans = std::move(fans);
  profile.cpuCoreKeys = family.core;
  profile.otherCPUKeys = family.other;
  profile.gpuKeys = family.gpu;
  return profile;
}

// Works on its own copy, so it can wrap make() directly. Such a profile has to keep hasForceTest,
// because settleForcedSwitch() does nothing while the force-test byte is 0; once that byte is set,
// a requested manual mode sticks 4 seconds later.
SimulatedProfile forced(SimulatedProfile profile) {
  profile.takeover = SimulatedProfile::Takeover::forced;
  profile.manualSwitchDelay = 4.0;
  return profile;
}

// Names must be unique, as named() returns the first match. They are also stored in state files:
// after a rename, fromJson() rejects a file holding the old name, and after a change in the number
// of fans it rejects files written with the former count.
std::vector<SimulatedProfile> builtIn() {
  std::vector<SimulatedProfile> profiles;
  auto fanless = make("fanless-m2", "Fanless laptop (M2): no fans", "Apple M2", "Mac14,2", 4, 4, {}, m2);
  fanless.hasForceTest = false;
  profiles.push_back(fanless);
  // The fan braces give minimum and maximum speed only; target type and mode key size stay at "flt
  // " and 1.
  profiles.push_back(make("one-fan-m1", "13-inch laptop (M1): one fan, direct takeover", "Apple M1",
                          "Mac13,3", 4, 4, {{1200, 7200}}, m1));
  auto mini = make("one-fan-m2-md", "Compact desktop (M2): one fan with the Md mode key, direct takeover",
                   "Apple M2", "Mac14,3", 4, 4, {{1000, 4900}}, m2);
  mini.upperCaseModeKey = true;
  profiles.push_back(mini);
  profiles.push_back(make("two-fan-m3", "14-inch laptop (M3 Pro): two fans, direct takeover", "Apple M3 Pro",
                          "Mac15,6", 6, 6, {{1200, 5700}, {1300, 6200}}, m3));
  // Direct takeover works without the force-test key, since no forced switch has to be unlocked.
  auto miniM4 = make("one-fan-m4", "Compact desktop (M4): one fan, direct takeover, no Ftst key", "Apple M4",
                     "Mac16,10", 4, 6, {{1000, 4900}}, m4);
  miniM4.hasForceTest = false;
  profiles.push_back(miniM4);
  profiles.push_back(
      forced(make("two-fan-m4-pro", "14-inch laptop (M4 Pro): two fans, forced takeover through Ftst",
                  "Apple M4 Pro", "Mac16,8", 10, 4, {{1200, 5700}, {1300, 6200}}, m4ProMax)));
  profiles.push_back(forced(
      make("two-fan-m4-max", "16-inch laptop (M4 Max, 10+4 cores): two fans, forced takeover through Ftst",
           "Apple M4 Max", "Mac16,5", 10, 4, {{1200, 5900}, {1300, 6400}}, m4ProMax)));
  // Reports the same brand string and model identifier as the profile before it. Of what sysctl()
  // answers, just the performance core count, 12 against 10, tells the two apart, although their
  // takeover differs.
  profiles.push_back(make("two-fan-m4-max-12p",
                          "16-inch laptop (M4 Max, 12+4 cores): two fans, direct takeover", "Apple M4 Max",
                          "Mac16,5", 12, 4, {{1200, 5900}, {1300, 6400}}, m4ProMax));
  profiles.push_back(forced(make("one-fan-m5", "14-inch laptop (M5): one fan, forced takeover through Ftst",
                                 "Apple M5", "Mac17,2", 4, 6, {{1100, 6000}}, m5)));
  return profiles;
}

}  // namespace

// The list never changes after it is built, so references and pointers into it stay valid while
// the program runs normally.
const std::vector<SimulatedProfile>& SimulatedProfile::all() {
  static const std::vector<SimulatedProfile> profiles = builtIn();
  return profiles;
}

// Exact, case-sensitive comparison; the result points into the shared list and must not be freed.
const SimulatedProfile* SimulatedProfile::named(std::string_view name) {
  for (const auto& profile : all())
    if (profile.name == name) return &profile;
  return nullptr;
}

// A field added to the profile has to be written here and read in from_json(), or a custom machine
// loses it on the first save and reload of its state.
void to_json(nlohmann::json& json, const SimulatedProfile& profile) {
  nlohmann::json fans = nlohmann::json::array();
  for (const auto& fan : profile.fans)
    fans.push_back({{"minimumRPM", fan.minimumRPM},
                    {"maximumRPM", fan.maximumRPM},
                    {"targetType", fan.targetType},
                    {"modeKeySize", fan.modeKeySize}});
  nlohmann::json fixed = nlohmann::json::array();
  for (const auto& key : profile.fixedKeys)
    fixed.push_back({{"name", key.name}, {"type", key.type}, {"value", key.value}, {"size", key.size}});
  json = {{"name", profile.name},
          {"description", profile.description},
          {"brandString", profile.brandString},
          {"modelIdentifier", profile.modelIdentifier},
          {"performanceCores", profile.performanceCores},
          {"efficiencyCores", profile.efficiencyCores},
          {"fans", fans},
          {"upperCaseModeKey", profile.upperCaseModeKey},
          {"hasForceTest", profile.hasForceTest},
          {"takeover", profile.takeover == SimulatedProfile::Takeover::forced ? "forced" : "direct"},
          {"manualSwitchDelay", profile.manualSwitchDelay},
          {"cpuCoreKeys", profile.cpuCoreKeys},
          {"otherCPUKeys", profile.otherCPUKeys},
          {"gpuKeys", profile.gpuKeys},
          {"fixedKeys", fixed},
          {"fanCountType", profile.fanCountType}};
  // Null stands for "same as the number of fans"; from_json() treats null and a missing entry
  // alike.
  json["reportedFanCount"] = profile.reportedFanCount ? nlohmann::json(*profile.reportedFanCount) : nullptr;
}

// Entries read with at() are required and throw when missing, while value() falls back to the
// given default. An exception can leave `profile` partly filled.
void from_json(const nlohmann::json& json, SimulatedProfile& profile) {
  // Clears lists from an earlier use, since fans and fixed keys are appended below.
  profile = SimulatedProfile{};
  profile.name = json.at("name").get<std::string>();
  profile.description = json.value("description", std::string());
  profile.brandString = json.at("brandString").get<std::string>();
  profile.modelIdentifier = json.at("modelIdentifier").get<std::string>();
  profile.performanceCores = json.at("performanceCores").get<int>();
  profile.efficiencyCores = json.at("efficiencyCores").get<int>();
  for (const auto& fan : json.at("fans")) {
    SimulatedProfile::Fan entry{fan.at("minimumRPM").get<double>(), fan.at("maximumRPM").get<double>(),
                                fan.value("targetType", std::string("flt ")), fan.value("modeKeySize", 1u)};
    // Type names need exactly four characters, padding included: "flt " passes and "flt" throws.
    // Mode key sizes run from 1 to 32.
    if (!std::isfinite(entry.minimumRPM) || !std::isfinite(entry.maximumRPM) || entry.minimumRPM < 0 ||
        entry.maximumRPM < 0 || entry.targetType.size() != 4 || entry.modeKeySize < 1 ||
        entry.modeKeySize > 32)
      throw std::invalid_argument("malformed fan in profile " + profile.name);
    profile.fans.push_back(entry);
  }
  // Sixteen fans are accepted, seventeen are not.
  if (profile.fans.size() > 16) throw std::invalid_argument("too many fans in profile " + profile.name);
  profile.upperCaseModeKey = json.value("upperCaseModeKey", false);
  profile.hasForceTest = json.value("hasForceTest", true);
  const auto takeover = json.value("takeover", std::string("direct"));
  // A misspelt takeover throws instead of silently becoming a direct one.
  if (takeover != "direct" && takeover != "forced")
    throw std::invalid_argument("unknown takeover " + takeover);
  profile.takeover =
      takeover == "forced" ? SimulatedProfile::Takeover::forced : SimulatedProfile::Takeover::direct;
  // Does not depend on the takeover: a custom forced profile without this entry gets 0, not the 4
  // seconds of the built-in ones, and switches as soon as it is settled after the unlock.
  profile.manualSwitchDelay = json.value("manualSwitchDelay", 0.0);
  profile.cpuCoreKeys = json.value("cpuCoreKeys", std::vector<std::string>{});
  profile.otherCPUKeys = json.value("otherCPUKeys", std::vector<std::string>{});
  profile.gpuKeys = json.value("gpuKeys", std::vector<std::string>{});
  for (const auto& key : json.value("fixedKeys", nlohmann::json::array())) {
    SimulatedProfile::FixedKey entry{key.at("name").get<std::string>(), key.at("type").get<std::string>(),
                                     key.at("value").get<double>(), key.value("size", 0u)};
    // Size 0 passes on purpose, as it selects the type's usual width.
    if (entry.name.size() != 4 || entry.type.size() != 4 || entry.size > 32)
      throw std::invalid_argument("malformed fixed key in profile " + profile.name);
    profile.fixedKeys.push_back(entry);
  }
  for (const auto* list : {&profile.cpuCoreKeys, &profile.otherCPUKeys, &profile.gpuKeys})
    for (const auto& key : *list)
      if (key.size() != 4) throw std::invalid_argument("a key name has four characters: " + key);
  profile.fanCountType = json.value("fanCountType", std::string("ui8 "));
  if (profile.fanCountType.size() != 4) throw std::invalid_argument("malformed fan count type");
  // The contains() test must come first, because operator[] on a const JSON object requires the
  // key to exist.
  if (json.contains("reportedFanCount") && !json["reportedFanCount"].is_null())
    profile.reportedFanCount = json["reportedFanCount"].get<double>();
}

}  // namespace oxmere::platform::smc
