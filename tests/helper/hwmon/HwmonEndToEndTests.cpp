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
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedProfile.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateRun.h"
#include "tests/support/Wait.h"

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
    if (standIn_ > 0) {
      umount2(kMount.c_str(), MNT_DETACH);
      kill(standIn_, SIGTERM);
      waitpid(standIn_, nullptr, 0);
    }
  }

  std::string layout() const { return GetParam(); }
  std::string attributes() const {
    return kMount + (layout() == "applesmc" ? "/class/hwmon/hwmon0/device" : "/class/hwmon/hwmon0");
  }
  std::vector<std::string> environment() const {
    return {"OXMERE_SMC_TRANSPORT=hwmon", "OXMERE_SYSFS_ROOT=" + kMount};
  }

  void mountStandIn(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{STANDIN_PATH, "--state", kState, "--layout", layout(), "--log", kWrites};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(kMount);
    standIn_ = spawn(argv, {}, kWork + "/standin.log");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(kMount + "/class/hwmon/hwmon0"); }, 10s))
        << readFile(kWork + "/standin.log");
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

  Result run(const std::vector<std::string>& argv, bool needsHelper = true) {
    const std::string output = kWork + "/run-" + std::to_string(++runs_) + ".out";
    const pid_t pid = track(spawn(argv, environment(), output));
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
  std::string targetAttribute() const { return layout() == "applesmc" ? "_output" : "_target"; }

  std::optional<platform::ipc::ListeningSocket> socket_;
  std::vector<pid_t> children_;
  pid_t standIn_ = -1, helper_ = -1;
  int runs_ = 0;
};

TEST_P(HwmonEndToEndTest, StatusAndProbeShowTheFansRangesAndTemperatures) {
  mountStandIn();
  const auto status = fanctl({"status"});
  ASSERT_EQ(status.status, 0) << status.output;
  const std::string device = layout() == "applesmc" ? "applesmc" : "macsmc_hwmon";
  const std::string firstLine = "SMC transport: hwmon (" + device + " at " + kMount + "/class/hwmon/hwmon0)";
  EXPECT_EQ(status.output.substr(0, status.output.find('\n')), firstLine);
  const auto fan = fans()[1];
  EXPECT_TRUE(contains(status.output, "range " + std::to_string(std::lround(fan.minimumRPM)) + "-" +
                                          std::to_string(std::lround(fan.maximumRPM))))
      << status.output;
  EXPECT_TRUE(contains(status.output, "Temperatures: ")) << status.output;
  EXPECT_TRUE(contains(status.output, "hottestCPU")) << status.output;

  const auto probed = probe();
  EXPECT_EQ(probed.status, 0) << probed.output;
  EXPECT_EQ(probed.output.substr(0, probed.output.find('\n')), firstLine);
  EXPECT_TRUE(contains(probed.output, "fans: 2")) << probed.output;
  EXPECT_TRUE(contains(probed.output, "fan 1: ")) << probed.output;
  EXPECT_TRUE(contains(probed.output, "temperature keys: T")) << probed.output;
  EXPECT_TRUE(contains(probed.output, "cannot: no force-test key")) << probed.output;
  EXPECT_EQ(contains(probed.output, "cannot: no mode read-back"), layout() == "macsmc") << probed.output;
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
  if (layout() == "macsmc") {
    EXPECT_TRUE(contains(writes, "/class/hwmon/hwmon0/fan1_target 0 0\n")) << writes;
  } else {
    EXPECT_TRUE(contains(writes, "/class/hwmon/hwmon0/device/fan1_manual 0 0\n")) << writes;
  }
  EXPECT_TRUE(waitFor([] { return !std::filesystem::exists(kMarker); }, 5s));
}

TEST_P(HwmonEndToEndTest, ACurveSessionFollowsTheTemperatures) {
  mountStandIn();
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

INSTANTIATE_TEST_SUITE_P(Layouts, HwmonEndToEndTest, ::testing::Values("macsmc", "applesmc"));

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
  EXPECT_TRUE(contains(probed.output, "fan1_label reads \"Fan 2\"")) << probed.output;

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

INSTANTIATE_TEST_SUITE_P(Macsmc, MacsmcEndToEndTest, ::testing::Values("macsmc"));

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
