/*
 * Turns a request, taken from environment variables or filled in by the caller, into a description
 * of the SMC backend to use, and installs that description for the whole process. selectTransport
 * picks the hwmon or the simulated builder; a builder that finds nothing usable returns a "none"
 * selection whose device text carries the reason, so failure is told through the result and not
 * through an error code. The sysctl reader is set by a function the selection carries, which
 * install calls just before it sets the transport.
 */
#include "platform/smc/TransportSelection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/smc/hwmon/HwmonDevice.h"
#include "platform/smc/hwmon/HwmonTransport.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedProfile.h"
#include "platform/smc/simulated/SimulatedTransport.h"
#include "platform/sysctl/DeviceTreeFacts.h"

namespace oxmere::platform::smc {
namespace {

// An empty variable counts as unset, so "OXMERE_SMC_TRANSPORT=" gives the default transport
// instead of an unknown one.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The reason becomes the device text, so summary() prints it in the brackets after "none". The
// transport stays null, and the facts function puts an empty sysctl reader in place of an earlier
// one.
TransportSelection none(std::string why) {
  TransportSelection selection;
  selection.kind = "none";
  selection.device = std::move(why);
  selection.installMachineFacts = [] { sysctl::setReader({}); };
  selection.thermalState = [] { return process::ThermalState::nominal; };
  return selection;
}

// Tests the owner's write bit, not the caller's own rights, so the answer is the same for root and
// for an unprivileged process. A path that stat fails on counts as not writable.
bool ownerWritable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) != 0;
}

std::vector<std::string> hwmonLimits(const hwmon::HwmonDevice& device,
                                     const std::filesystem::path& sysfsRoot) {
  std::vector<std::string> limits{"no force-test key: fans are taken over directly, never forced"};
  if (device.driver == hwmon::Driver::macsmc) {
    limits.push_back("no mode read-back: the mode reported is the one this process last wrote");
    // One writable fan target is enough; the "not permitted" limit needs every target to be
    // read-only.
    const bool writable =
        std::any_of(device.fans.begin(), device.fans.end(), [&](const hwmon::HwmonFan& fan) {
          return ownerWritable(device.attributes / ("fan" + std::to_string(fan.channel) + "_target"));
        });
    const auto parameter = hwmon::readFanControlParameter(sysfsRoot);
    // At most one of these two limits is reported. The second covers targets that are still
    // writable files while the parameter now reads as off; a device without fans gets neither.
    if (!device.fans.empty() && !writable) {
      limits.push_back(
          "writes not permitted: fan targets are read-only (the driver's fan_control parameter, melt_my_mac "
          "in some kernel trees, was not set when the driver loaded; setting it later does not help: boot "
          "with "
          "macsmc_hwmon.fan_control=1)");
    } else if (!device.fans.empty() && parameter && !parameter->enabled) {
      limits.push_back("writes refused: the driver's " + parameter->name +
                       " parameter was switched off after it loaded, so the driver refuses every fan write "
                       "(EOPNOTSUPP), the hand-back to automatic included; as root: echo 1 > " +
                       parameter->path.string());
    }
  }
  // The number shown is the position in device.fans, counted from 0, not the channel number in the
  // file names.
  for (std::size_t i = 0; i < device.fans.size(); ++i)
    if (device.fans[i].modeKey.empty())
      limits.push_back("fan " + std::to_string(i) + " has no mode key: no session can take the fans over");
  const bool chipSensors =
      std::any_of(device.temperatures.begin(), device.temperatures.end(), [&](const auto& t) {
        const auto prefix = t.key.substr(0, 2);
        // Apple Silicon's families, then Intel's (TC0P, TC1C, TCXC... and TG0P...).
        const bool intelCPU =
            prefix == "TC" && t.key.size() == 4 && ((t.key[2] >= '0' && t.key[2] <= '9') || t.key[2] == 'X');
        return prefix == "Tp" || prefix == "Te" || prefix == "Tf" || prefix == "Tg" || intelCPU ||
               prefix == "TG";
      });
  if (!chipSensors)
    limits.push_back(
        "no CPU or GPU temperature keys: curve sessions cannot run (fan-control-helper --device-tree-overlay "
        "prints a device tree overlay that adds them)");
  return limits;
}

