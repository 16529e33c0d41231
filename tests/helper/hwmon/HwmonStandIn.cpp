// hwmon-standin: a FUSE file system standing in for the kernel's SMC hwmon
// drivers, backed by a simulated machine's state file, so that the helper's
// hwmon transport meets the drivers' own rules on the physics the rest of the
// suite trusts.
//
//   hwmon-standin --state FILE --layout macsmc|asahi|applesmc|applesmc-t2
//                 [--fan-control 0|1] [--swap-labels] [--long-labels]
//                 [--device-tree stock|simulated] [--overlay FILE] [--absent-key KEY]...
//                 [--no-mode-key] [--no-fs-key] [--log FILE] MOUNTPOINT
//
// The mount point becomes a sysfs root laid out as the kernel lays it out:
// class/hwmon/hwmonN links to the device's hwmon directory under devices/.
//   macsmc       mainline macsmc_hwmon: the device's own device tree node,
//                fan-*/temperature-* children, no _label file for a node without label
//   asahi        the Asahi tree's stack: no of_node on the device, the SMC node's
//                hwmon child with apple,fan-keys/apple,temp-keys groups, labels
//                falling back to the key, every SMC read error EINVAL
//   applesmc     mainline applesmc: attributes on the platform device, manual flags
//                as bits of the FS! key, outputs below 0x4000, 0.25 degree steps
//   applesmc-t2  the out-of-tree T2 flavour: a mode key per fan
// firmware/fdt is readable by root only, as in the kernel. The default device
// tree is the stock one of the machine's kind (laptop or desktop), which names
// no CPU or GPU keys; --device-tree simulated lists the simulated machine's own
// sensors, --overlay adds the temperature nodes of an overlay source. A node
// whose key the simulated SMC lacks (or --absent-key names) gets no channel.
//
// Control files (root only): control/lost takes a channel name ("fan1",
// "temp2") whose attributes fail from then on; control/unbind removes the
// hwmon device, control/bind brings it back under the next hwmonN (the driver's
// own manual flags forgotten, as after a module reload).
// module/macsmc_hwmon/parameters/fan_control (melt_my_mac for asahi) is the
// unsafe parameter, changeable at run time: switched off, every target write
// fails with EOPNOTSUPP. --log appends every attribute write and its outcome
// ("PATH VALUE errno").
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/smc/hwmon/FlattenedDeviceTree.h"
#include "platform/smc/simulated/SimulatedMachine.h"

using namespace oxmere;

namespace {

using platform::smc::SimulatedMachine;
using platform::smc::hwmon::DeviceTreeNode;

struct Options {
  std::string state;
  std::string layout = "macsmc";
  bool fanControl = true;
  bool swapLabels = false;
  bool longLabels = false;
  bool noModeKey = false;
  bool noFsKey = false;
  std::string deviceTree = "stock";
  std::string overlay;
  std::set<std::string> absentKeys;
  std::string log;
  std::string mountPoint;
};

// An attribute's read gives text or an errno; its write takes the written text.
struct Entry {
  enum class Type { directory, file, link } type = Type::file;
  mode_t mode = 0444;
  std::string target;                            // links
  std::function<int(std::string&)> read;         // 0 or an errno
  std::function<int(const std::string&)> write;  // 0 or an errno
  std::string channel;                           // "fan1", "temp2": fails once lost
};

class StandIn {
 public:
  explicit StandIn(Options options)
      : options_(std::move(options)), machine_(std::filesystem::path(options_.state)) {
    add("/", directory());
    add("/control", directory());
    add("/control/lost", writer([this](const std::string& text) {
          std::lock_guard lock(mutex_);
          lost_.insert(trim(text));
          return 0;
        }));
    add("/control/unbind", writer([this](const std::string&) {
          std::lock_guard lock(mutex_);
          bound_ = false;
          return 0;
        }));
    add("/control/bind", writer([this](const std::string&) {
          std::lock_guard lock(mutex_);
          if (!bound_) {
            bound_ = true;
            ++number_;
            manual_.assign(manual_.size(), false);  // a new driver instance knows nothing
          }
          return 0;
        }));
    add("/class", directory());
    add("/class/hwmon", directory());
    const bool asahi = options_.layout == "asahi";
    add("/module", directory());
    add("/module/macsmc_hwmon", directory());
    add("/module/macsmc_hwmon/parameters", directory());
    Entry parameter{Entry::Type::file, 0644, {}, {}, {}, {}};
    parameter.read = [this](std::string& out) {
      out = fanControl_ ? "Y\n" : "N\n";
      return 0;
    };
    parameter.write = [this](const std::string& text) {
      const std::string t = trim(text);
      if (t != "0" && t != "1" && t != "Y" && t != "N" && t != "y" && t != "n") return EINVAL;
      fanControl_ = t == "1" || t == "Y" || t == "y";
      return 0;
    };
    add(std::string("/module/macsmc_hwmon/parameters/") + (asahi ? "melt_my_mac" : "fan_control"),
        std::move(parameter));
    fanControl_ = options_.fanControl;
    if (options_.layout == "applesmc" || options_.layout == "applesmc-t2") {
      applesmc();
    } else {
      macsmc();
    }
  }

