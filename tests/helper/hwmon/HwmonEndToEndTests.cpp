// fan-control-helper and fanctl end to end on the FUSE stand-in for the kernel's
// SMC hwmon drivers (macsmc_hwmon and applesmc layouts), backed by a simulated
// machine. Each test runs in a private mount namespace with a fresh /run, mounts
// its own stand-in there as the sysfs root, and unmounts it when it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper/wire/FanControlIdentifiers.h"
#include "platform/ipc/ListeningSocket.h"
#include "platform/ipc/ServicePath.h"
#include "platform/smc/hwmon/HwmonDevice.h"
#include "platform/smc/hwmon/HwmonTransport.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedProfile.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateRun.h"
#include "tests/support/ReachableProgram.h"
#include "tests/support/Wait.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::smc::SimulatedMachine;
using testsupport::readFile;

const std::string kWork = "/run/oxmere-hwmon-e2e";
const std::string kState = kWork + "/smc.json";
const std::string kMount = kWork + "/sys";
const std::string kWrites = kWork + "/writes.log";
const std::string kMarker = "/run/oxmere-fan-control.active";

// The stand-in's files are not watchable: look again every 20 ms.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return testsupport::waitUntil(condition, limit, 20ms);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const std::string& output, int listeningSocket = -1) {
  return testsupport::spawn({arguments, environment, output, listeningSocket, std::nullopt, std::nullopt});
}

class HwmonEndToEndTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    testsupport::enterPrivateRun("private mount namespace, FUSE, the helper's root check", {"/dev/fuse"});
    if (IsSkipped() || HasFatalFailure()) return;
    socket_.emplace(testsupport::stageHelper(kMount, kState));
  }

  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (standIn_ > 0) unmountStandIn();
  }

  std::string layout() const { return GetParam(); }
  bool appleSilicon() const { return layout() == "macsmc" || layout() == "asahi"; }
  std::string attributes() const {
    return kMount + (appleSilicon() ? "/class/hwmon/hwmon0" : "/class/hwmon/hwmon0/device");
  }
  std::vector<std::string> environment() const {
    return {"OXMERE_SMC_TRANSPORT=hwmon", "OXMERE_SYSFS_ROOT=" + kMount};
  }

  void mountStandIn(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{STANDIN_PATH, "--state", kState, "--layout", layout(), "--log", kWrites};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(kMount);
    std::filesystem::create_directories(kMount);
    standIn_ = spawn(argv, {}, kWork + "/standin.log");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(kMount + "/class/hwmon/hwmon0"); }, 10s))
        << readFile(kWork + "/standin.log");
  }
  void unmountStandIn() {
    umount2(kMount.c_str(), MNT_DETACH);
    kill(standIn_, SIGTERM);
    waitpid(standIn_, nullptr, 0);
    standIn_ = -1;
  }
  // A control file of the stand-in: unbind, bind, lost.
  void control(const std::string& file, const std::string& text) {
    std::ofstream(kMount + "/control/" + file) << text;
  }
  std::string parameter() const {
    return kMount + "/module/macsmc_hwmon/parameters/" +
           (layout() == "asahi" ? "melt_my_mac" : "fan_control");
  }

  pid_t track(pid_t pid) {
    children_.push_back(pid);
    return pid;
  }

  void ensureHelper() {
    int status = 0;
    if (helper_ > 0 && waitpid(helper_, &status, WNOHANG) == 0) return;
    helper_ = track(spawn({HELPER_PATH}, environment(), kWork + "/helper.log", socket_->descriptor()));
  }

  struct Result {
    std::optional<int> status;
    std::string output;
  };

  Result run(const std::vector<std::string>& argv, bool needsHelper = true, std::optional<uid_t> user = {},
             std::vector<std::string> extraEnvironment = {}) {
    const std::string output = kWork + "/run-" + std::to_string(++runs_) + ".out";
    auto variables = environment();
    variables.insert(variables.end(), extraEnvironment.begin(), extraEnvironment.end());
    const pid_t pid = track(testsupport::spawn({argv, variables, output, -1, user, std::nullopt}));
    Result result;
    waitFor(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) == pid) {
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
          }
          if (needsHelper) ensureHelper();
          return false;
        },
        60s);
    result.output = readFile(output);
    return result;
  }
  Result fanctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), FANCTL_PATH);
    return run(arguments);
  }
  Result probe() { return run({HELPER_PATH, "--probe"}, false); }

  // A session command left running in the background.
  pid_t startSession(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), FANCTL_PATH);
    ensureHelper();
    return track(spawn(arguments, environment(), kWork + "/session.out"));
  }

  std::vector<SimulatedMachine::FanStatus> fans() {
    return SimulatedMachine{std::filesystem::path(kState)}.status().fans;
  }
  bool allFans(const std::function<bool(const SimulatedMachine::FanStatus&)>& test) {
    const auto list = fans();
    return !list.empty() && std::all_of(list.begin(), list.end(), test);
  }
  static bool manual(const SimulatedMachine::FanStatus& fan) { return fan.mode == 1 || fan.mode == 2; }
  bool fansManual() { return allFans(manual); }
  bool fansAutomatic() {
    return allFans([](const auto& fan) { return !manual(fan); });
  }

  std::optional<double> attribute(const std::string& name) {
    const std::string text = readFile(attributes() + "/" + name);
    if (text.empty()) return std::nullopt;
    return std::stod(text);
  }
  std::string targetAttribute() const { return appleSilicon() ? "_target" : "_output"; }

  std::optional<platform::ipc::ListeningSocket> socket_;
  std::vector<pid_t> children_;
  pid_t standIn_ = -1, helper_ = -1;
  int runs_ = 0;
};

