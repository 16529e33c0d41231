#include "platform/smc/hwmon/HwmonDevice.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <system_error>

#include "platform/smc/hwmon/FlattenedDeviceTree.h"

namespace platform::smc::hwmon {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// An attribute's text without its line feed.
std::optional<std::string> readAttribute(const fs::path& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\0')) text->pop_back();
  return text;
}

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// hwmon0, hwmon1, ..., hwmon10 in number order.
std::vector<fs::path> hwmonDirectories(const fs::path& root) {
  std::vector<std::pair<long, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator it(root / "class" / "hwmon", error), last; !error && it != last;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("hwmon", 0) != 0 || name.size() == 5) continue;
    const std::string digits = name.substr(5);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    found.emplace_back(std::stol(digits), it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& entry : found) paths.push_back(std::move(entry.second));
  return paths;
}

// The channel numbers N of the files `<prefix>N_input` in `directory`, ascending.
std::vector<int> channels(const fs::path& directory, const std::string& prefix) {
  const std::regex pattern(prefix + "([0-9]+)_input");
  std::vector<int> numbers;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), last; !error && it != last; it.increment(error)) {
    std::smatch match;
    const std::string name = it->path().filename().string();
    if (std::regex_match(name, match, pattern)) numbers.push_back(std::stoi(match[1].str()));
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

bool isKeyName(const std::string& name) {
  return name.size() == 4 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::string modeSuffix(const std::string& modeKey) { return modeKey.size() == 4 ? modeKey.substr(2) : "Md"; }

HwmonDiscovery applesmcDevice(const fs::path& directory, const fs::path& attributes) {
  HwmonDevice device{Driver::applesmc, directory, attributes, {}, {}};
  for (int channel : channels(attributes, "fan")) {
    const auto index = device.fans.size();
    device.fans.push_back(
        {channel, readAttribute(attributes / ("fan" + std::to_string(channel) + "_label")).value_or(""),
         "F" + std::to_string(index) + "Md"});
  }
  for (int channel : channels(attributes, "temp")) {
    const auto key = readAttribute(attributes / ("temp" + std::to_string(channel) + "_label"));
    if (!key || !isKeyName(*key)) continue;
    const bool duplicate = std::any_of(device.temperatures.begin(), device.temperatures.end(),
                                       [&](const HwmonTemperature& t) { return t.key == *key; });
    if (!duplicate) device.temperatures.push_back({channel, *key});
  }
  return {std::move(device), {}};
}

struct DeviceTreeFiles {
  fs::path base;  // <root>/firmware/devicetree/base
  std::optional<std::string> property(const std::string& nodePath, const std::string& name) const {
    auto raw = readFile(base / nodePath.substr(1) / name);
    if (!raw) return std::nullopt;
    return propertyString(*raw);
  }
};

// Compares a channel's label file with its node: the node's label when it has
// one; without one, the file is absent or (some kernel trees) holds the key name.
std::string labelProblem(const fs::path& attributes, const std::string& file, const DeviceTreeFiles& tree,
                         const DeviceTreeNode& node, const std::string& key) {
  const auto expected = tree.property(node.path, "label");
  const auto actual = readAttribute(attributes / file);
  if (expected ? actual == expected : (!actual || *actual == key)) return {};
  const std::string nodeName = node.path.substr(node.path.rfind('/') + 1);
  return file + " reads \"" + actual.value_or("(absent)") + "\" but its device tree node " + nodeName +
         (expected ? " is labelled \"" + *expected + "\"" : " has no label") +
         "; the channels do not follow the device tree";
}

HwmonDiscovery macsmcDevice(const fs::path& root, const fs::path& directory, const fs::path& attributes) {
  const std::string where = "macsmc_hwmon at " + directory.string() + ": ";
  std::error_code error;
  const DeviceTreeFiles tree{fs::canonical(root / "firmware" / "devicetree" / "base", error)};
  if (error)
    return {std::nullopt, where + "no device tree under " + (root / "firmware/devicetree/base").string()};
  const fs::path ofNode = fs::canonical(directory / "device" / "of_node", error);
  if (error) return {std::nullopt, where + "the device has no device tree node (device/of_node)"};
  const fs::path relative = ofNode.lexically_relative(tree.base);
  if (relative.empty() || *relative.begin() == "..")
    return {std::nullopt, where + "its device tree node lies outside the device tree"};
  const std::string nodePath = relative == "." ? "/" : "/" + relative.generic_string();

  const auto blob = readFile(root / "firmware" / "fdt");
  const auto nodes = blob ? parseFlattenedDeviceTree(*blob) : std::nullopt;
  if (!nodes)
    return {std::nullopt, where + "cannot read the node order from " + (root / "firmware/fdt").string()};

  HwmonDevice device{Driver::macsmc, directory, attributes, {}, {}};
  int fanChannel = 0, temperatureChannel = 0;
  for (const DeviceTreeNode* node : childrenOf(*nodes, nodePath)) {
    const std::string name = node->path.substr(node->path.rfind('/') + 1);
    const auto key = tree.property(node->path, "apple,key-id");
    if (!key || !isKeyName(*key)) continue;  // the driver skips nodes it cannot parse
    if (name.rfind("fan-", 0) == 0) {
      const int channel = ++fanChannel;
      const std::string file = "fan" + std::to_string(channel);
      if (!present(attributes / (file + "_input")))
        return {std::nullopt, where + "fan node " + name + " has no channel " + file};
      if (auto problem = labelProblem(attributes, file + "_label", tree, *node, *key); !problem.empty())
        return {std::nullopt, where + problem};
      for (const char* needed : {"apple,fan-minimum", "apple,fan-maximum", "apple,fan-target"})
        if (!tree.property(node->path, needed))
          return {std::nullopt, where + "fan node " + name + " lacks " + needed};
      const auto mode = tree.property(node->path, "apple,fan-mode");
      const std::string index = std::to_string(device.fans.size());
      device.fans.push_back({channel, tree.property(node->path, "label").value_or(""),
                             mode ? "F" + index + modeSuffix(*mode) : ""});
    } else if (name.rfind("temperature-", 0) == 0) {
      const int channel = ++temperatureChannel;
      const std::string file = "temp" + std::to_string(channel);
      if (!present(attributes / (file + "_input")))
        return {std::nullopt, where + "temperature node " + name + " has no channel " + file};
      if (auto problem = labelProblem(attributes, file + "_label", tree, *node, *key); !problem.empty())
        return {std::nullopt, where + problem};
      const bool duplicate = std::any_of(device.temperatures.begin(), device.temperatures.end(),
                                         [&](const HwmonTemperature& t) { return t.key == *key; });
      if (!duplicate) device.temperatures.push_back({channel, *key});
    }
  }
  return {std::move(device), {}};
}

}  // namespace

const char* driverName(Driver driver) { return driver == Driver::macsmc ? "macsmc_hwmon" : "applesmc"; }

HwmonDiscovery findHwmonDevice(const fs::path& sysfsRoot) {
  for (const auto& directory : hwmonDirectories(sysfsRoot)) {
    // Drivers registered the older way keep name and attributes on the device.
    fs::path attributes = directory;
    auto name = readAttribute(directory / "name");
    if (!name) {
      attributes = directory / "device";
      name = readAttribute(attributes / "name");
    }
    if (name == "macsmc_hwmon") return macsmcDevice(sysfsRoot, directory, attributes);
    if (name == "applesmc") return applesmcDevice(directory, attributes);
  }
  return {};
}

}  // namespace platform::smc::hwmon