  int getattr(const std::string& asked, struct stat* st) {
    const auto path = resolve(asked);
    const auto it = path ? entries_.find(*path) : entries_.end();
    if (it == entries_.end()) return -ENOENT;
    std::memset(st, 0, sizeof *st);
    const Entry& e = it->second;
    if (e.type == Entry::Type::directory) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
    } else if (e.type == Entry::Type::link) {
      st->st_mode = S_IFLNK | 0777;
      st->st_size = static_cast<off_t>(linkTarget(e).size());
    } else {
      st->st_mode = S_IFREG | e.mode;
      st->st_size = 4096;  // as sysfs: the size says nothing, reads tell
    }
    st->st_nlink = st->st_nlink ? st->st_nlink : 1;
    return 0;
  }

  int readdir(const std::string& asked, void* buffer, fuse_fill_dir_t fill) {
    const auto path = resolve(asked);
    const auto it = path ? entries_.find(*path) : entries_.end();
    if (it == entries_.end() || it->second.type != Entry::Type::directory) return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    const std::string prefix = *path == "/" ? "/" : *path + "/";
    // Listed newest first: a listing's order is not the device tree's.
    for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
      const std::string& name = e->first;
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      if (name.find('/', prefix.size()) != std::string::npos) continue;
      std::string shown = name.substr(prefix.size());
      if (shown == "hwmon0") {
        const auto number = boundNumber();
        if (!number) continue;
        shown = "hwmon" + std::to_string(*number);
      }
      fill(buffer, shown.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
  }

  int readlink(const std::string& asked, char* buffer, size_t size) {
    const auto path = resolve(asked);
    const auto it = path ? entries_.find(*path) : entries_.end();
    if (it == entries_.end() || it->second.type != Entry::Type::link) return -EINVAL;
    std::snprintf(buffer, size, "%s", linkTarget(it->second).c_str());
    return 0;
  }

  int open(const std::string& asked, int flags) {
    const auto path = resolve(asked);
    const auto it = path ? entries_.find(*path) : entries_.end();
    if (it == entries_.end()) return -ENOENT;
    if (it->second.type != Entry::Type::file) return -EISDIR;
    const bool root = fuse_get_context()->uid == 0;
    // The files belong to root: others read only what is readable by all.
    if (!root && !(it->second.mode & 0004)) return -EACCES;
    // kernfs refuses to open a read-only attribute for writing, even for root.
    if ((flags & O_ACCMODE) != O_RDONLY && (!(it->second.mode & 0200) || !it->second.write || !root)) {
      note(asked, "(open)", EACCES);
      return -EACCES;
    }
    return 0;
  }

  int read(const std::string& asked, char* buffer, size_t size, off_t offset) {
    const auto path = resolve(asked);
    const auto it = path ? entries_.find(*path) : entries_.end();
    if (it == entries_.end()) return -ENODEV;  // the device went away under an open file
    if (!it->second.read) return -EIO;
    if (lost(it->second.channel)) return -readError(ENXIO);
    std::string text;
    const int error = call([&] { return it->second.read(text); });
    if (error != 0) return -error;
    if (offset >= static_cast<off_t>(text.size())) return 0;
    const size_t count = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, text.data() + offset, count);
    return static_cast<int>(count);
  }

