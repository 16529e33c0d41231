// hwmon-standin: a FUSE file system standing in for the kernel's SMC hwmon
// drivers, backed by a simulated machine's state file, so that the helper's
// hwmon transport meets the drivers' own rules on the physics the rest of the
// suite trusts.
//
//   hwmon-standin --state FILE --layout macsmc|applesmc [--fan-control 0|1]
//                 [--swap-labels] [--log FILE] MOUNTPOINT
//
// The mount point becomes a sysfs root: class/hwmon/hwmon0 (macsmc_hwmon with
// its device tree under firmware/, or applesmc with its attributes on device/).
// Writing a channel name ("fan1", "temp2") to control/lost makes that channel's
// attributes fail from then on, as a channel whose SMC key stopped answering.
// --log appends every attribute write and its outcome ("PATH VALUE errno").
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>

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
#include <set>
#include <string>
#include <vector>

#include "platform/smc/hwmon/FlattenedDeviceTree.h"
#include "platform/smc/simulated/SimulatedMachine.h"

namespace {

using platform::smc::SimulatedMachine;
using platform::smc::hwmon::DeviceTreeNode;

struct Options {
  std::string state;
  std::string layout = "macsmc";
  bool fanControl = true;
  bool swapLabels = false;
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
    add("/class", directory());
    add("/class/hwmon", directory());
    add("/class/hwmon/hwmon0", directory());
    if (options_.layout == "applesmc") {
      applesmc();
    } else {
      macsmc();
    }
  }

