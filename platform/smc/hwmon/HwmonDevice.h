#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace oxmere::platform::smc::hwmon {

// Which of the kernel's SMC drivers exposes the device.
enum class Driver { macsmc, applesmc };

const char* driverName(Driver driver);  // the hwmon `name`: "macsmc_hwmon" or "applesmc"

// One fan as the SMC numbers it (F0.., in order) and the hwmon channel that
// carries it (fan1.., from 1).
struct HwmonFan {
  int channel = 0;
  std::string label;
  // F<index><suffix>, the suffix taken from the device tree ("Md" or "md");
  // empty when the fan cannot be controlled (its node names no mode key).
  std::string modeKey;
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

  std::filesystem::path sysfsRoot;  // where it was found
  // The device behind hwmonN (its resolved device/ path): the same after a
  // driver rebind, which gives the device another hwmonN.
  std::string identity;
  // macsmc_hwmon: which device tree layout the driver reads ("mainline": the
  // device's own node; "Asahi": the SMC node's hwmon child with grouped keys).
  std::string layout;
  std::string deviceTreeNode;  // macsmc_hwmon: the node the driver reads ("/soc/smc@.../hwmon")
  // What the helper could not settle or cannot do on this device, in words
  // (a channel left out, a reading that needs root, fans that cannot be driven).
  std::vector<std::string> notes;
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
// device tree. The driver makes channel N from the N-th node it could create,
// skipping nodes whose key the SMC lacks, so channels are matched to nodes by an
// ordered walk that may skip nodes, each step confirmed by the channel's label.
// The order comes from `<root>/firmware/fdt` (root only); without it, labels
// alone decide, and a channel they cannot settle is left out with a note. Only
// a channel no node can carry refuses the device.
HwmonDiscovery findHwmonDevice(const std::filesystem::path& sysfsRoot = "/sys");

// The same device again after a rebind or module reload (same driver, same
// identity), under whatever hwmonN it now has; none while it is absent.
std::optional<HwmonDevice> findHwmonDeviceAgain(const HwmonDevice& previous);

// The driver's unsafe fan-control module parameter, as root may change it at
// run time: its file under <root>/module/macsmc_hwmon/parameters/, its name
// ("fan_control" on mainline, "melt_my_mac" in the Asahi tree) and whether it
// is on. None when the module publishes neither.
struct FanControlParameter {
  std::filesystem::path path;
  std::string name;
  bool enabled = false;
};
std::optional<FanControlParameter> readFanControlParameter(const std::filesystem::path& sysfsRoot = "/sys");

// The label as the driver stores it (char label[32]): at most 31 bytes.
std::string driverLabel(const std::string& label);

}  // namespace oxmere::platform::smc::hwmon
