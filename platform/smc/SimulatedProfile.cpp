/*
 * Builds the fixed table of simulated machines and looks them up by name. Sensor key lists are
 * kept per chip family, and make() copies one of them into a profile together with the machine's
 * own figures. builtIn() then adjusts the profiles that differ from the defaults. The table is
 * built once, on the first call to all(), and named() searches that same table, so the pointers it
 * returns stay valid until static destruction.
 */
#include "platform/smc/SimulatedProfile.h"

namespace platform::smc {
namespace {

using Keys = std::vector<std::string>;

// Sensor keys shared by the profiles of one chip family. The order within `other` matters: its
// last key is the one that reads 0, so a new key goes before it.
struct Family {
  Keys core;
  Keys other;
  Keys gpu;
};

const Family m1{{"Tp09", "Tp0T", "Tp01", "Tp05", "Tp0D", "Tp0H", "Tp0L", "Tp0P", "Tp0X", "Tp0b", "Tp2a", "Tp3a",
                 "Tp4a", "Tp5a", "Tp7a", "Tp8a", "Tp9a", "Te0a", "Te3a"},
                {"Tp1a", "Te0Z"},
                {"Tg05", "Tg0D", "Tg0L", "Tg0T"}};
const Family m2{{"Tp1h", "Tp1t", "Tp1p", "Tp1l", "Tp01", "Tp05", "Tp09", "Tp0D", "Tp0X", "Tp0b", "Tp0f", "Tp0j"},
                {"Tp0Z", "Te0Z"},
                {"Tg0f", "Tg0j"}};
const Family m3{{"Te05", "Te0L", "Te0P", "Te0S", "Tf04", "Tf09", "Tf0A", "Tf0B", "Tf0D", "Tf0E", "Tf44", "Tf49",
                 "Tf4A", "Tf4B", "Tf4D", "Tf4E"},
                {"Tp0Z", "Te0Z"},
                {"Tg0D", "Tg0P"}};
const Family m4{{"Te05", "Te0S", "Te09", "Te0H", "Tp01", "Tp05", "Tp09", "Tp0D", "Tp0V", "Tp0Y", "Tp0b", "Tp0e"},
                {"Tp0Z", "Te0Z"},
                {"Tg0G", "Tg0H"}};
// Used by the M4 Pro and both M4 Max profiles. Its core keys have none in common with m4, so an
// edit to one list does not carry over to the other.
const Family m4ProMax{{"Tex0", "Tex1", "Tex2", "Tex3", "Tpx0", "Tpx1", "Tpx2", "Tpx3", "Tpx4", "Tpx5", "Tpx8",
                       "Tpx9", "TpxA", "TpxB", "TpxC", "TpxD"},
                      {"Tp0Z", "Te0Z"},
                      {"Tg0G", "Tg0H", "Tg1U", "Tg1k"}};
const Family m5{{"Tp00", "Tp04", "Tp08", "Tp0C", "Tp0G", "Tp0K", "Tp0O", "Tp0R", "Tp0U", "Tp0X", "Tp0a", "Tp0d",
                 "Tp0g", "Tp0j", "Tp0m", "Tp0p", "Tp0u", "Tp0y"},
                {"Tp1Z", "Te0Z"},
                {"Tg0a", "Tg0b"}};

// Fields not passed in keep their defaults: direct takeover, no switch delay, lower-case mode key
// and Ftst present. Each fan is a minimum and maximum RPM pair, so {{1200, 5700}, {1300, 6200}}
// gives two fans.
SimulatedProfile make(std::string name, std::string description, std::string brand, std::string model, int pCores,
                      int eCores, std::vector<SimulatedProfile::Fan> fans, const Family& family) {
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

// Works on its own copy and returns it, so it can wrap a make() call. Mode 1 then sticks 4 seconds
// after Ftst is set to 1; this relies on hasForceTest keeping its default of true.
SimulatedProfile forced(SimulatedProfile profile) {
  profile.takeover = SimulatedProfile::Takeover::forced;
  profile.manualSwitchDelay = 4.0;
  return profile;
}

std::vector<SimulatedProfile> builtIn() {
  std::vector<SimulatedProfile> profiles;
  auto fanless = make("fanless-m2", "MacBook Air (M2): no fans", "Apple M2", "Mac14,2", 4, 4, {}, m2);
  // The one profile without Ftst. The direct-takeover profiles with fans keep the key, so its
  // presence alone does not imply forced takeover.
  fanless.hasForceTest = false;
  profiles.push_back(fanless);
  profiles.push_back(make("one-fan-m1", "MacBook Pro 13-inch (M1): one fan, direct takeover", "Apple M1",
                          "MacBookPro17,1", 4, 4, {{1200, 7200}}, m1));
  auto mini = make("one-fan-m2-md", "Mac mini (M2): one fan with the Md mode key, direct takeover", "Apple M2",
                   "Mac14,3", 4, 4, {{1000, 4900}}, m2);
  mini.upperCaseModeKey = true;
  profiles.push_back(mini);
  profiles.push_back(make("two-fan-m3", "MacBook Pro 14-inch (M3 Pro): two fans, direct takeover", "Apple M3 Pro",
                          "Mac15,6", 6, 6, {{1200, 5700}, {1300, 6200}}, m3));
  profiles.push_back(make("one-fan-m4", "Mac mini (M4): one fan, direct takeover", "Apple M4", "Mac16,10", 4, 6,
                          {{1000, 4900}}, m4));
  profiles.push_back(forced(make("two-fan-m4-pro",
                                 "MacBook Pro 14-inch (M4 Pro): two fans, forced takeover through Ftst",
                                 "Apple M4 Pro", "Mac16,8", 10, 4, {{1200, 5700}, {1300, 6200}}, m4ProMax)));
  profiles.push_back(forced(make("two-fan-m4-max",
                                 "MacBook Pro 16-inch (M4 Max, 10+4 cores): two fans, forced takeover through Ftst",
                                 "Apple M4 Max", "Mac16,5", 10, 4, {{1200, 5900}, {1300, 6400}}, m4ProMax)));
  // Has the same brand string and model identifier as two-fan-m4-max. What sets it apart is 12
  // performance cores instead of 10, and direct takeover, so code choosing by model has to look at
  // the core count too.
  profiles.push_back(make("two-fan-m4-max-12p",
                          "MacBook Pro 16-inch (M4 Max, 12+4 cores): two fans, direct takeover", "Apple M4 Max",
                          "Mac16,5", 12, 4, {{1200, 5900}, {1300, 6400}}, m4ProMax));
  profiles.push_back(forced(make("one-fan-m5", "MacBook Pro 14-inch (M5): one fan, forced takeover through Ftst",
                                 "Apple M5", "Mac17,2", 4, 6, {{1100, 6000}}, m5)));
  return profiles;
}

}  // namespace

// The first call copies the family lists above, so it must come after they are initialized, not
// from another file's static initializer. Concurrent first calls still build the table once.
const std::vector<SimulatedProfile>& SimulatedProfile::all() {
  static const std::vector<SimulatedProfile> profiles = builtIn();
  return profiles;
}

// The match is exact and case-sensitive. Names must stay unique, since the first match wins and a
// later duplicate could not be reached.
const SimulatedProfile* SimulatedProfile::named(std::string_view name) {
  for (const auto& profile : all())
    if (profile.name == name) return &profile;
  return nullptr;
}

}  // namespace platform::smc
