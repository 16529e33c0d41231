/*
 * Finds a macsmc_hwmon or applesmc device under a sysfs root and works out which SMC key each fan
 * and temperature channel stands for. For applesmc the keys come from the label files and the fan
 * order. For macsmc_hwmon the channels are matched to device tree nodes, by node order when the
 * flattened tree can be read and by labels alone otherwise. A channel that fits no node refuses
 * the whole device with a reason, while a merely ambiguous one is noted. The same search, narrowed
 * by an identity, finds a known device again later.
 */
#include "platform/smc/hwmon/HwmonDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/smc/hwmon/FlattenedDeviceTree.h"

namespace oxmere::platform::smc::hwmon {
namespace fs = std::filesystem;
namespace {

// Reads to the end of the file instead of asking for its size, which sysfs does not report
// faithfully. Binary mode keeps the NUL bytes of device tree properties.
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

// 0 when the attribute reads, otherwise the errno of the open or the read.
int readError(const fs::path& path) {
  const foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  char text[64];
  return foundation::readSome(fd.get(), text, sizeof text) < 0 ? errno : 0;
}

// hwmon0, hwmon1, ..., hwmon10 in number order.
std::vector<fs::path> hwmonDirectories(const fs::path& root) {
  std::vector<std::pair<long, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator it(root / "class" / "hwmon", error), last; !error && it != last;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The length limit leaves at most 7 digits, so stol below cannot overflow. "hwmon" alone has
    // no number and is skipped.
    if (name.rfind("hwmon", 0) != 0 || name.size() == 5 || name.size() > 12) continue;
    const std::string digits = name.substr(5);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    found.emplace_back(std::stol(digits), it->path());
  }
  // Sorting the numbers and not the names puts hwmon2 before hwmon10.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& entry : found) paths.push_back(std::move(entry.second));
  return paths;
}

// The channel numbers N of the files `<prefix>N_input` in `directory`, ascending.
std::vector<int> channels(const fs::path& directory, const std::string& prefix) {
  // At most 6 digits are matched, which keeps stoi within int.
  const std::regex pattern(prefix + "([0-9]{1,6})_input");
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

// Printable ASCII only, spaces included, and exactly four characters.
bool isKeyName(const std::string& name) {
  return name.size() == 4 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// "F0md" gives "md". A key of another length, the empty one included, gives "Md"; macsmcDevice
// uses the suffix only when every candidate node names a mode key.
std::string modeSuffix(const std::string& modeKey) { return modeKey.size() == 4 ? modeKey.substr(2) : "Md"; }

// The resolved device path identifies the hardware even if its hwmon number changes, as it can
// when a driver is loaded again. Without a device link the hwmon directory itself serves.
std::string identityOf(const fs::path& directory) {
  std::error_code error;
  const fs::path device = fs::canonical(directory / "device", error);
  return error ? directory.string() : device.string();
}

HwmonDiscovery applesmcDevice(const fs::path& root, const fs::path& directory, const fs::path& attributes) {
  HwmonDevice device{Driver::applesmc,      directory, attributes, {}, {}, root,
                     identityOf(directory), "",        "",         {}};
  const auto fanChannels = channels(attributes, "fan");
  // The mainline driver keeps the manual flags in the 2-byte FS! key and reads
  // 2-byte fan speeds; an SMC without FS! or with 4-byte fan keys fails every
  // fan attribute with EINVAL. Such fans are not offered at all.
  if (!fanChannels.empty() &&
      readError(attributes / ("fan" + std::to_string(fanChannels[0]) + "_input")) == EINVAL) {
    device.notes.push_back(
        "fans cannot be driven: every fan attribute fails with EINVAL (this SMC has no FS! key or uses "
        "4-byte fan keys, which the applesmc driver does not read)");
  } else {
    for (int channel : fanChannels) {
      // Mode keys count fans from 0 in channel order, whatever the channel numbers: fan1 and fan2
      // get F0Md and F1Md.
      const auto index = device.fans.size();
      device.fans.push_back(
          {channel, readAttribute(attributes / ("fan" + std::to_string(channel) + "_label")).value_or(""),
           "F" + std::to_string(index) + "Md"});
    }
  }
  for (int channel : channels(attributes, "temp")) {
    const auto key = readAttribute(attributes / ("temp" + std::to_string(channel) + "_label"));
    // The label is the only source of the key here, so a channel whose label is not a key name
    // cannot be offered.
    if (!key || !isKeyName(*key)) continue;
    // Keys stay unique in the list; channels come in ascending order, so the lowest channel with a
    // key wins.
    const bool duplicate = std::any_of(device.temperatures.begin(), device.temperatures.end(),
                                       [&](const HwmonTemperature& t) { return t.key == *key; });
    if (!duplicate) device.temperatures.push_back({channel, *key});
  }
  return {std::move(device), {}};
}

// A fan-* or temperature-* node the driver could make a channel from.
struct KeyNode {
  std::string name;  // the node's own name
  std::string key;
  std::optional<std::string> label;
  std::string modeKey;   // the node's apple,fan-mode (fans)
  bool hasRange = true;  // minimum, maximum and target keys named (fans)
};

// One kind of channel (fan or temp) and the nodes that may carry them.
struct ChannelMatch {
  std::vector<int> node;                     // per channel: the node, or -1 when unsettled
  std::vector<std::vector<int>> candidates;  // per channel: the nodes it could be
  std::string problem;                       // a channel no node can carry
};

// Whether a channel whose label file reads `label` (none: absent) can be `node`.
// Without a node label mainline has no file and the Asahi tree falls back to the key.
bool labelFits(const std::optional<std::string>& label, const KeyNode& node) {
  // An absent label file never fits a labelled node, since an empty optional equals no string. The
  // node's label is cut as the driver cuts it before comparing.
  if (node.label) return label == driverLabel(*node.label);
  return !label || *label == node.key;
}

std::string describe(const std::string& file, const std::optional<std::string>& label) {
  return label ? file + "_label reads \"" + *label + "\"" : file + " has no label";
}

std::string nodeLabel(const KeyNode& node) {
  return node.label ? node.name + " is labelled \"" + driverLabel(*node.label) + "\""
                    : node.name + " has no label";
}

// The driver walks the nodes in order and skips those it cannot create: channel
// i is a node after channel i-1's. The earliest and the latest such walks bound
// each channel; where they agree the channel is settled.
ChannelMatch orderedMatch(const std::string& kind, const std::vector<int>& numbers,
                          const std::vector<std::optional<std::string>>& labels,
                          const std::vector<KeyNode>& nodes) {
  // Example: nodes labelled CPU, CPU, GPU and channels labelled CPU, GPU. The earliest walk gives
  // nodes 0 and 2, the latest 1 and 2. Channel two is settled on node 2; channel one keeps
  // candidates 0 and 1 and stays at -1.
  const std::size_t count = numbers.size();
  ChannelMatch match{std::vector<int>(count, -1), std::vector<std::vector<int>>(count), {}};
  std::vector<int> earliest(count), latest(count);
  int previous = -1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string file = kind + std::to_string(numbers[i]);
    // Taking the first fitting node leaves the most nodes for later channels, so if this walk
    // fails, no other walk could succeed.
    int j = previous + 1;
    while (j < static_cast<int>(nodes.size()) && !labelFits(labels[i], nodes[j])) ++j;
    if (j >= static_cast<int>(nodes.size())) {
      if (previous + 1 >= static_cast<int>(nodes.size())) {
        match.problem =
            describe(file, labels[i]) + " but no " + kind + " node is left to carry it" +
            (previous >= 0 ? " after " + nodes[previous].name + " (" + nodeLabel(nodes[previous]) + ")"
                           : " (there are none)");
      } else {
        match.problem = describe(file, labels[i]) + " but no " + kind + " node from " +
                        nodes[previous + 1].name + " on fits it (" + nodeLabel(nodes[previous + 1]) + ")";
      }
      return match;
    }
    earliest[i] = previous = j;
  }
  // Walks back from the last channel, taking the last fitting node below the one just used. It
  // cannot run out, because the forward walk has shown that an assignment exists.
  int next = static_cast<int>(nodes.size());
  for (std::size_t back = count; back-- > 0;) {
    int j = next - 1;
    while (j >= 0 && !labelFits(labels[back], nodes[j])) --j;
    latest[back] = next = j;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Nodes between the two bounds still have to fit the label; those that do not are no
    // candidates.
    for (int j = earliest[i]; j <= latest[i]; ++j)
      if (labelFits(labels[i], nodes[j])) match.candidates[i].push_back(j);
    if (earliest[i] == latest[i]) match.node[i] = earliest[i];
  }
  return match;
}

// Without the order only labels tell; a node one channel settles is no other's.
ChannelMatch unorderedMatch(const std::string& kind, const std::vector<int>& numbers,
                            const std::vector<std::optional<std::string>>& labels,
                            const std::vector<KeyNode>& nodes) {
  const std::size_t count = numbers.size();
  ChannelMatch match{std::vector<int>(count, -1), std::vector<std::vector<int>>(count), {}};
  // Each channel needs a node of its own, so more channels than nodes cannot be matched.
  if (count > nodes.size()) {
    match.problem = kind + std::to_string(numbers.back()) + " has no device tree node left to carry it (" +
                    std::to_string(nodes.size()) + " " + kind + " nodes)";
    return match;
  }
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < nodes.size(); ++j)
      if (labelFits(labels[i], nodes[j])) match.candidates[i].push_back(static_cast<int>(j));
    if (match.candidates[i].empty()) {
      match.problem =
          describe(kind + std::to_string(numbers[i]), labels[i]) + " but no " + kind + " node fits it";
      return match;
    }
  }
  // Removes settled nodes from the other channels until a pass changes nothing. With candidates
  // {0}, {0,1} and {1,2}, the first pass leaves {1} for the second channel and the next leaves {2}
  // for the third. Each pass that changes something removes a candidate, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    // Collected before anything is erased, so a channel settled in this pass counts from the next
    // one on.
    std::set<int> taken;
    for (std::size_t i = 0; i < count; ++i)
      if (match.candidates[i].size() == 1) taken.insert(match.candidates[i][0]);
    for (std::size_t i = 0; i < count; ++i) {
      auto& c = match.candidates[i];
      if (c.size() < 2) continue;
      const auto before = c.size();
      c.erase(std::remove_if(c.begin(), c.end(), [&](int j) { return taken.contains(j); }), c.end());
      // The channel had at least two fitting nodes, and all of them are settled on other channels.
      if (c.empty()) {
        match.problem = describe(kind + std::to_string(numbers[i]), labels[i]) +
                        " but every node that fits it carries another channel";
        return match;
      }
      changed = changed || c.size() != before;
    }
  }
  for (std::size_t i = 0; i < count; ++i)
    if (match.candidates[i].size() == 1) match.node[i] = match.candidates[i][0];
  return match;
}