  int getattr(const std::string& path, struct stat* st) {
    const auto it = entries_.find(path);
    if (it == entries_.end()) return -ENOENT;
    std::memset(st, 0, sizeof *st);
    const Entry& e = it->second;
    if (e.type == Entry::Type::directory) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
    } else if (e.type == Entry::Type::link) {
      st->st_mode = S_IFLNK | 0777;
      st->st_size = static_cast<off_t>(e.target.size());
    } else {
      st->st_mode = S_IFREG | e.mode;
      st->st_size = 4096;  // as sysfs: the size says nothing, reads tell
    }
    st->st_nlink = st->st_nlink ? st->st_nlink : 1;
    return 0;
  }

  int readdir(const std::string& path, void* buffer, fuse_fill_dir_t fill) {
    const auto it = entries_.find(path);
    if (it == entries_.end() || it->second.type != Entry::Type::directory) return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    const std::string prefix = path == "/" ? "/" : path + "/";
    // Listed newest first: a listing's order is not the device tree's.
    for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
      const std::string& name = e->first;
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      if (name.find('/', prefix.size()) != std::string::npos) continue;
      fill(buffer, name.c_str() + prefix.size(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
  }

  int readlink(const std::string& path, char* buffer, size_t size) {
    const auto it = entries_.find(path);
    if (it == entries_.end() || it->second.type != Entry::Type::link) return -EINVAL;
    std::snprintf(buffer, size, "%s", it->second.target.c_str());
    return 0;
  }

  int open(const std::string& path, int flags) {
    const auto it = entries_.find(path);
    if (it == entries_.end()) return -ENOENT;
    if (it->second.type != Entry::Type::file) return -EISDIR;
    // kernfs refuses to open a read-only attribute for writing, even for root.
    if ((flags & O_ACCMODE) != O_RDONLY && (!(it->second.mode & 0200) || !it->second.write)) {
      note(path, "(open)", EACCES);
      return -EACCES;
    }
    return 0;
  }

  int read(const std::string& path, char* buffer, size_t size, off_t offset) {
    const auto it = entries_.find(path);
    if (it == entries_.end() || !it->second.read) return -EIO;
    if (lost(it->second.channel)) return -ENXIO;
    std::string text;
    const int error = call([&] { return it->second.read(text); });
    if (error != 0) return -error;
    if (offset >= static_cast<off_t>(text.size())) return 0;
    const size_t count = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, text.data() + offset, count);
    return static_cast<int>(count);
  }

  int write(const std::string& path, const char* data, size_t size, off_t offset) {
    const auto it = entries_.find(path);
    if (it == entries_.end() || !it->second.write) return -EACCES;
    if (offset != 0) return -EINVAL;
    if (lost(it->second.channel)) return -ENXIO;
    const std::string text(data, size);
    const int error = call([&] { return it->second.write(text); });
    note(path, trim(text), error);
    return error != 0 ? -error : static_cast<int>(size);
  }

 private:
  static Entry directory() { return Entry{Entry::Type::directory, 0755, {}, {}, {}, {}}; }
  static Entry link(std::string target) {
    return Entry{Entry::Type::link, 0777, std::move(target), {}, {}, {}};
  }
  static Entry text(std::string content) {
    return Entry{Entry::Type::file,
                 0444,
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

  void note(const std::string& path, const std::string& value, int error) {
    if (!options_.log.empty())
      std::ofstream(options_.log, std::ios::app) << path << " " << value << " " << error << "\n";
  }

  void add(const std::string& path, Entry entry) { entries_[path] = std::move(entry); }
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
      if (!v) return EIO;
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

  // The temperatures the driver could parse (flt or ioft keys).
  std::vector<std::string> sensors() {
    std::vector<std::string> keys;
    for (const auto& k : machine_.keys()) {
      const bool temperature =
          k.role == "cpu-core" || k.role == "cpu" || k.role == "gpu" || k.role == "sensor";
      if (temperature && (k.type == "flt " || k.type == "ioft")) keys.push_back(k.name);
    }
    return keys;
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
    const std::string dir = "/class/hwmon/hwmon0";
    add(dir + "/name", text("macsmc_hwmon\n"));
    add(dir + "/device", directory());
    add(dir + "/device/of_node", link("../../../../firmware/devicetree/base/soc/smc@23e400000/hwmon"));
    const std::string node = "/soc/smc@23e400000/hwmon";
    std::vector<DeviceTreeNode> tree{
        {"/",
         {{"compatible", std::string("apple,j000\0", 11) + socOf(machine_.profile().brandString) + '\0'},
          {"model", "Apple Mac (" + machine_.profile().brandString + ")" + '\0'}}},
        {"/soc", {}},
        {"/soc/smc@23e400000", {}},
        {node, {}}};
    const auto fanList = fans();
    manual_.assign(fanList.size(), false);
    for (std::size_t i = 0; i < fanList.size(); ++i) {
      const Fan& fan = fanList[i];
      const std::string c = "fan" + std::to_string(i + 1);
      std::string label = "Fan " + std::to_string(i + 1);
      std::string fileLabel = options_.swapLabels ? "Fan " + std::to_string(fanList.size() - i) : label;
      tree.push_back({node + "/fan-" + fan.prefix + "Ac",
                      {{"apple,key-id", fan.prefix + "Ac" + '\0'},
                       {"apple,fan-minimum", fan.prefix + "Mn" + '\0'},
                       {"apple,fan-maximum", fan.prefix + "Mx" + '\0'},
                       {"apple,fan-target", fan.prefix + "Tg" + '\0'},
                       {"apple,fan-mode", fan.modeKey + '\0'},
                       {"label", label + '\0'}}});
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
        target.write = [this, fan, i](const std::string& t) { return writeTarget(fan, i, t); };
      add(dir + "/" + c + "_target", std::move(target));
      for (const char* suffix : {"_label", "_input", "_min", "_max", "_target"})
        entries_[dir + "/" + c + suffix].channel = c;
    }
    const auto keys = sensors();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string c = "temp" + std::to_string(i + 1);
      tree.push_back({node + "/temperature-" + keys[i],
                      {{"apple,key-id", keys[i] + '\0'}, {"label", keys[i] + " sensor" + '\0'}}});
      add(dir + "/" + c + "_label", text(keys[i] + " sensor\n"));
      add(dir + "/" + c + "_input", reading(keys[i], 1000));
      entries_[dir + "/" + c + "_input"].channel = c;
    }
    add("/firmware", directory());
    add("/firmware/fdt", text(platform::smc::hwmon::encodeFlattenedDeviceTree(tree)));
    for (const auto& n : tree) {
      const std::string base = "/firmware/devicetree/base" + (n.path == "/" ? "" : n.path);
      for (std::string p = base; p != "/firmware"; p = p.substr(0, p.rfind('/'))) {
        if (!entries_.contains(p)) add(p, directory());
      }
      for (const auto& [name, raw] : n.properties) add(base + "/" + name, text(raw));
    }
  }

  // The macsmc_hwmon rules: an in-range value switches the fan to manual once
  // (the driver's own flag, never read back) and sets the target; 0 switches
  // back when that flag is set; anything else is invalid.
  int writeTarget(const Fan& fan, std::size_t index, const std::string& written) {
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
    if (!minimum || !maximum) return EIO;
    if (*v < *minimum || *v > *maximum) return EINVAL;
    if (!manual_[index]) {
      if (const int error = smcWrite(fan.modeKey, {1}); error != 0) return error;
      manual_[index] = true;
    }
    return writeFloat(fan.prefix + "Tg", static_cast<float>(*v));
  }

  void applesmc() {
    const std::string dir = "/class/hwmon/hwmon0/device";
    add(dir, directory());
    add(dir + "/name", text("applesmc\n"));
    const auto fanList = fans();
    for (std::size_t i = 0; i < fanList.size(); ++i) {
      const Fan fan = fanList[i];
      const std::string c = "fan" + std::to_string(i + 1);
      add(dir + "/" + c + "_label", text("Fan " + std::to_string(i + 1) + "\n"));
      add(dir + "/" + c + "_input", reading(fan.prefix + "Ac"));
      add(dir + "/" + c + "_min", reading(fan.prefix + "Mn"));
      add(dir + "/" + c + "_max", reading(fan.prefix + "Mx"));
      Entry output{Entry::Type::file, 0644, {}, reading(fan.prefix + "Tg"), {}, {}};
      output.write = [this, fan](const std::string& t) {
        const auto v = integer(t);
        if (!v || *v < 0) return EINVAL;
        std::lock_guard lock(mutex_);
        return writeFloat(fan.prefix + "Tg", static_cast<float>(*v));
      };
      add(dir + "/" + c + "_output", std::move(output));
      Entry manual{Entry::Type::file, 0644, {}, {}, {}, {}};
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
      add(dir + "/" + c + "_manual", std::move(manual));
      for (const char* suffix : {"_label", "_input", "_min", "_max", "_output", "_manual"})
        entries_[dir + "/" + c + suffix].channel = c;
    }
    const auto keys = sensors();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string c = "temp" + std::to_string(i + 1);
      add(dir + "/" + c + "_label", text(keys[i] + "\n"));
      add(dir + "/" + c + "_input", reading(keys[i], 1000));
      entries_[dir + "/" + c + "_input"].channel = c;
    }
  }

  Options options_;
  SimulatedMachine machine_;
  std::map<std::string, Entry> entries_;  // fixed after start-up
  std::mutex mutex_;
  std::set<std::string> lost_;
  std::vector<bool> manual_;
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
    } else {
      options.mountPoint = arg;
    }
  }
  if (options.state.empty() || options.mountPoint.empty() ||
      (options.layout != "macsmc" && options.layout != "applesmc")) {
    std::cerr
        << "usage: hwmon-standin --state FILE --layout macsmc|applesmc [--fan-control 0|1] [--swap-labels] "
           "MOUNTPOINT\n";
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
  std::vector<std::string> args{"hwmon-standin",   "-f", "-s", "-o", "fsname=hwmon-standin",
                                options.mountPoint};
  std::vector<char*> fuseArgv;
  for (auto& a : args) fuseArgv.push_back(a.data());
  return fuse_main(static_cast<int>(fuseArgv.size()), fuseArgv.data(), &ops, nullptr);
}
