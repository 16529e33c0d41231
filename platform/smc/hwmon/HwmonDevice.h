#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::smc::hwmon {

// Which of the kernel's SMC drivers exposes the device.
enum class Driver { macsmc, applesmc };

const char* driverName(Driver driver);  // the hwmon `name`: "macsmc_hwmon" or "applesmc"

// One fan as the SMC numbers it (F0.., in order) and the hwmon channel that
// carries it (fan1.., from 1).
struct HwmonFan {
  int channel = 0;
  std::string label;
  std::string modeKey;  // F<index><suffix>, the suffix taken from the device tree ("Md" or "md")
};

struct HwmonTemperature {
  int channel = 0;
  std::string key;  // four characters
};

// A found SMC hwmon device: where its attributes are and which channel carries
// which SMC key. Made by findHwmonDevice; the channels were confirmed.
struct HwmonDevice {
  Driver driver = Driver::macsmc;
  std::filesystem::path hwmonDirectory;  // <root>/class/hwmon/hwmonN
  std::filesystem::path attributes;      // that directory, or its device/ for drivers of the older kind
  std::vector<HwmonFan> fans;            // in SMC index order
  std::vector<HwmonTemperature> temperatures;
};

// What a look for the device found: a usable device; or a device that was
// refused (`problem` says why, e.g. which channel disagreed with the device
// tree); or nothing at all (no SMC on this machine: both empty).
struct HwmonDiscovery {
  std::optional<HwmonDevice> device;
  std::string problem;
};

// Looks under `sysfsRoot` (normally /sys) for the first hwmon device named
// "macsmc_hwmon" or "applesmc". For macsmc_hwmon the SMC key names come from the
// device tree: channel N is the N-th `fan-*` (or `temperature-*`) child of the
// device's node in the order of `<root>/firmware/fdt`, and every channel's label
// must match its node's, otherwise the device is refused rather than guessed at.
HwmonDiscovery findHwmonDevice(const std::filesystem::path& sysfsRoot = "/sys");

}  // namespace platform::smc::hwmon