struct DeviceTreeFiles {
  fs::path base;  // <root>/firmware/devicetree/base
  // The leading slash has to go: joining a path with an absolute one would drop the base and leave
  // the tree.
  fs::path directory(const std::string& nodePath) const {
    return nodePath == "/" ? base : base / nodePath.substr(1);
  }
  std::optional<std::string> property(const std::string& nodePath, const std::string& name) const {
    auto raw = readFile(directory(nodePath) / name);
    if (!raw) return std::nullopt;
    return propertyString(*raw);
  }
  // The child nodes' names, in no particular order (sysfs lists them as it likes).
  std::vector<std::string> listChildren(const std::string& nodePath) const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory(nodePath), error), last; !error && it != last;
         it.increment(error))
      if (it->is_directory(error)) names.push_back(it->path().filename().string());
    // Sorting makes the result repeatable; it does not restore the tree's order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string join(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

HwmonDiscovery macsmcDevice(const fs::path& root, const fs::path& directory, const fs::path& attributes) {
  const std::string where = "macsmc_hwmon at " + directory.string() + ": ";
  std::error_code error;
  // Resolved through links so that the node path, resolved as well, can be compared with it
  // component by component.
  const DeviceTreeFiles tree{fs::canonical(root / "firmware" / "devicetree" / "base", error)};
  if (error)
    return {std::nullopt, where + "no device tree under " + (root / "firmware/devicetree/base").string()};

  // Mainline gives the hwmon device its own node. The Asahi tree's SMC core
  // gives it none: the driver takes the SMC node's `hwmon` child, whose keys
  // sit in groups.
  std::string layout = "mainline";
  // The layout is told by which link resolves: the device's own of_node means mainline, the
  // parent's of_node with an hwmon child means Asahi. Each canonical call resets the error, so the
  // checks below refer to the latest one.
  fs::path ofNode = fs::canonical(directory / "device" / "of_node", error);
  if (error) {
    const fs::path device = fs::canonical(directory / "device", error);
    if (!error) ofNode = fs::canonical(device.parent_path() / "of_node" / "hwmon", error);
    if (error)
      return {std::nullopt,
              where +
                  "neither the device (device/of_node) nor its parent (device/../of_node/hwmon) "
                  "has a device tree node"};
    layout = "Asahi";
  }
  const fs::path relative = ofNode.lexically_relative(tree.base);
  // A relative path that is empty or starts with ".." means the node is not below the base, so no
  // tree path can be formed from it.
  if (relative.empty() || *relative.begin() == "..")
    return {std::nullopt, where + "its device tree node lies outside the device tree"};
  // With a base of /sys/firmware/devicetree/base, a node at base/soc/smc@0/hwmon becomes
  // "/soc/smc@0/hwmon", the form the parsed tree uses.
  const std::string nodePath = relative == "." ? "/" : "/" + relative.generic_string();
  const bool asahi = layout == "Asahi";
  const std::string fanParent = asahi ? join(nodePath, "apple,fan-keys") : nodePath;
  const std::string temperatureParent = asahi ? join(nodePath, "apple,temp-keys") : nodePath;

  HwmonDevice device{Driver::macsmc,        directory, attributes, {}, {}, root,
                     identityOf(directory), layout,    nodePath,   {}};
  device.notes.push_back("device tree: " + layout + " layout (" +
                         (asahi ? "no node of its own; the SMC node's hwmon child, keys grouped under "
                                  "apple,fan-keys and apple,temp-keys"
                                : "the device's own node, keys directly under it") +
                         ", " + nodePath + ")");

  // The order of the nodes is only in the flattened tree, which only root may read.
  const auto blob = readFile(root / "firmware" / "fdt");
  // The flattened tree supplies only the order of the nodes. Their properties are read from the
  // directory tree in either case, so both ways of matching see the same values.
  const auto parsed = blob ? parseFlattenedDeviceTree(*blob) : std::nullopt;
  const bool ordered = parsed.has_value();
  if (!ordered)
    device.notes.push_back(std::string("node order unknown: ") + (root / "firmware/fdt").string() +
                           (blob ? " is not a valid flattened device tree" : " can be read by root only") +
                           "; channels matched by their labels");

  // Returns names without their paths. On mainline, fans and temperatures are siblings and the
  // prefix tells them apart; in the Asahi layout the parent group already does, so names are not
  // filtered.
  auto childNames = [&](const std::string& parent, const char* prefix) {
    std::vector<std::string> names;
    if (ordered) {
      for (const DeviceTreeNode* node : childrenOf(*parsed, parent))
        names.push_back(node->path.substr(node->path.rfind('/') + 1));
    } else {
      names = tree.listChildren(parent);
    }
    if (!asahi)
      names.erase(std::remove_if(names.begin(), names.end(),
                                 [&](const std::string& n) { return n.rfind(prefix, 0) != 0; }),
                  names.end());
    return names;
  };
  auto keyNodes = [&](const std::string& parent, const char* prefix, bool fan) {
    std::vector<KeyNode> list;
    for (const auto& name : childNames(parent, prefix)) {
      const std::string path = join(parent, name);
      const auto key = tree.property(path, "apple,key-id");
      // Such a node must not enter the list: the matching would count it as one that could carry a
      // channel.
      if (!key || !isKeyName(*key)) continue;  // the driver cannot make a channel of it
      KeyNode node{name, *key, tree.property(path, "label"), {}, true};
      if (fan) {
        node.modeKey = tree.property(path, "apple,fan-mode").value_or("");
        // One missing range key is enough to bar the node from fan control; the values themselves
        // are not read into the list.
        for (const char* needed : {"apple,fan-minimum", "apple,fan-maximum", "apple,fan-target"})
          if (!tree.property(path, needed)) node.hasRange = false;
      }
      list.push_back(std::move(node));
    }
    return list;
  };

  const auto fanNodes = keyNodes(fanParent, "fan-", true);
  const auto temperatureNodes = keyNodes(temperatureParent, "temperature-", false);
  auto labelsOf = [&](const std::vector<int>& numbers, const std::string& kind) {
    std::vector<std::optional<std::string>> labels;
    // A missing label file stays an empty optional, distinct from an empty label, because
    // labelFits treats the two differently.
    for (int n : numbers) labels.push_back(readAttribute(attributes / (kind + std::to_string(n) + "_label")));
    return labels;
  };
  auto matchOf = [&](const std::string& kind, const std::vector<int>& numbers,
                     const std::vector<KeyNode>& nodes) {
    const auto labels = labelsOf(numbers, kind);
    return ordered ? orderedMatch(kind, numbers, labels, nodes)
                   : unorderedMatch(kind, numbers, labels, nodes);
  };
  auto unsettled = [&](const std::string& channel, const std::vector<int>& candidates,
                       const std::vector<KeyNode>& nodes) {
    std::string names;
    for (int j : candidates) names += (names.empty() ? "" : " or ") + nodes[j].name;
    return channel + " could be " + names + (ordered ? "" : " (the node order in firmware/fdt needs root)");
  };

  const auto fanNumbers = channels(attributes, "fan");
  const ChannelMatch fans = matchOf("fan", fanNumbers, fanNodes);
  // A fan that no node can carry shows that the pairing as a whole is wrong, so the device is
  // refused instead of being offered with doubtful keys.
  if (!fans.problem.empty())
    return {std::nullopt, where + fans.problem + "; the channels do not follow the device tree"};
  for (std::size_t i = 0; i < fanNumbers.size(); ++i) {
    const std::string channel = "fan" + std::to_string(fanNumbers[i]);
    // Every fan is pushed below, controllable or not, so this equals the loop index and a fan's
    // number does not depend on the fans before it being controllable.
    const std::string index = std::to_string(device.fans.size());
    HwmonFan fan{fanNumbers[i], readAttribute(attributes / (channel + "_label")).value_or(""), ""};
    // A fan is offered for control only when its node (every node it could be)
    // names a mode key and its range: no mode key is ever made up.
    std::set<std::string> suffixes;
    bool controllable = true;
    // An unsettled fan can still be controlled if all its candidates name a mode key and a range
    // and share one suffix. Candidates with F0Md and F1Md both give "Md"; candidates with F0Md and
    // F1md give two suffixes and rule it out.
    for (int j : fans.candidates[i]) {
      if (fanNodes[j].modeKey.empty() || !fanNodes[j].hasRange) controllable = false;
      suffixes.insert(modeSuffix(fanNodes[j].modeKey));
    }
    if (fans.node[i] < 0) device.notes.push_back(unsettled(channel, fans.candidates[i], fanNodes));
    if (controllable && suffixes.size() == 1) {
      // The number comes from the fan's own position and only the suffix from the node: fan 1 with
      // a node naming F0md gets F1md.
      fan.modeKey = "F" + index + *suffixes.begin();
    } else {
      device.notes.push_back("fan " + index + " (" + channel + ") cannot be controlled: " +
                             (fans.node[i] >= 0 ? "its device tree node " + fanNodes[fans.node[i]].name
                                                : std::string("a device tree node it could be")) +
                             " names no mode key (apple,fan-mode) or no range keys");
    }
    // A fan that cannot be controlled is kept with an empty mode key, which hwmonLimits turns into
    // a limit.
    device.fans.push_back(std::move(fan));
  }

  const auto temperatureNumbers = channels(attributes, "temp");
  const ChannelMatch temperatures = matchOf("temp", temperatureNumbers, temperatureNodes);
  if (!temperatures.problem.empty())
    return {std::nullopt, where + temperatures.problem + "; the channels do not follow the device tree"};
  for (std::size_t i = 0; i < temperatureNumbers.size(); ++i) {
    const std::string channel = "temp" + std::to_string(temperatureNumbers[i]);
    // Stricter than for fans: a temperature is known only by its key, so a guess could report one
    // sensor's reading under another's name.
    if (temperatures.node[i] < 0) {
      device.notes.push_back(unsettled(channel, temperatures.candidates[i], temperatureNodes) + ": left out");
      continue;
    }
    const std::string& key = temperatureNodes[temperatures.node[i]].key;
    // The first channel with a key is kept, so a lookup by key has one answer.
    const bool duplicate = std::any_of(device.temperatures.begin(), device.temperatures.end(),
                                       [&](const HwmonTemperature& t) { return t.key == key; });
    if (!duplicate) device.temperatures.push_back({temperatureNumbers[i], key});
  }
  return {std::move(device), {}};
}

