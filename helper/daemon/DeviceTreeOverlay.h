#pragma once

#include <filesystem>
#include <string>

namespace oxmere::helper {

// A device tree overlay source that adds this machine's CPU core temperature
// keys (from the helper's own sensor tables) to the node the macsmc_hwmon driver
// reads, so that curve sessions have temperatures to follow on a stock tree.
struct DeviceTreeOverlay {
  bool ok = false;
  std::string text;  // the overlay source, or why there is none
};

// For the SMC hwmon device and the chip found under `sysfsRoot`/`procRoot`.
DeviceTreeOverlay deviceTreeOverlay(const std::filesystem::path& sysfsRoot,
                                    const std::filesystem::path& procRoot);

}  // namespace oxmere::helper