TransportSelection hwmonSelection(const TransportRequest& request) {
  auto discovery = hwmon::findHwmonDevice(request.sysfsRoot);
  if (!discovery.device) {
    // An empty problem means no supported driver was found; a filled one means a device was found
    // but refused.
    return none(discovery.problem.empty()
                    ? "no SMC: neither macsmc_hwmon nor applesmc under " + request.sysfsRoot.string()
                    : "no SMC: refused " + discovery.problem);
  }
  TransportSelection selection;
  selection.kind = "hwmon";
  selection.device = std::string(hwmon::driverName(discovery.device->driver)) + " at " +
                     discovery.device->hwmonDirectory.string();
  // Limits and notes must be taken before the device is moved into the transport below.
  selection.limits = hwmonLimits(*discovery.device, request.sysfsRoot);
  selection.notes = discovery.device->notes;
  if (discovery.device->driver == hwmon::Driver::macsmc) {
    const auto parameter = hwmon::readFanControlParameter(request.sysfsRoot);
    selection.notes.push_back(
        parameter ? "driver parameter " + parameter->name + ": " + (parameter->enabled ? "on" : "off") +
                        " (" + parameter->path.string() + ")"
                  : "driver parameter fan_control: not published under " +
                        (request.sysfsRoot / "module/macsmc_hwmon/parameters").string());
  }
  selection.transport = std::make_shared<hwmon::HwmonTransport>(std::move(*discovery.device));
  // The roots are captured by copy because this function can run after the request is gone. The
  // facts are read when it is called, not while selecting.
  selection.installMachineFacts = [sysfs = request.sysfsRoot, proc = request.procRoot] {
    sysctl::setReader(sysctl::factsReader(sysctl::readMachineFacts(sysfs, proc)));
  };
  // These drivers report no thermal pressure.
  selection.thermalState = [] { return process::ThermalState::nominal; };
  return selection;
}

TransportSelection simulatedSelection(const TransportRequest& request) {
  std::shared_ptr<SimulatedMachine> machine;
  TransportSelection selection;
  selection.kind = "simulated";
  // A state file wins over a profile: with both given, the profile is not looked at.
  if (request.statePath) {
    std::error_code error;
    // This overload returns false instead of throwing when the lookup itself fails, so such a path
    // is reported as missing too.
    if (!std::filesystem::exists(*request.statePath, error))
      return none("no SMC: the simulated machine's state file " + *request.statePath +
                  " does not exist (smc-sim create PROFILE --state " + *request.statePath + " makes one)");
    machine = std::make_shared<SimulatedMachine>(std::filesystem::path(*request.statePath));
    selection.device = "machine in " + *request.statePath;
  } else {
    const std::string name = request.profile.value_or("two-fan-m3");
    const SimulatedProfile* profile = SimulatedProfile::named(name);
    if (!profile) return none("no SMC: unknown simulated profile \"" + name + "\"");
    machine = std::make_shared<SimulatedMachine>(*profile);
    selection.device = "in-memory " + name + " machine";
  }
  selection.transport = std::make_shared<SimulatedTransport>(machine);
  // The lambda holds a share of the same machine the transport was given, so both act on one state
  // and the machine lives as long as either needs it.
  selection.installMachineFacts = [machine] { SimulatedMachine::install(machine); };
  selection.thermalState = [] { return simulatedThermalState(); };
  return selection;
}

}  // namespace

std::string TransportSelection::summary() const { return "SMC transport: " + kind + " (" + device + ")"; }

TransportRequest TransportRequest::fromEnvironment() {
  TransportRequest request;
  request.transport = variable("OXMERE_SMC_TRANSPORT");
  request.statePath = variable("OXMERE_SMC_STATE");
  request.profile = variable("OXMERE_SMC_PROFILE");
  if (auto root = variable("OXMERE_SYSFS_ROOT")) request.sysfsRoot = *root;
  return request;
}

TransportSelection selectTransport(const TransportRequest& request) {
  // An explicit transport wins over a state path: "hwmon" with a state path set still selects
  // hwmon.
  const std::string asked = request.transport.value_or(request.statePath ? "simulated" : "hwmon");
  if (asked == "hwmon") return hwmonSelection(request);
  if (asked == "simulated") return simulatedSelection(request);
  return none("no SMC: unknown OXMERE_SMC_TRANSPORT \"" + asked + "\" (hwmon or simulated)");
}

void install(const TransportSelection& selection) {
  // The simulated machine installs its own transport along with its sysctl answers.
  if (selection.installMachineFacts) selection.installMachineFacts();
  // Runs after the facts function so that the selection's transport is the one left in place. For
  // "none" this passes null.
  setTransport(selection.transport);
}

}  // namespace oxmere::platform::smc
