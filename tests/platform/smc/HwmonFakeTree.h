#pragma once

// A plain-file sysfs tree holding one SMC hwmon device, for the pure parts of the
// hwmon transport. Plain files take any write; the driver's own rules are
// tested on the FUSE stand-in.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/smc/hwmon/FlattenedDeviceTree.h"
#include "tests/support/Files.h"

using namespace oxmere;

namespace hwmon_test {

namespace fs = std::filesystem;

inline void writeText(const fs::path& path, const std::string& text) { testsupport::writeFile(path, text); }
inline std::string readText(const fs::path& path) { return testsupport::readFile(path); }

struct FakeFan {
  std::string label;
  int input = 1200, min = 1000, max = 5000, target = 1200;
  std::string modeKey = "F0Md";
};

struct FakeSensor {
  std::string node;  // the node's name after "temperature-"
  std::string key;
  std::string label;
  int milliCelsius = 45000;
};

class FakeTree {
 public:
  FakeTree() = default;

  fs::path hwmon() const { return root / "class/hwmon/hwmon3"; }

  // How the kernel tree lays the device out: mainline gives the hwmon device a
  // node of its own with fan-*/temperature-* children; the Asahi tree gives it
  // none (the SMC node's hwmon child is used) and groups the keys.
  bool asahi = false;
  // Keys the SMC lacks: their nodes stay in the device tree but get no channel.
  std::set<std::string> absent;

  // A macsmc_hwmon device with a node per fan and sensor, in this order.
  void macsmc(const std::vector<FakeFan>& fans, const std::vector<FakeSensor>& sensors) {
    writeText(root / "class/hwmon/hwmon0/name", "nvme\n");  // an unrelated device first
    writeText(hwmon() / "name", "macsmc_hwmon\n");
    using platform::smc::hwmon::DeviceTreeNode;
    const std::string node = "/soc/smc@23e400000/hwmon";
    const std::string fanGroup = asahi ? node + "/apple,fan-keys" : node;
    const std::string temperatureGroup = asahi ? node + "/apple,temp-keys" : node;
    std::vector<DeviceTreeNode> nodes{{"/", {{"compatible", std::string("apple,j293\0apple,t8103\0", 23)}}},
                                      {"/soc", {}},
                                      {"/soc/smc@23e400000", {}},
                                      {node, {}}};
    if (asahi) nodes.push_back({fanGroup, {}});
    // The label file as the driver makes it: 31 bytes at most; without a node
    // label none (mainline) or the key (Asahi).
    auto label = [&](const std::string& c, const std::string& text, const std::string& key) {
      if (!text.empty()) {
        writeText(hwmon() / (c + "_label"), text.substr(0, 31) + "\n");
      } else if (asahi) {
        writeText(hwmon() / (c + "_label"), key + "\n");
      }
    };
    int channel = 0;
    for (std::size_t i = 0; i < fans.size(); ++i) {
      const auto& fan = fans[i];
      const std::string n = std::to_string(i);
      DeviceTreeNode child{fanGroup + "/fan-F" + n + "Ac",
                           {{"apple,key-id", "F" + n + "Ac" + '\0'},
                            {"apple,fan-minimum", "F" + n + "Mn" + '\0'},
                            {"apple,fan-maximum", "F" + n + "Mx" + '\0'},
                            {"apple,fan-target", "F" + n + "Tg" + '\0'}}};
      if (!fan.modeKey.empty()) child.properties["apple,fan-mode"] = fan.modeKey + '\0';
      if (!fan.label.empty()) child.properties["label"] = fan.label + '\0';
      nodes.push_back(child);
      if (absent.contains("F" + n + "Ac")) continue;
      const std::string c = "fan" + std::to_string(++channel);
      writeText(hwmon() / (c + "_input"), std::to_string(fan.input) + "\n");
      writeText(hwmon() / (c + "_min"), std::to_string(fan.min) + "\n");
      writeText(hwmon() / (c + "_max"), std::to_string(fan.max) + "\n");
      writeText(hwmon() / (c + "_target"), std::to_string(fan.target) + "\n");
      label(c, fan.label, "F" + n + "Ac");
    }
    if (asahi) nodes.push_back({temperatureGroup, {}});
    channel = 0;
    for (const auto& sensor : sensors) {
      DeviceTreeNode child{temperatureGroup + (asahi ? "/temp-" : "/temperature-") + sensor.node,
                           {{"apple,key-id", sensor.key + '\0'}}};
      if (!sensor.label.empty()) child.properties["label"] = sensor.label + '\0';
      nodes.push_back(child);
      if (absent.contains(sensor.key)) continue;
      const std::string c = "temp" + std::to_string(++channel);
      writeText(hwmon() / (c + "_input"), std::to_string(sensor.milliCelsius) + "\n");
      label(c, sensor.label, sensor.key);
    }
    // The property files, and the fdt that keeps the order the listing loses.
    for (const auto& n : nodes) {
      const fs::path dir = root / "firmware/devicetree/base" / n.path.substr(1);
      fs::create_directories(dir);
      for (const auto& [name, value] : n.properties) writeText(dir / name, value);
    }
    writeText(root / "firmware/fdt", platform::smc::hwmon::encodeFlattenedDeviceTree(nodes));
    // hwmonN/device is the driver's platform device, a child of the SMC's.
    const fs::path smc = root / "devices/platform/23e400000.smc";
    fs::create_directories(smc / "macsmc_hwmon");
    fs::create_symlink("../../../devices/platform/23e400000.smc/macsmc_hwmon", hwmon() / "device");
    if (asahi) {
      fs::create_symlink("../../../firmware/devicetree/base/soc/smc@23e400000", smc / "of_node");
    } else {
      fs::create_symlink("../../../../firmware/devicetree/base/soc/smc@23e400000/hwmon",
                         smc / "macsmc_hwmon/of_node");
    }
  }

  // An applesmc device: hwmon directory without attributes, all of them on device/.
  void applesmc(const std::vector<FakeFan>& fans, const std::vector<FakeSensor>& sensors) {
    const fs::path device = hwmon() / "device";
    writeText(device / "name", "applesmc\n");
    for (std::size_t i = 0; i < fans.size(); ++i) {
      const std::string c = "fan" + std::to_string(i + 1);
      writeText(device / (c + "_input"), std::to_string(fans[i].input) + "\n");
      writeText(device / (c + "_min"), std::to_string(fans[i].min) + "\n");
      writeText(device / (c + "_max"), std::to_string(fans[i].max) + "\n");
      writeText(device / (c + "_output"), std::to_string(fans[i].target) + "\n");
      writeText(device / (c + "_manual"), "0\n");
      writeText(device / (c + "_label"), fans[i].label + "\n");
    }
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      const std::string c = "temp" + std::to_string(i + 1);
      writeText(device / (c + "_input"), std::to_string(sensors[i].milliCelsius) + "\n");
      writeText(device / (c + "_label"), sensors[i].key + "\n");
    }
  }

  testsupport::TemporaryDirectory directory{"hwmon-tree"};
  fs::path root = directory.path();
};

}  // namespace hwmon_test