  int write(const std::string& asked, const char* data, size_t size, off_t offset) {
    const auto path = resolve(asked);
    const auto it = path ? entries_.find(*path) : entries_.end();
    if (it == entries_.end()) return -ENODEV;
    if (!it->second.write) return -EACCES;
    if (offset != 0) return -EINVAL;
    const std::string text(data, size);
    int error = lost(it->second.channel) ? readError(ENXIO) : call([&] { return it->second.write(text); });
    note(asked, trim(text), error);
    return error != 0 ? -error : static_cast<int>(size);
  }

 private:
  static Entry directory() { return Entry{Entry::Type::directory, 0755, {}, {}, {}, {}}; }
  static Entry link(std::string target) {
    return Entry{Entry::Type::link, 0777, std::move(target), {}, {}, {}};
  }
  static Entry text(std::string content, mode_t mode = 0444) {
    return Entry{Entry::Type::file,
                 mode,
                 {},
                 [content](std::string& out) {
                   out = content;
                   return 0;
                 },
                 {},
                 {}};
  }
  static Entry writer(std::function<int(const std::string&)> write) {
    return Entry{Entry::Type::file, 0200, {}, {}, std::move(write), {}};
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  // The written text as an integer, as the drivers parse it: a float or junk is invalid.
  static std::optional<long> integer(const std::string& text) {
    const std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
  }

  // The Asahi tree turns every SMC read error into EINVAL.
  int readError(int error) const { return options_.layout == "asahi" ? EINVAL : error; }

  std::optional<long> boundNumber() {
    std::lock_guard lock(mutex_);
    if (!bound_) return std::nullopt;
    return number_;
  }

  // Entries are stored under hwmon0; the device answers under its present number.
  std::optional<std::string> resolve(const std::string& path) {
    static const std::regex numbered("hwmon([0-9]+)");
    std::string out;
    std::stringstream parts(path);
    std::string part;
    std::optional<long> number;
    bool looked = false;
    while (std::getline(parts, part, '/')) {
      if (part.empty()) continue;
      std::smatch match;
      if (std::regex_match(part, match, numbered)) {
        if (!looked) number = boundNumber();
        looked = true;
        if (!number || std::stol(match[1].str()) != *number) return std::nullopt;
        part = "hwmon0";
      }
      out += "/" + part;
    }
    return out.empty() ? "/" : out;
  }

  std::string linkTarget(const Entry& entry) {
    std::string target = entry.target;
    const auto at = target.find("hwmon0");
    if (at != std::string::npos) target.replace(at, 6, "hwmon" + std::to_string(boundNumber().value_or(0)));
    return target;
  }

  void note(const std::string& path, const std::string& value, int error) {
    if (!options_.log.empty())
      std::ofstream(options_.log, std::ios::app) << path << " " << value << " " << error << "\n";
  }

  void add(const std::string& path, Entry entry) {
    for (std::string p = path.substr(0, path.rfind('/')); !p.empty() && !entries_.contains(p);
         p = p.substr(0, p.rfind('/')))
      entries_[p] = directory();
    entries_[path] = std::move(entry);
  }
  void add(const std::string& path, std::function<int(std::string&)> read) {
    add(path, Entry{Entry::Type::file, 0444, {}, std::move(read), {}, {}});
  }

  bool lost(const std::string& channel) {
    std::lock_guard lock(mutex_);
    return !channel.empty() && lost_.contains(channel);
  }

  // Runs an access on the machine; an absent or unreadable machine is an I/O error.
  static int call(const std::function<int()>& access) {
    try {
      return access();
    } catch (const std::exception&) {
      return EIO;
    }
  }

  std::optional<double> value(const std::string& key) {
    if (options_.absentKeys.contains(key)) return std::nullopt;
    for (const auto& k : machine_.keys())
      if (k.name == key) return k.value;
    return std::nullopt;
  }

  int smcWrite(const std::string& key, const std::vector<std::uint8_t>& bytes) {
    SimulatedMachine::Record request{};
    std::uint32_t code = 0;
    for (unsigned char c : key) code = (code << 8) | c;
    std::memcpy(request.data(), &code, 4);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(request.data() + 28, &size, 4);
    request[42] = 6;
    std::memcpy(request.data() + 48, bytes.data(), bytes.size());
    const auto reply = machine_.execute(request);
    return reply.kernelReturn == 0 && reply.record[40] == 0 ? 0 : EIO;
  }
  int writeFloat(const std::string& key, float v) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &v, 4);
    return smcWrite(key, {bytes, bytes + 4});
  }

  // An SMC value as an attribute: whole numbers, fractions cut off as the drivers do.
  std::function<int(std::string&)> reading(const std::string& key, double scale = 1) {
    return [this, key, scale](std::string& out) {
      const auto v = value(key);
      if (!v) return readError(EIO);
      out = std::to_string(static_cast<long>(std::trunc(*v * scale))) + "\n";
      return 0;
    };
  }

  struct Fan {
    std::string prefix, modeKey;
  };

  std::vector<Fan> fans() {
    std::vector<Fan> list;
    const auto status = machine_.status();
    for (std::size_t i = 0; i < status.fans.size(); ++i) {
      Fan fan{"F" + std::to_string(i), ""};
      for (const auto& k : machine_.keys())
        if (k.name == fan.prefix + "md" || k.name == fan.prefix + "Md") fan.modeKey = k.name;
      list.push_back(fan);
    }
    return list;
  }

  // A temperature key the driver can make a channel of: present, of a type it reads.
  bool readable(const std::string& key) {
    if (options_.absentKeys.contains(key)) return false;
    for (const auto& k : machine_.keys())
      if (k.name == key) return k.type == "flt " || k.type == "ioft" || k.type == "sp78";
    return false;
  }

  // The simulated machine's own temperature sensors.
  std::vector<std::string> sensors() {
    std::vector<std::string> keys;
    for (const auto& k : machine_.keys()) {
      const bool temperature =
          k.role == "cpu-core" || k.role == "cpu" || k.role == "gpu" || k.role == "sensor";
      if (temperature && readable(k.name)) keys.push_back(k.name);
    }
    return keys;
  }

  // The temperature nodes of the device tree: the stock ones of the machine's
  // kind (no CPU or GPU keys), or the simulated machine's, then an overlay's.
  std::vector<std::pair<std::string, std::optional<std::string>>> temperatureNodes() {
    std::vector<std::pair<std::string, std::optional<std::string>>> nodes;
    if (options_.deviceTree == "simulated") {
      for (const auto& key : sensors()) nodes.emplace_back(key, key + " sensor");
    } else {
      const bool desktop = machine_.profile().description.find("desktop") != std::string::npos;
      nodes.emplace_back("TH0x", "NAND Flash Temperature");
      if (!desktop) {
        nodes.emplace_back("TB0T", "Battery Hotspot");
        nodes.emplace_back("TCHP", "Charge Regulator Temp");
      }
      nodes.emplace_back("TW0P", "WiFi/BT Module Temp");
    }
    if (!options_.overlay.empty()) {
      std::ifstream in(options_.overlay);
      const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      static const std::regex node(
          R"re(apple,key-id\s*=\s*"([^"]{4})"\s*;(\s*label\s*=\s*"([^"]*)"\s*;)?)re");
      for (std::sregex_iterator it(source.begin(), source.end(), node), last; it != last; ++it)
        nodes.emplace_back((*it)[1].str(),
                           (*it)[3].matched ? std::optional<std::string>((*it)[3].str()) : std::nullopt);
    }
    return nodes;
  }

  // The SoC compatible of the simulated machine's chip, so that the helper picks
  // the same chip family from the device tree.
  static std::string socOf(const std::string& brand) {
    static const std::map<std::string, std::string> socs{
        {"Apple M1", "apple,t8103"},     {"Apple M1 Pro", "apple,t6000"}, {"Apple M1 Max", "apple,t6001"},
        {"Apple M2", "apple,t8112"},     {"Apple M2 Pro", "apple,t6020"}, {"Apple M3", "apple,t8122"},
        {"Apple M3 Pro", "apple,t6030"}, {"Apple M3 Max", "apple,t6031"}, {"Apple M4", "apple,t8132"},
        {"Apple M4 Pro", "apple,t6040"}, {"Apple M4 Max", "apple,t6041"}};
    const auto found = socs.find(brand);
    return found == socs.end() ? "apple,t0000" : found->second;
  }

  void macsmc() {
    const bool asahi = options_.layout == "asahi";
    const std::string smcDevice = "/devices/platform/soc/23e400000.smc";
    const std::string device = smcDevice + "/macsmc_hwmon";
    const std::string dir = device + "/hwmon/hwmon0";
    add("/class/hwmon/hwmon0", link("../../devices/platform/soc/23e400000.smc/macsmc_hwmon/hwmon/hwmon0"));
    add(dir + "/device", link("../../../macsmc_hwmon"));
    add(dir + "/name", text("macsmc_hwmon\n"));
    add(smcDevice + "/of_node", link("../../../../firmware/devicetree/base/soc/smc@23e400000"));
    // Mainline gives the hwmon cell a node of its own; the older Asahi stack none.
    if (!asahi)
      add(device + "/of_node", link("../../../../../firmware/devicetree/base/soc/smc@23e400000/hwmon"));
    const std::string node = "/soc/smc@23e400000/hwmon";
    const std::string fanGroup = asahi ? node + "/apple,fan-keys" : node;
    const std::string temperatureGroup = asahi ? node + "/apple,temp-keys" : node;
    std::vector<DeviceTreeNode> tree{
        {"/",
         {{"compatible", std::string("apple,j000\0", 11) + socOf(machine_.profile().brandString) + '\0'},
          {"model", "Apple Mac (" + machine_.profile().brandString + ")" + '\0'}}},
        {"/soc", {}},
        {"/soc/smc@23e400000", {}},
        {node, {}}};
    if (asahi) tree.push_back({fanGroup, {}});
    const auto fanList = fans();
    manual_.assign(fanList.size(), false);
    for (std::size_t i = 0; i < fanList.size(); ++i) {
      const Fan& fan = fanList[i];
      const std::string c = "fan" + std::to_string(i + 1);
      const std::string label = options_.longLabels
                                    ? "Fan " + std::to_string(i + 1) + ", the one by the display hinge"
                                    : "Fan " + std::to_string(i + 1);
      const std::string stored = label.substr(0, 31);  // char label[32]
      const std::string fileLabel =
          options_.swapLabels ? ("Fan " + std::to_string(fanList.size() - i)).substr(0, 31) : stored;
      const bool noMode = options_.noModeKey && i + 1 == fanList.size();
      DeviceTreeNode fanNode{fanGroup + (asahi ? "/fan-" : "/fan-") + fan.prefix + "Ac",
                             {{"apple,key-id", fan.prefix + "Ac" + '\0'},
                              {"apple,fan-minimum", fan.prefix + "Mn" + '\0'},
                              {"apple,fan-maximum", fan.prefix + "Mx" + '\0'},
                              {"apple,fan-target", fan.prefix + "Tg" + '\0'},
                              {"label", label + '\0'}}};
      if (!noMode) fanNode.properties["apple,fan-mode"] = fan.modeKey + '\0';
      tree.push_back(fanNode);
      add(dir + "/" + c + "_label", text(fileLabel + "\n"));
      add(dir + "/" + c + "_input", reading(fan.prefix + "Ac"));
      add(dir + "/" + c + "_min", reading(fan.prefix + "Mn"));
      add(dir + "/" + c + "_max", reading(fan.prefix + "Mx"));
      Entry target{Entry::Type::file,
                   static_cast<mode_t>(options_.fanControl ? 0644 : 0444),
                   {},
                   reading(fan.prefix + "Tg"),
                   {},
                   {}};
      if (options_.fanControl)
        target.write = [this, fan, i, noMode](const std::string& t) {
          return writeTarget(fan, i, t, noMode);
        };
      add(dir + "/" + c + "_target", std::move(target));
      for (const char* suffix : {"_label", "_input", "_min", "_max", "_target"})
        entries_[dir + "/" + c + suffix].channel = c;
    }
    if (asahi) tree.push_back({temperatureGroup, {}});
    int channel = 0;
    for (const auto& [key, label] : temperatureNodes()) {
      DeviceTreeNode temperatureNode{temperatureGroup + (asahi ? "/temp-" : "/temperature-") + key,
                                     {{"apple,key-id", key + '\0'}}};
      if (label) temperatureNode.properties["label"] = *label + '\0';
      tree.push_back(temperatureNode);
      if (!readable(key)) continue;  // the driver skips a node whose key the SMC lacks
      const std::string c = "temp" + std::to_string(++channel);
      if (label || asahi) add(dir + "/" + c + "_label", text(label.value_or(key).substr(0, 31) + "\n"));
      add(dir + "/" + c + "_input", reading(key, 1000));
      entries_[dir + "/" + c + "_input"].channel = c;
    }
    add("/firmware/fdt", text(platform::smc::hwmon::encodeFlattenedDeviceTree(tree), 0400));
    for (const auto& n : tree) {
      const std::string base = "/firmware/devicetree/base" + (n.path == "/" ? "" : n.path);
      if (!entries_.contains(base)) add(base, directory());
      for (const auto& [name, raw] : n.properties) add(base + "/" + name, text(raw));
    }
  }

  // The macsmc_hwmon rules: the parameter and the fan's mode key are checked
  // first; an in-range value switches the fan to manual once (the driver's own
  // flag, never read back) and sets the target; 0 switches back when that flag
  // is set; anything else is invalid.
  int writeTarget(const Fan& fan, std::size_t index, const std::string& written, bool noMode) {
    if (!fanControl_ || noMode) return EOPNOTSUPP;
    const auto v = integer(written);
    if (!v) return EINVAL;
    std::lock_guard lock(mutex_);
    if (*v == 0) {
      if (manual_[index]) {
        if (const int error = smcWrite(fan.modeKey, {0}); error != 0) return error;
        manual_[index] = false;
      }
      return 0;
    }
    const auto minimum = value(fan.prefix + "Mn"), maximum = value(fan.prefix + "Mx");
    if (!minimum || !maximum) return readError(EIO);
    if (*v < *minimum || *v > *maximum) return EINVAL;
    if (!manual_[index]) {
      if (const int error = smcWrite(fan.modeKey, {1}); error != 0) return error;
      manual_[index] = true;
    }
    return writeFloat(fan.prefix + "Tg", static_cast<float>(*v));
  }

  // FS!: bit i is fan i's manual flag, as the SMC reports it.
  int readFsKey(unsigned& mask) {
    if (options_.noFsKey) return EINVAL;
    mask = 0;
    const auto list = fans();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto mode = value(list[i].modeKey);
      if (!mode) return EIO;
      if (*mode == 1 || *mode == 2) mask |= 1u << i;
    }
    return 0;
  }
  int writeFsKey(unsigned mask) {
    const auto list = fans();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (const int error = smcWrite(list[i].modeKey, {static_cast<std::uint8_t>((mask >> i) & 1)});
          error != 0)
        return error;
    return 0;
  }

  void applesmc() {
    const bool t2 = options_.layout == "applesmc-t2";
    const std::string device = "/devices/platform/applesmc.768";
    add("/class/hwmon/hwmon0", link("../../devices/platform/applesmc.768/hwmon/hwmon0"));
    add(device + "/hwmon/hwmon0/device", link("../../../applesmc.768"));
    const std::string dir = device;
    add(dir + "/name", text("applesmc\n"));
    // Without FS! (or with 4-byte fan keys) every fan attribute is EINVAL.
    auto fanReading = [this](const std::string& key) -> std::function<int(std::string&)> {
      auto read = reading(key);
      return [this, read](std::string& out) { return options_.noFsKey ? EINVAL : read(out); };
    };
    const auto fanList = fans();
    for (std::size_t i = 0; i < fanList.size(); ++i) {
      const Fan fan = fanList[i];
      const std::string c = "fan" + std::to_string(i + 1);
      add(dir + "/" + c + "_label", text("Fan " + std::to_string(i + 1) + "\n"));
      add(dir + "/" + c + "_input", fanReading(fan.prefix + "Ac"));
      add(dir + "/" + c + "_min", fanReading(fan.prefix + "Mn"));
      add(dir + "/" + c + "_max", fanReading(fan.prefix + "Mx"));
      Entry output{Entry::Type::file, 0644, {}, fanReading(fan.prefix + "Tg"), {}, {}};
      output.write = [this, fan](const std::string& t) {
        if (options_.noFsKey) return EINVAL;
        const auto v = integer(t);
        // kstrtoul, then a 14-bit speed; no range check.
        if (!v || *v < 0 || *v >= 0x4000) return EINVAL;
        std::lock_guard lock(mutex_);
        return writeFloat(fan.prefix + "Tg", static_cast<float>(*v));
      };
      add(dir + "/" + c + "_output", std::move(output));
      Entry manual{Entry::Type::file, 0644, {}, {}, {}, {}};
      if (t2) {
        manual.read = [this, fan](std::string& out) {
          const auto mode = value(fan.modeKey);
          if (!mode) return EIO;
          out = (*mode == 1 || *mode == 2) ? "1\n" : "0\n";
          return 0;
        };
        manual.write = [this, fan](const std::string& t) {
          const auto v = integer(t);
          if (!v) return EINVAL;
          std::lock_guard lock(mutex_);
          return smcWrite(fan.modeKey, {static_cast<std::uint8_t>(*v != 0)});
        };
      } else {
        manual.read = [this, i](std::string& out) {
          unsigned mask = 0;
          std::lock_guard lock(mutex_);
          if (const int error = readFsKey(mask); error != 0) return error;
          out = ((mask >> i) & 1) ? "1\n" : "0\n";
          return 0;
        };
        // Read FS!, change one bit, write it back: two separate SMC calls.
        manual.write = [this, i](const std::string& t) {
          const auto v = integer(t);
          if (!v) return EINVAL;
          unsigned mask = 0;
          {
            std::lock_guard lock(mutex_);
            if (const int error = readFsKey(mask); error != 0) return error;
          }
          mask = *v ? (mask | (1u << i)) : (mask & ~(1u << i));
          std::lock_guard lock(mutex_);
          return writeFsKey(mask);
        };
      }
      add(dir + "/" + c + "_manual", std::move(manual));
      for (const char* suffix : {"_label", "_input", "_min", "_max", "_output", "_manual"})
        entries_[dir + "/" + c + suffix].channel = c;
    }
    const auto keys = sensors();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string c = "temp" + std::to_string(i + 1);
      add(dir + "/" + c + "_label", text(keys[i] + "\n"));
      // sp78 as the driver reads it: 250 * (value >> 6) m°C, quarter degrees.
      add(dir + "/" + c + "_input", [this, key = keys[i]](std::string& out) {
        const auto v = value(key);
        if (!v) return EIO;
        out = std::to_string(static_cast<long>(std::floor(*v * 4)) * 250) + "\n";
        return 0;
      });
      entries_[dir + "/" + c + "_input"].channel = c;
    }
  }

  Options options_;
  SimulatedMachine machine_;
  std::map<std::string, Entry> entries_;  // fixed after start-up
  std::mutex mutex_;
  std::set<std::string> lost_;
  std::vector<bool> manual_;
  std::atomic<bool> fanControl_{true};
  bool bound_ = true;  // guarded by mutex_
  long number_ = 0;
};

