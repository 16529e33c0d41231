#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::smc {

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

  // Every built-in profile, in a fixed order.
  static const std::vector<SimulatedProfile>& all();
  // The built-in profile called `name`, or null.
  static const SimulatedProfile* named(std::string_view name);
};

}  // namespace platform::smc