TEST_P(HwmonEndToEndTest, StatusAndProbeShowTheFansRangesAndTemperatures) {
  mountStandIn();
  const auto status = fanctl({"status"});
  ASSERT_EQ(status.status, 0) << status.output;
  const std::string device = appleSilicon() ? "macsmc_hwmon" : "applesmc";
  const std::string firstLine = "SMC transport: hwmon (" + device + " at " + kMount + "/class/hwmon/hwmon0)";
  EXPECT_EQ(status.output.substr(0, status.output.find('\n')), firstLine);
  const auto fan = fans()[1];
  EXPECT_TRUE(contains(status.output, "range " + std::to_string(std::lround(fan.minimumRPM)) + "-" +
                                          std::to_string(std::lround(fan.maximumRPM))))
      << status.output;
  // A stock Apple Silicon device tree names no CPU or GPU keys.
  EXPECT_EQ(contains(status.output, "hottestCPU"), !appleSilicon()) << status.output;

  const auto probed = probe();
  EXPECT_EQ(probed.status, 0) << probed.output;
  EXPECT_EQ(probed.output.substr(0, probed.output.find('\n')), firstLine);
  EXPECT_TRUE(contains(probed.output, "fans: 2")) << probed.output;
  EXPECT_TRUE(contains(probed.output, "fan 1: ")) << probed.output;
  EXPECT_TRUE(contains(probed.output, "temperature keys: T")) << probed.output;
  EXPECT_TRUE(contains(probed.output, "cannot: no force-test key")) << probed.output;
  EXPECT_EQ(contains(probed.output, "cannot: no mode read-back"), appleSilicon()) << probed.output;
  EXPECT_EQ(contains(probed.output, "cannot: no CPU or GPU temperature keys"), appleSilicon())
      << probed.output;
  if (appleSilicon()) {
    EXPECT_TRUE(contains(probed.output,
                         "note: device tree: " + std::string(layout() == "asahi" ? "Asahi" : "mainline")))
        << probed.output;
  }
  EXPECT_FALSE(contains(probed.output, "writes not permitted")) << probed.output;
}