// An empty identity accepts any device. The first match in hwmon number order decides, even when
// it is then refused: later devices are not tried. A result with neither device nor problem means
// nothing matched.
HwmonDiscovery discover(const fs::path& sysfsRoot, const std::string& identity) {
  for (const auto& directory : hwmonDirectories(sysfsRoot)) {
    // Drivers registered the older way keep name and attributes on the device.
    fs::path attributes = directory;
    auto name = readAttribute(directory / "name");
    if (!name) {
      attributes = directory / "device";
      name = readAttribute(attributes / "name");
    }
    // A directory with no readable name in either place compares unequal to both names and is
    // skipped.
    if (name != "macsmc_hwmon" && name != "applesmc") continue;
    if (!identity.empty() && identityOf(directory) != identity) continue;
    if (name == "macsmc_hwmon") return macsmcDevice(sysfsRoot, directory, attributes);
    return applesmcDevice(sysfsRoot, directory, attributes);
  }
  return {};
}

}  // namespace

const char* driverName(Driver driver) { return driver == Driver::macsmc ? "macsmc_hwmon" : "applesmc"; }

// Keeps at most the first 31 bytes, so a 40-byte label loses its last 9 and a shorter one is
// unchanged. Labels in the device tree must pass through here before they are compared with label
// files.
std::string driverLabel(const std::string& label) {
  return label.substr(0, std::min<std::size_t>(label.size(), 31));
}

