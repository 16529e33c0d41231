#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxmere::platform::smc {

// A machine the SMC simulator can play: what sysctl reports about it, its fans,
// how its fans are taken over, and the temperature keys of its chip family.
struct SimulatedProfile {
  enum class Takeover {
    direct,  // writing mode 1 sticks at once
    forced,  // mode reads 3 until the force-test byte is 1, then switches after a delay
  };

  struct Fan {
    double minimumRPM = 0;
    double maximumRPM = 0;
    std::string targetType = "flt ";  // type of F<i>Tg (only "flt " targets can be written)
    std::uint32_t modeKeySize = 1;    // declared size of the mode key

    friend bool operator==(const Fan&, const Fan&) = default;
  };

  // A key with a fixed value, for machines with odd sensors. It replaces a
  // generated key of the same name.
  struct FixedKey {
    std::string name;
    std::string type;
    double value = 0;
    std::uint32_t size = 0;  // 0: the type's usual width

    friend bool operator==(const FixedKey&, const FixedKey&) = default;
  };

  std::string name;
  std::string description;
  std::string brandString;      // machdep.cpu.brand_string
  std::string modelIdentifier;  // hw.model
  int performanceCores = 0;     // hw.perflevel0.physicalcpu
  int efficiencyCores = 0;      // hw.perflevel1.physicalcpu
  std::vector<Fan> fans;
  bool upperCaseModeKey = false;  // F<i>Md instead of F<i>md
  bool hasForceTest = true;       // the "Ftst" key exists
  Takeover takeover = Takeover::direct;
  double manualSwitchDelay = 0;  // forced takeover: seconds from Ftst = 1 until mode 1 sticks

  std::vector<std::string> cpuCoreKeys;   // the family's CPU core sensors
  std::vector<std::string> otherCPUKeys;  // further Tp/Te candidates, the last one idle (reads 0)
  std::vector<std::string> gpuKeys;       // Tg.. sensors
  std::vector<FixedKey> fixedKeys;

  // What "FNum" answers, when it differs from the number of fans, and its type.
  std::optional<double> reportedFanCount;
  std::string fanCountType = "ui8 ";

  friend bool operator==(const SimulatedProfile&, const SimulatedProfile&) = default;

  // Every built-in profile, in a fixed order.
  static const std::vector<SimulatedProfile>& all();
  // The built-in profile called `name`, or null.
  static const SimulatedProfile* named(std::string_view name);
};

void to_json(nlohmann::json& json, const SimulatedProfile& profile);
// Throws nlohmann::json::exception or std::invalid_argument for a malformed profile.
void from_json(const nlohmann::json& json, SimulatedProfile& profile);

}  // namespace oxmere::platform::smc