TEST_P(HwmonEndToEndTest, AManualSessionSetsTheTargetAndModeAndRestoreHandsBack) {
  mountStandIn();
  const pid_t session = startSession({"manual", "50"});
  ASSERT_TRUE(waitFor([&] { return fansManual(); }, 20s)) << readFile(kWork + "/session.out");
  // Half of each fan's range, as the stand-in's attribute and the machine see it.
  ASSERT_TRUE(waitFor(
      [&] {
        const auto list = fans();
        for (std::size_t i = 0; i < list.size(); ++i) {
          const double expected = list[i].minimumRPM + (list[i].maximumRPM - list[i].minimumRPM) / 2;
          const auto written = attribute("fan" + std::to_string(i + 1) + targetAttribute());
          if (!written || std::abs(*written - expected) > 1 || std::abs(list[i].targetRPM - expected) > 1)
            return false;
        }
        return true;
      },
      10s))
      << readFile(kWrites);

  kill(session, SIGTERM);
  ASSERT_TRUE(waitFor([&] { return fansAutomatic(); }, 20s)) << readFile(kWrites);
  const std::string writes = readFile(kWrites);
  if (appleSilicon()) {
    EXPECT_TRUE(contains(writes, "/hwmon/hwmon0/fan1_target 0 0\n")) << writes;
  } else {
    EXPECT_TRUE(contains(writes, "/applesmc.768/fan1_manual 0 0\n")) << writes;
  }
  EXPECT_TRUE(waitFor([] { return !std::filesystem::exists(kMarker); }, 5s));
}

TEST_P(HwmonEndToEndTest, ACurveSessionFollowsTheTemperatures) {
  mountStandIn();
  if (appleSilicon()) {
    // The stock tree has no CPU keys: add the helper's overlay, one of whose
    // keys this SMC lacks (the driver skips that node).
    const auto overlay = run({HELPER_PATH, "--device-tree-overlay"}, false);
    ASSERT_EQ(overlay.status, 0) << overlay.output;
    ASSERT_TRUE(contains(overlay.output, "apple,key-id = \"Te0L\";")) << overlay.output;
    testsupport::writeFile(kWork + "/cpu.dtso", overlay.output);
    unmountStandIn();
    mountStandIn({"--overlay", kWork + "/cpu.dtso", "--absent-key", "Te0L"});
  }
  const auto before = fanctl({"--json", "status"});
  ASSERT_EQ(before.status, 0) << before.output;
  double hottest = 0;
  const auto reply = nlohmann::json::parse(before.output);
  for (const auto& reading : reply["snapshot"]["temperatures"])
    if (reading["source"] == "hottestCPU") hottest = reading["celsius"].get<double>();
  ASSERT_GT(hottest, 20) << before.output;
  // Silent until a little above the present temperature, loud right after.
  const int quiet = static_cast<int>(std::ceil(hottest)) + 2;
  const std::string curve =
      "hottestCPU:" + std::to_string(quiet) + "=0," + std::to_string(quiet + 4) + "=100";
  startSession({"curve", curve});
  ASSERT_TRUE(waitFor([&] { return fansManual(); }, 20s)) << readFile(kWork + "/session.out");
  const auto idle = fans()[0];
  EXPECT_NEAR(idle.targetRPM, idle.minimumRPM, 1);

  SimulatedMachine{std::filesystem::path(kState)}.setLoad(1.0);
  EXPECT_TRUE(waitFor([&] { return fans()[0].targetRPM > idle.minimumRPM + 500; }, 40s))
      << readFile(kWork + "/session.out");
  EXPECT_TRUE(fansManual());
}