HwmonDiscovery findHwmonDevice(const fs::path& sysfsRoot) { return discover(sysfsRoot, {}); }

// Looks for the same device path again, so a changed hwmon number does not matter. Returns nothing
// if the device is gone, is refused now or is bound to the other driver; the reason for a refusal
// is not passed on.
std::optional<HwmonDevice> findHwmonDeviceAgain(const HwmonDevice& previous) {
  auto found = discover(previous.sysfsRoot, previous.identity);
  if (!found.device || found.device->driver != previous.driver) return std::nullopt;
  return std::move(found.device);
}

// The first name that can be read wins. No result means neither file could be read, which callers
// must keep apart from a parameter that is off.
std::optional<FanControlParameter> readFanControlParameter(const fs::path& sysfsRoot) {
  const fs::path parameters = sysfsRoot / "module" / "macsmc_hwmon" / "parameters";
  for (const char* name : {"fan_control", "melt_my_mac"}) {
    const auto value = readAttribute(parameters / name);
    if (!value) continue;
    // The kernel prints a bool parameter as Y or N, so the first character decides; an empty value
    // counts as off.
    const bool on = !value->empty() && ((*value)[0] == 'Y' || (*value)[0] == 'y' || (*value)[0] == '1');
    return FanControlParameter{parameters / name, name, on};
  }
  return std::nullopt;
}

}  // namespace oxmere::platform::smc::hwmon