StandIn* standIn = nullptr;

fuse_operations operations() {
  fuse_operations ops{};
  ops.getattr = [](const char* path, struct stat* st, fuse_file_info*) { return standIn->getattr(path, st); };
  ops.readdir = [](const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) { return standIn->readdir(path, buffer, fill); };
  ops.readlink = [](const char* path, char* buffer, size_t size) {
    return standIn->readlink(path, buffer, size);
  };
  ops.open = [](const char* path, fuse_file_info* fi) {
    fi->direct_io = 1;  // every read asks again, as sysfs does
    return standIn->open(path, fi->flags);
  };
  ops.read = [](const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
    return standIn->read(path, buffer, size, offset);
  };
  ops.write = [](const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
    return standIn->write(path, data, size, offset);
  };
  ops.truncate = [](const char*, off_t, fuse_file_info*) { return 0; };  // shells open with O_TRUNC
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--state") {
      options.state = next();
    } else if (arg == "--layout") {
      options.layout = next();
    } else if (arg == "--fan-control") {
      options.fanControl = next() != "0";
    } else if (arg == "--log") {
      options.log = next();
    } else if (arg == "--swap-labels") {
      options.swapLabels = true;
    } else if (arg == "--long-labels") {
      options.longLabels = true;
    } else if (arg == "--no-mode-key") {
      options.noModeKey = true;
    } else if (arg == "--no-fs-key") {
      options.noFsKey = true;
    } else if (arg == "--device-tree") {
      options.deviceTree = next();
    } else if (arg == "--overlay") {
      options.overlay = next();
    } else if (arg == "--absent-key") {
      options.absentKeys.insert(next());
    } else {
      options.mountPoint = arg;
    }
  }
  const std::set<std::string> layouts{"macsmc", "asahi", "applesmc", "applesmc-t2"};
  if (options.state.empty() || options.mountPoint.empty() || !layouts.contains(options.layout) ||
      (options.deviceTree != "stock" && options.deviceTree != "simulated")) {
    std::cerr << "usage: hwmon-standin --state FILE --layout macsmc|asahi|applesmc|applesmc-t2 "
                 "[--fan-control 0|1]\n"
                 "         [--swap-labels] [--long-labels] [--device-tree stock|simulated] [--overlay FILE]\n"
                 "         [--absent-key KEY]... [--no-mode-key] [--no-fs-key] [--log FILE] MOUNTPOINT\n";
    return 2;
  }
  try {
    static StandIn instance(options);
    standIn = &instance;
  } catch (const std::exception& error) {
    std::cerr << "hwmon-standin: " << error.what() << "\n";
    return 1;
  }
  const auto ops = operations();
  // Nothing cached: a rebind must show at once, as sysfs shows it. Others may look in.
  std::vector<std::string> args{
      "hwmon-standin",
      "-f",
      "-s",
      "-o",
      "fsname=hwmon-standin,allow_other,entry_timeout=0,attr_timeout=0,negative_timeout=0",
      options.mountPoint};
  std::vector<char*> fuseArgv;
  for (auto& a : args) fuseArgv.push_back(a.data());
  return fuse_main(static_cast<int>(fuseArgv.size()), fuseArgv.data(), &ops, nullptr);
}