TEST_P(HwmonEndToEndTest, AHelperKilledMidSessionIsRestoredByTheNextStart) {
  mountStandIn();
  startSession({"max"});
  ASSERT_TRUE(waitFor([&] { return fansManual(); }, 20s)) << readFile(kWork + "/session.out");
  kill(helper_, SIGKILL);
  waitpid(helper_, nullptr, 0);
  EXPECT_TRUE(fansManual());
  ASSERT_TRUE(std::filesystem::exists(kMarker));

  const auto status = fanctl({"status"});  // starts the next helper
  EXPECT_TRUE(waitFor([&] { return fansAutomatic(); }, 20s)) << status.output << readFile(kWrites);
  EXPECT_TRUE(waitFor([] { return !std::filesystem::exists(kMarker); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Layouts, HwmonEndToEndTest,
                         ::testing::Values("macsmc", "asahi", "applesmc", "applesmc-t2"));

// macsmc_hwmon alone: its device tree and its fan_control parameter.
class MacsmcEndToEndTest : public HwmonEndToEndTest {};

TEST_P(MacsmcEndToEndTest, WithoutFanControlTheSessionFailsAndNothingIsLeftManual) {
  mountStandIn({"--fan-control", "0"});
  const auto probed = probe();
  EXPECT_TRUE(contains(probed.output, "cannot: writes not permitted")) << probed.output;

  const auto session = fanctl({"max"});
  EXPECT_EQ(session.status, 1) << session.output;  // controlFailed
  EXPECT_TRUE(fansAutomatic());
  EXPECT_TRUE(contains(readFile(kWrites), "fan1_target")) << "the helper never tried";
  EXPECT_FALSE(std::filesystem::exists(kMarker));
  const auto status = fanctl({"status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_TRUE(contains(status.output, "Fans under automatic control")) << status.output;
}

TEST_P(MacsmcEndToEndTest, LabelsThatDisagreeWithTheDeviceTreeAreRefused) {
  mountStandIn({"--swap-labels"});
  const auto probed = probe();
  EXPECT_EQ(probed.status, 1) << probed.output;
  EXPECT_TRUE(contains(probed.output, "SMC transport: none (no SMC: refused macsmc_hwmon")) << probed.output;
  EXPECT_TRUE(contains(probed.output,
                       "fan2_label reads \"Fan 1\" but no fan node is left to carry it after fan-F1Ac"))
      << probed.output;

  const auto status = fanctl({"status"});
  EXPECT_EQ(status.status, 7) << status.output;  // unsupportedHardware, as on a Mac without an SMC
  EXPECT_TRUE(readFile(kWrites).empty());
}

TEST_P(MacsmcEndToEndTest, ALostChannelEndsTheSessionWithTheFansHandedBack) {
  mountStandIn();
  startSession({"max"});
  ASSERT_TRUE(waitFor([&] { return fansManual(); }, 20s)) << readFile(kWork + "/session.out");
  std::ofstream(kMount + "/control/lost") << "fan2";
  // fan 1 can still be handed back; fan 2's channel is gone for good.
  EXPECT_TRUE(waitFor([&] { return !manual(fans()[0]); }, 20s)) << readFile(kWrites);
}

// /sys/firmware/fdt is root's alone: an ordinary user sees the same fans
// through the labels, even with a skipped node (the stock tree's first sensor
// is absent from this SMC) and labels longer than the driver keeps.
TEST_P(MacsmcEndToEndTest, ProbeShowsTheSameFansToRootAndToAnOrdinaryUser) {
  mountStandIn({"--long-labels"});
  const auto helper = testsupport::reachableCopy(HELPER_PATH, kWork + "/ordinary", BUILD_DIR);
  ASSERT_FALSE(helper.path.empty());
  const auto fanctlCopy = testsupport::reachableCopy(FANCTL_PATH, kWork + "/ordinary", BUILD_DIR);
  const auto asRoot = probe();
  const auto asUser = run({helper.path, "--probe"}, false, 65534, helper.environment);
  for (const auto* probed : {&asRoot, &asUser}) {
    EXPECT_EQ(probed->status, 0) << probed->output;
    EXPECT_TRUE(contains(probed->output, "SMC transport: hwmon (macsmc_hwmon at ")) << probed->output;
    EXPECT_TRUE(contains(probed->output, "fans: 2\n")) << probed->output;
    EXPECT_TRUE(contains(probed->output, "mode key F1md")) << probed->output;
    EXPECT_TRUE(contains(probed->output, "temperature keys: TB0T\n")) << probed->output;
    EXPECT_FALSE(contains(probed->output, "no SMC")) << probed->output;
  }
  EXPECT_FALSE(contains(asRoot.output, "root only")) << asRoot.output;
  EXPECT_TRUE(contains(asUser.output,
                       "note: node order unknown: " + kMount + "/firmware/fdt can be read by root only"))
      << asUser.output;
  // fanctl's first line is found the same way.
  const auto status = run({fanctlCopy.path, "status"}, false, 65534, fanctlCopy.environment);
  EXPECT_TRUE(status.output.starts_with("SMC transport: hwmon (macsmc_hwmon at ")) << status.output;
}

// The stock tree names no CPU or GPU keys: status and fixed levels work, a
// curve session cannot start for lack of temperatures and fanctl says why in words.
TEST_P(MacsmcEndToEndTest, OnAStockTreeACurveSessionCannotRunAndFanctlSaysWhy) {
  mountStandIn();
  const auto session = fanctl({"curve", "hottestCPU:40=0,60=100"});
  EXPECT_NE(session.status, 0) << session.output;
  EXPECT_TRUE(contains(session.output, "stock Apple Silicon device trees list no CPU or GPU keys"))
      << session.output;
  EXPECT_TRUE(waitFor([&] { return fansAutomatic(); }, 20s)) << readFile(kWrites);
  const auto status = fanctl({"status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_TRUE(contains(status.output, "Fans under automatic control")) << status.output;
  const auto fixed = fanctl({"manual", "30", "--for", "1"});
  EXPECT_EQ(fixed.status, 0) << fixed.output;
}

// Root switches the unsafe parameter off while a session runs: the driver
// refuses every write, the hand-back included. The helper keeps retrying and
// says why; once the parameter is back the fans go automatic by themselves.
// Meanwhile no session starts.
TEST_P(MacsmcEndToEndTest, TheParameterSwitchedOffAtRunTimeKeepsTheHandBackDueUntilItIsBack) {
  mountStandIn();
  const pid_t session = startSession({"max"});
  ASSERT_TRUE(waitFor([&] { return fansManual(); }, 20s)) << readFile(kWork + "/session.out");
  std::ofstream(parameter()) << "N\n";
  kill(session, SIGTERM);
  waitpid(session, nullptr, 0);
  // The hand-back's first write, refused with EOPNOTSUPP (95).
  ASSERT_TRUE(waitFor([&] { return contains(readFile(kWrites), " 95\n"); }, 20s)) << readFile(kWrites);
  EXPECT_TRUE(fansManual());
  const auto status = fanctl({"status"});
  EXPECT_EQ(status.status, 1) << status.output;  // controlFailed: a hand-back is due
  EXPECT_TRUE(contains(status.output, "warning: writes refused: the driver's " +
                                          std::string(layout() == "asahi" ? "melt_my_mac" : "fan_control") +
                                          " parameter was switched off"))
      << status.output;
  EXPECT_TRUE(contains(status.output, "echo 1 > " + parameter())) << status.output;
  const auto probed = probe();
  EXPECT_TRUE(contains(probed.output, "cannot: writes refused")) << probed.output;
  EXPECT_TRUE(contains(probed.output, "parameter")) << probed.output;
  EXPECT_NE(fanctl({"manual", "40"}).status, 0);

  std::ofstream(parameter()) << "Y\n";
  EXPECT_TRUE(waitFor([&] { return fansAutomatic(); }, 40s)) << readFile(kWrites);
  EXPECT_TRUE(waitFor([] { return !std::filesystem::exists(kMarker); }, 20s));
}

// A helper that died mid-session leaves the hand-back to the next one; with the
// parameter off that hand-back is refused, and the next helper must not take
// the fans for automatic until it goes through.
TEST_P(MacsmcEndToEndTest, AfterACrashTheHandBackStaysDueWhileTheParameterIsOff) {
  mountStandIn();
  startSession({"max"});
  ASSERT_TRUE(waitFor([&] { return fansManual(); }, 20s)) << readFile(kWork + "/session.out");
  kill(helper_, SIGKILL);
  waitpid(helper_, nullptr, 0);
  std::ofstream(parameter()) << "N\n";
  const auto status = fanctl({"status"});  // starts the next helper, which finds the marker
  EXPECT_EQ(status.status, 1) << status.output;
  EXPECT_TRUE(fansManual());
  EXPECT_TRUE(std::filesystem::exists(kMarker));
  std::ofstream(parameter()) << "Y\n";
  EXPECT_TRUE(waitFor([&] { return fansAutomatic(); }, 40s)) << readFile(kWrites);
  EXPECT_TRUE(waitFor([] { return !std::filesystem::exists(kMarker); }, 20s));
}

// With the parameter off from the start of a session nothing is written that
// needs handing back: the start fails and nothing is left due.
TEST_P(MacsmcEndToEndTest, ASessionDoesNotStartWhileTheParameterIsOff) {
  mountStandIn();
  std::ofstream(parameter()) << "N\n";
  const auto session = fanctl({"max"});
  EXPECT_EQ(session.status, 1) << session.output;
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(std::filesystem::exists(kMarker));
  const auto status = fanctl({"status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_TRUE(contains(status.output, "warning: writes refused")) << status.output;
}

// A rebind gives the device a new hwmonN; the hand-back that was due while it
// was gone reaches it there.
TEST_P(MacsmcEndToEndTest, ADeviceBackUnderAnotherNumberGetsTheHandBackThatWasDue) {
  mountStandIn();
  const pid_t session = startSession({"max"});
  ASSERT_TRUE(waitFor([&] { return fansManual(); }, 20s)) << readFile(kWork + "/session.out");
  control("unbind", "1");
  kill(session, SIGTERM);
  waitpid(session, nullptr, 0);
  EXPECT_TRUE(fansManual());
  control("bind", "1");
  ASSERT_TRUE(waitFor([&] { return fansAutomatic(); }, 40s)) << readFile(kWrites);
  EXPECT_TRUE(contains(readFile(kWrites), "/hwmon/hwmon1/fan1_target 0 0\n")) << readFile(kWrites);
  const auto status = fanctl({"status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_TRUE(contains(status.output, "hwmon1")) << status.output;
}

// The transport keeps each attribute open; after a rebind the old descriptors
// fail with ENODEV, and reads carry on under the device's new number.
TEST_P(MacsmcEndToEndTest, KeptAttributesFollowTheDeviceToItsNewNumber) {
  mountStandIn();
  auto found = platform::smc::hwmon::findHwmonDevice(kMount);
  ASSERT_TRUE(found.device) << found.problem;
  platform::smc::hwmon::HwmonTransport transport(std::move(*found.device));
  auto read = [&](const std::string& key) {
    platform::smc::Record r{};
    const std::uint32_t code = (std::uint32_t(key[0]) << 24) | (key[1] << 16) | (key[2] << 8) | key[3];
    std::memcpy(r.data(), &code, 4);
    const std::uint32_t size = 4;
    std::memcpy(r.data() + 28, &size, 4);
    r[42] = 5;
    return transport.execute(r);
  };
  ASSERT_EQ(read("F1Ac")[40], 0);
  ASSERT_EQ(read("F0Mx")[40], 0);
  control("unbind", "1");
  control("bind", "1");
  const auto reply = read("F1Ac");
  EXPECT_EQ(reply[40], 0);
  float rpm = 0;
  std::memcpy(&rpm, reply.data() + 48, 4);
  EXPECT_GT(rpm, 0);
  EXPECT_EQ(transport.device().hwmonDirectory.filename(), "hwmon1");
  EXPECT_EQ(read("F0Mx")[40], 0);
}

// A fan whose node names no mode key is not offered: no session takes the fans.
TEST_P(MacsmcEndToEndTest, AFanWithoutAModeKeyIsNotTakenOver) {
  mountStandIn({"--no-mode-key"});
  const auto probed = probe();
  EXPECT_TRUE(contains(probed.output, "mode key none")) << probed.output;
  EXPECT_TRUE(contains(probed.output, "cannot: fan 1 has no mode key")) << probed.output;
  const auto session = fanctl({"max"});
  EXPECT_EQ(session.status, 7) << session.output;  // unsupportedHardware
  EXPECT_FALSE(contains(readFile(kWrites), "_target")) << readFile(kWrites);
  EXPECT_TRUE(fansAutomatic());
}

// The Asahi tree reports a failed read of the range inside a target write as
// EINVAL: an in-range target is then a failure, not "outside the range".
TEST_P(MacsmcEndToEndTest, ATargetRefusedForAnUnreadableRangeIsNotOutOfRange) {
  mountStandIn();
  auto found = platform::smc::hwmon::findHwmonDevice(kMount);
  ASSERT_TRUE(found.device) << found.problem;
  platform::smc::hwmon::HwmonTransport transport(std::move(*found.device));
  auto writeTarget = [&](const std::string& key, float rpm) {
    platform::smc::Record r{};
    const std::uint32_t code = (std::uint32_t(key[0]) << 24) | (key[1] << 16) | (key[2] << 8) | key[3];
    std::memcpy(r.data(), &code, 4);
    const std::uint32_t size = 4;
    std::memcpy(r.data() + 28, &size, 4);
    r[42] = 6;
    std::memcpy(r.data() + 48, &rpm, 4);
    return transport.execute(r)[40];
  };
  const auto fan = fans()[1];
  EXPECT_EQ(writeTarget("F1Tg", static_cast<float>(fan.maximumRPM + 100)), 0x89);  // really outside
  control("lost", "fan2");
  EXPECT_EQ(writeTarget("F1Tg", static_cast<float>(fan.minimumRPM + 100)), 0x82);
  // Mainline passes the read error through; the Asahi tree's EINVAL is told apart.
  EXPECT_TRUE(
      contains(transport.lastRefusal(), layout() == "asahi" ? "inside the fan's range" : "No such device"))
      << transport.lastRefusal();
}

INSTANTIATE_TEST_SUITE_P(Macsmc, MacsmcEndToEndTest, ::testing::Values("macsmc", "asahi"));

// Mainline applesmc on an SMC without FS! (or with 4-byte fan keys): every fan
// attribute fails with EINVAL, and --probe says so.
class ApplesmcEndToEndTest : public HwmonEndToEndTest {};

TEST_P(ApplesmcEndToEndTest, WithoutTheFsKeyProbeSaysWhyTheFansCannotBeDriven) {
  mountStandIn({"--no-fs-key"});
  const auto probed = probe();
  EXPECT_TRUE(contains(probed.output, "fans: 0\n")) << probed.output;
  EXPECT_TRUE(contains(probed.output, "note: fans cannot be driven: every fan attribute fails with EINVAL"))
      << probed.output;
  EXPECT_TRUE(contains(probed.output, "FS!")) << probed.output;
}

INSTANTIATE_TEST_SUITE_P(Applesmc, ApplesmcEndToEndTest, ::testing::Values("applesmc"));

TEST(HwmonProbeTest, AMachineWithNeitherDriverHasNoSmc) {
  testsupport::TemporaryDirectory directory("no-smc");
  const std::string root = directory.path().string();
  std::filesystem::create_directories(root + "/class/hwmon/hwmon0");
  std::ofstream(root + "/class/hwmon/hwmon0/name") << "nvme\n";
  const std::string output = root + "/probe.out";
  const pid_t pid = spawn({HELPER_PATH, "--probe"}, {"OXMERE_SYSFS_ROOT=" + root}, output);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = readFile(output);
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_EQ(text, "SMC transport: none (no SMC: neither macsmc_hwmon nor applesmc under " + root + ")\n");
}

}  // namespace
