#pragma once

// A plain-file sysfs tree holding one SMC hwmon device, for the pure parts of the
// hwmon transport. Plain files take any write; the driver's own rules are
// tested on the FUSE stand-in.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/smc/hwmon/FlattenedDeviceTree.h"
#include "tests/support/Files.h"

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

  // A macsmc_hwmon device; `channelOrder` says which node each channel carries
  // (identity unless a test makes the driver's order disagree).
  void macsmc(const std::vector<FakeFan>& fans, const std::vector<FakeSensor>& sensors) {
    writeText(root / "class/hwmon/hwmon0/name", "nvme\n");  // an unrelated device first
    writeText(hwmon() / "name", "macsmc_hwmon\n");
    using platform::smc::hwmon::DeviceTreeNode;
    const std::string node = "/soc/smc@23e400000/hwmon";
    std::vector<DeviceTreeNode> nodes{{"/", {{"compatible", std::string("apple,j293\0apple,t8103\0", 23)}}},
                                      {"/soc", {}},
                                      {"/soc/smc@23e400000", {}},
                                      {node, {}}};
    for (std::size_t i = 0; i < fans.size(); ++i) {
      const auto& fan = fans[i];
      const std::string n = std::to_string(i);
      DeviceTreeNode child{node + "/fan-F" + n + "Ac",
                           {{"apple,key-id", "F" + n + "Ac" + '\0'},
                            {"apple,fan-minimum", "F" + n + "Mn" + '\0'},
                            {"apple,fan-maximum", "F" + n + "Mx" + '\0'},
                            {"apple,fan-target", "F" + n + "Tg" + '\0'}}};
      if (!fan.modeKey.empty()) child.properties["apple,fan-mode"] = fan.modeKey + '\0';
      if (!fan.label.empty()) child.properties["label"] = fan.label + '\0';
      nodes.push_back(child);
      const std::string c = "fan" + std::to_string(i + 1);
      writeText(hwmon() / (c + "_input"), std::to_string(fan.input) + "\n");
      writeText(hwmon() / (c + "_min"), std::to_string(fan.min) + "\n");
      writeText(hwmon() / (c + "_max"), std::to_string(fan.max) + "\n");
      writeText(hwmon() / (c + "_target"), std::to_string(fan.target) + "\n");
      if (!fan.label.empty()) writeText(hwmon() / (c + "_label"), fan.label + "\n");
    }
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      const auto& sensor = sensors[i];
      nodes.push_back({node + "/temperature-" + sensor.node,
                       {{"apple,key-id", sensor.key + '\0'}, {"label", sensor.label + '\0'}}});
      const std::string c = "temp" + std::to_string(i + 1);
      writeText(hwmon() / (c + "_input"), std::to_string(sensor.milliCelsius) + "\n");
      writeText(hwmon() / (c + "_label"), sensor.label + "\n");
    }
    // The property files, and the fdt that keeps the order the listing loses.
    for (const auto& n : nodes) {
      const fs::path dir = root / "firmware/devicetree/base" / n.path.substr(1);
      fs::create_directories(dir);
      for (const auto& [name, value] : n.properties) writeText(dir / name, value);
    }
    writeText(root / "firmware/fdt", platform::smc::hwmon::encodeFlattenedDeviceTree(nodes));
    fs::create_directories(hwmon() / "device");
    fs::create_symlink("../../../../firmware/devicetree/base/soc/smc@23e400000/hwmon",
                       hwmon() / "device/of_node");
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
