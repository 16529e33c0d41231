/*
 * Finds the SMC hwmon device and the chip, looks up the chip's CPU core keys and prints them as
 * overlay source. Each step that finds nothing usable returns at once with ok false and the reason
 * in text, so the caller can print text either way.
 */
#include "helper/daemon/DeviceTreeOverlay.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "helper/sensors/TemperatureSensorSelector.h"
#include "platform/smc/hwmon/HwmonDevice.h"
#include "platform/sysctl/DeviceTreeFacts.h"

namespace oxmere::helper {

namespace {}  // namespace

DeviceTreeOverlay deviceTreeOverlay(const std::filesystem::path& sysfsRoot,
                                    const std::filesystem::path& procRoot) {
  using namespace platform::smc::hwmon;
  const auto found = findHwmonDevice(sysfsRoot);
  if (!found.device)
    return {false, found.problem.empty() ? "no macsmc_hwmon device under " + sysfsRoot.string()
                                         : "the SMC hwmon device was refused: " + found.problem};
  const HwmonDevice& device = *found.device;
  if (device.driver != Driver::macsmc)
    return {false, "the SMC is driven by applesmc, which takes no device tree: nothing to add"};
  const auto facts = platform::sysctl::readMachineFacts(sysfsRoot, procRoot);
  const auto platform = TemperatureSensorSelector::platform(facts.brand);
  const auto* keys = TemperatureSensorSelector::cpuCoreKeys(platform);
  if (!keys)
    return {false, "no CPU core key table for this chip (" +
                       facts.brand.value_or("chip not named by the device tree") + ")"};
  // Sorted so that the output depends on the table's contents and not on its iteration order.
  std::vector<std::string> sorted(keys->begin(), keys->end());
  std::sort(sorted.begin(), sorted.end());

  const bool asahi = device.layout == "Asahi";
  // The two layouts differ in where the keys go and what their nodes are called: "temp-" nodes
  // inside a child node for Asahi, "temperature-" nodes directly in the device's node otherwise.
  const std::string target = asahi ? device.deviceTreeNode + "/apple,temp-keys" : device.deviceTreeNode;
  std::string text =
      "/dts-v1/;\n/plugin/;\n\n"
      "/*\n"
      " * CPU core temperature keys of the " +
      *facts.brand + " family for macsmc_hwmon (" + device.layout +
      " device tree layout).\n"
      " * Keys this machine's SMC lacks are skipped by the driver.\n"
      " */\n"
      "&{" +
      target + "} {\n";
  for (const auto& key : sorted) {
    // A key named Tp01 in the Asahi layout becomes node temp-Tp01 with key id "Tp01" and label
    // "CPU core Tp01".
    text += std::string("\t") + (asahi ? "temp-" : "temperature-") + key + " {\n";
    text += "\t\tapple,key-id = \"" + key + "\";\n";
    text += "\t\tlabel = \"CPU core " + key + "\";\n";
    text += "\t};\n";
  }
  text += "};\n";
  return {true, text};
}

}  // namespace oxmere::helper
