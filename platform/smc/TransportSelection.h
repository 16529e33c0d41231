#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ThermalState.h"
#include "platform/smc/Transport.h"

namespace oxmere::platform::smc {

// Where the SMC is on this machine, and what it cannot do there.
struct TransportSelection {
  std::string kind;                           // "hwmon", "simulated" or "none"
  std::string device;                         // which device or machine, or why there is none
  std::vector<std::string> limits;            // what the helper cannot do through it
  std::vector<std::string> notes;             // how it was found, what was left out
  std::shared_ptr<Transport> transport;       // null for "none"
  std::function<void()> installMachineFacts;  // makes sysctl answer for this machine
  std::function<process::ThermalState()> thermalState;

  // One line naming the transport, the same in `fan-control-helper --probe`
  // and `fanctl status`.
  std::string summary() const;
};

// What the process is told to use:
//   OXMERE_SMC_TRANSPORT  "hwmon" or "simulated"; unset: the simulated machine
//                         when OXMERE_SMC_STATE names one, otherwise hwmon;
//   OXMERE_SMC_STATE      the simulated machine's state file;
//   OXMERE_SMC_PROFILE    an in-memory simulated machine's profile (no state file);
//   OXMERE_SYSFS_ROOT     where sysfs is mounted (default /sys).
// hwmon takes the first of the kernel's SMC drivers present (macsmc_hwmon,
// applesmc); with neither, or a device that does not match its device tree, the
// result is "none" and the helper answers as on a Mac without an SMC. The
// simulated machine is only ever used when asked for.
struct TransportRequest {
  std::optional<std::string> transport;
  std::optional<std::string> statePath;
  std::optional<std::string> profile;
  std::filesystem::path sysfsRoot = "/sys";
  std::filesystem::path procRoot = "/proc";

  static TransportRequest fromEnvironment();
};

TransportSelection selectTransport(const TransportRequest& request);

// Makes `selection` the process-wide SMC transport and sysctl source.
void install(const TransportSelection& selection);

}  // namespace oxmere::platform::smc
