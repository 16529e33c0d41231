// `fanctl hold` end to end: the real helper and fanctl on the simulated machine and on
// the FUSE stand-in of the kernel's SMC hwmon driver, with logind stood in for on a
// private system bus. Each test runs in a private mount namespace with a fresh /run
// and holds the helper's socket itself, starting a helper whenever a client waits, as
// the service manager does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ipc/ListeningSocket.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateRun.h"
#include "tests/support/Wait.h"

using namespace oxmere;

namespace {

using namespace std::chrono_literals;
using platform::smc::SimulatedMachine;
using testsupport::readFile;

const std::string kWork = "/run/oxmere-holder-e2e";
const std::string kState = kWork + "/smc.json";
const std::string kMount = kWork + "/sys";
const std::string kProfiles = kWork + "/profiles.conf";
const std::string kBusSocket = kWork + "/system_bus_socket";
// A running holder keeps holder-PID.state here. The tests also plant files of that name to see
// whether status believes them.
const std::string kHolderDirectory = "/run/oxmere-fan-control-holder";

const std::string kProfilesText = R"(# test profiles
[steady]
mode = level
level = 40

[quiet]
mode = curve
curve = hottestSoC:20=30,100=100
)";

// The policy lets any user own any name and send to anyone, so the bus itself does not stop the
// impostor's signals. Telling them from logind's is left to the holder.
const std::string kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
    kBusSocket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class HolderTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const bool fuse = GetParam() == "hwmon";
    testsupport::enterPrivateRun("private mount namespace, the helper's root check",
                                 fuse ? std::vector<std::string>{"/dev/fuse"} : std::vector<std::string>{});
    // A skip or fatal failure inside enterPrivateRun returns only from that function, so SetUp has
    // to look for it. Going on would stage files under a /run that may not be private.
    if (IsSkipped() || HasFatalFailure()) return;
    socket_.emplace(testsupport::stageHelper(kWork, kState));
    if (fuse) {
      std::filesystem::create_directories(kMount);
      standIn_ = track(testsupport::spawn({{STANDIN_PATH, "--state", kState, "--layout", "macsmc", kMount},
                                           {},
                                           kWork + "/standin.log",
                                           -1,
                                           {},
                                           {}}));
      // No helper yet: one started now would find no SMC.
      ASSERT_TRUE(testsupport::waitUntil(
          [&] { return std::filesystem::exists(kMount + "/class/hwmon/hwmon0"); }, 10s, 20ms))
          << readFile(kWork + "/standin.log");
    }
    // The mode is set explicitly because fanctl, run as root, refuses a profiles file that its
    // group or others can write, and the umask alone might leave it so.
    testsupport::writeFile(kProfiles, kProfilesText);
    ::chmod(kProfiles.c_str(), 0644);
    testsupport::writeFile(kWork + "/bus.conf", kBusConfig);
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + kWork + "/bus.conf"},
                 testsupport::environmentWithout(), testsupport::Child::Options{});
    ASSERT_TRUE(testsupport::waitUntil([&] { return std::filesystem::exists(kBusSocket); }, 10s, 20ms))
        << "no private bus";
    login1_.emplace(std::vector<std::string>{LOGIN1_STANDIN_PATH}, busEnvironment(),
                    testsupport::Child::Options{true, false});
    ASSERT_EQ(login1_->line(10), "ready");
  }

  // SIGKILL cannot be caught, so the blocking waitpid does not hang on a child that ignores
  // signals. The mount is detached last, after its FUSE process has been killed, and lazily, so a
  // remaining user of it does not make the call fail.
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (standIn_ > 0) umount2(kMount.c_str(), MNT_DETACH);
  }

  std::vector<std::string> busEnvironment() const {
    // An inherited bus address is dropped before the private one is added, so the variable does
    // not appear twice with different values.
    auto environment = testsupport::environmentWithout({"DBUS_SYSTEM_BUS_ADDRESS"});
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + kBusSocket);
    return environment;
  }

  std::vector<std::string> helperEnvironment() const {
    if (GetParam() == "hwmon") return {"OXMERE_SMC_TRANSPORT=hwmon", "OXMERE_SYSFS_ROOT=" + kMount};
    return {"OXMERE_SMC_STATE=" + kState};
  }

  pid_t track(pid_t pid) {
    children_.push_back(pid);
    return pid;
  }

  // What the service manager does for a client that connects while no helper runs.
  void ensureHelper() {
    int status = 0;
    // waitpid gives 0 while the helper still runs. It gives the pid when the helper has just
    // exited, and -1 when a test has already reaped it; both fall through to a new start.
    if (helper_ > 0 && waitpid(helper_, &status, WNOHANG) == 0) return;
    // The test keeps its own copy of the listening socket and hands it to each helper in turn, so
    // a client that connects between two helpers waits in the backlog instead of being refused.
    // Each run has a numbered log, which keeps the output of earlier helpers.
    helper_ = track(testsupport::spawn({{HELPER_PATH},
                                        helperEnvironment(),
                                        kWork + "/helper-" + std::to_string(++helperRuns_) + ".log",
                                        socket_->descriptor(),
                                        {},
                                        {}}));
  }

  // Waits for `condition`, keeping a helper available meanwhile.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return testsupport::waitUntil(
        [&] {
          // While a test has reset socket_, no helper is started. That is how the absence of a
          // helper is simulated.
          if (socket_) ensureHelper();
          return condition();
        },
        limit, 20ms);
  }

  // Gives the exit code, -1 if a signal ended the process, or nothing if the limit passes first.
  // It polls through waitFor because a fanctl that is waiting for a helper could not finish unless
  // one is started. Success also reaps the child, so its pid no longer names a process.
  std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> result;
    waitFor(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) != pid) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        limit);
    return result;
  }

  pid_t startFanctl(const std::vector<std::string>& arguments, const std::string& output) {
    std::vector<std::string> argv{FANCTL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return track(
        testsupport::spawn({argv, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + kBusSocket}, output, -1, {}, {}}));
  }

  struct Result {
    std::optional<int> status;
    std::string output;
  };
  // Runs fanctl to its end and only then reads the output, so the text is complete. After 30 s
  // without an exit the status is empty, which compares unequal to any expected code.
  Result fanctl(const std::vector<std::string>& arguments) {
    const std::string output = kWork + "/fanctl-" + std::to_string(++runs_) + ".out";
    const pid_t pid = startFanctl(arguments, output);
    const auto status = waitExit(pid, 30s);
    return {status, readFile(output)};
  }

  // The short --retry keeps the holder's pauses between attempts well within the time limits the
  // tests allow.
  pid_t startHolder(const std::string& profile = "steady") {
    return startFanctl({"hold", profile, "--config", kProfiles, "--retry", "0.5"}, kHolderOutput);
  }
  std::string holderOutput() const { return readFile(kHolderOutput); }

  // Every fan manual at `level` % of its range.
  bool fansAt(int level) {
    const auto fans = SimulatedMachine{std::filesystem::path(kState)}.status().fans;
    // Without this check a state with no fans would pass the loop and count as held.
    if (fans.empty()) return false;
    for (const auto& fan : fans) {
      if (fan.mode != 1 && fan.mode != 2) return false;
      // The target is taken as a share of the span between minimum and maximum, not of the
      // maximum: for a fan of 1000 to 5000 RPM, level 40 means 1000 + 4000 * 40 / 100 = 2600. One
      // RPM either way allows for rounding.
      if (std::abs(fan.targetRPM - (fan.minimumRPM + (fan.maximumRPM - fan.minimumRPM) * level / 100.0)) > 1)
        return false;
    }
    return true;
  }
  bool fansAutomatic() {
    const auto fans = SimulatedMachine{std::filesystem::path(kState)}.status().fans;
    return !fans.empty() && std::none_of(fans.begin(), fans.end(),
                                         [](const auto& fan) { return fan.mode == 1 || fan.mode == 2; });
  }

  void sendSleepSignal(const std::string& what) {
    login1_->send(what + "\n");
    ASSERT_EQ(login1_->line(10), "sent");
  }

  const std::string kHolderOutput = kWork + "/holder.out";
  std::optional<platform::ipc::ListeningSocket> socket_;
  std::optional<testsupport::Child> bus_;
  std::optional<testsupport::Child> login1_;
  // Every process started through track, including ones that have already ended. TearDown goes
  // through the whole list.
  std::vector<pid_t> children_;
  pid_t helper_ = -1;
  pid_t standIn_ = -1;
  int helperRuns_ = 0;
  int runs_ = 0;
};

TEST_P(HolderTest, KeepsTheProfileThroughHelperExitsRestartsAndResumesAndHandsBackOnStop) {
  // A helper that served a status and exited idle: the holder's connection starts the next.
  const Result first = fanctl({"status"});
  ASSERT_EQ(first.status, 0) << first.output;
  int status = -1;
  // Plain waitUntil is used on purpose: waitFor would call ensureHelper, which would reap the idle
  // helper itself and start another, and the exit status would be lost.
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return waitpid(helper_, &status, WNOHANG) == helper_; }, 10s, 20ms))
      << "the helper did not exit idle";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  socket_.reset();  // nobody starts a helper for a moment
  // Closing the descriptor leaves the socket's file behind. With the file gone as well, the holder
  // finds nothing to connect to and has to report that there is no helper.
  std::filesystem::remove("/run/fr.brindlecraft.perlwick.fan-control.sock");
  const pid_t holder = startHolder();
  ASSERT_TRUE(testsupport::waitUntil([&] { return contains(holderOutput(), "no helper"); }, 10s, 20ms))
      << holderOutput();
  socket_.emplace(testsupport::stageHelper(kWork, kState));  // the socket unit starts late
  ASSERT_TRUE(waitFor([&] { return fansAt(40) && contains(holderOutput(), "applied: level 40 %"); }, 20s))
      << holderOutput();
  // The attempts made while no helper was there must not have been reported as applied.
  EXPECT_EQ(count(holderOutput(), "applied: level 40 %"), 1u) << holderOutput();

  // Status names the holder, its profile and since when; a person's max is refused as usual.
  const Result shown = fanctl({"status"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_TRUE(contains(shown.output, "Held by fanctl hold (pid " + std::to_string(holder) +
                                         "): profile 'steady' (level 40 %) since "))
      << shown.output;
  const Result refused = fanctl({"max", "--for", "1"});
  EXPECT_EQ(refused.status, 5) << refused.output;
  EXPECT_TRUE(contains(refused.output, "alreadyControlled")) << refused.output;

  // A helper stopped (it hands back as it goes) and one that crashed: both times the
  // next helper gets the profile again.
  for (int signalNumber : {SIGTERM, SIGKILL}) {
    // The count is taken before the signal, so that lines from earlier rounds cannot satisfy the
    // wait below.
    const size_t applied = count(holderOutput(), "applied: level 40 %");
    const pid_t old = helper_;
    ASSERT_EQ(kill(old, signalNumber), 0);
    int ignored = 0;
    // Reaping here makes sure the old helper is gone before the wait begins. ensureHelper then
    // gets -1 for it and starts the next one.
    waitpid(old, &ignored, 0);
    ASSERT_TRUE(waitFor(
        [&] { return helper_ != old && count(holderOutput(), "applied: level 40 %") > applied; }, 30s))
        << holderOutput();
    EXPECT_TRUE(waitFor([&] { return fansAt(40); }, 10s)) << "after signal " << signalNumber;
  }

  // A person's `fanctl auto` ends the session; after --retry the holder applies the profile again.
  const size_t applied = count(holderOutput(), "applied: level 40 %");
  ASSERT_EQ(fanctl({"auto"}).status, 0);
  EXPECT_TRUE(
      waitFor([&] { return count(holderOutput(), "applied: level 40 %") > applied && fansAt(40); }, 20s))
      << holderOutput();
  EXPECT_TRUE(contains(holderOutput(), "the helper ended the session (automatic control was asked for)"))
      << holderOutput();

  // Resume from suspend: only logind's signal counts.
  testsupport::Child impostor({LOGIN1_STANDIN_PATH, "--impostor"}, busEnvironment(), {true, false});
  ASSERT_EQ(impostor.line(10), "ready");
  impostor.send("resume\n");
  ASSERT_EQ(impostor.line(10), "sent");
  // The genuine sleep signal goes out after the impostor's resume. Once the holder reports going
  // to sleep, a heeded resume would be expected to show in its output already.
  sendSleepSignal("sleep");
  ASSERT_TRUE(waitFor([&] { return contains(holderOutput(), "going to sleep"); }, 10s)) << holderOutput();
  EXPECT_FALSE(contains(holderOutput(), "after resume")) << "a signal not from logind was heeded";
  sendSleepSignal("resume");
  ASSERT_TRUE(waitFor([&] { return contains(holderOutput(), "applied again after resume"); }, 10s))
      << holderOutput();
  EXPECT_EQ(count(holderOutput(), "applied again after resume"), 1u) << holderOutput();
  EXPECT_TRUE(fansAt(40));

  // Stopped, it hands back and leaves no state behind; a copy of its file is not believed.
  const std::string stateFile = kHolderDirectory + "/holder-" + std::to_string(holder) + ".state";
  // Read while the holder is still running, because the file is gone after a clean stop. The text
  // is written back later to play a stale claim.
  const std::string state = readFile(stateFile);
  ASSERT_TRUE(contains(state, "state=holding")) << state;
  ASSERT_EQ(kill(holder, SIGTERM), 0);
  EXPECT_EQ(waitExit(holder, 15s), 0) << holderOutput();
  EXPECT_TRUE(fansAutomatic());
  EXPECT_TRUE(contains(holderOutput(), "handing the fans back")) << holderOutput();
  // Handed back by request, not by the helper noticing a vanished client.
  const Result json = fanctl({"--json", "status"});
  EXPECT_FALSE(contains(json.output, "appDisconnected")) << json.output;
  EXPECT_FALSE(std::filesystem::exists(stateFile));
  // The restored claim is word for word what the holder wrote, but its pid now belongs to a
  // process that has ended and been reaped.
  testsupport::writeFile(stateFile, state);
  const Result after = fanctl({"status"});
  EXPECT_FALSE(contains(after.output, "Held by")) << after.output;
}

TEST_P(HolderTest, WaitsForAnotherOwnerAndSaysWho) {
  const std::string maxOutput = kWork + "/max.out";
  // Without --for, this session lasts until the test interrupts it further down.
  const pid_t person = startFanctl({"max"}, maxOutput);
  ASSERT_TRUE(waitFor([&] { return contains(readFile(maxOutput), "Session started"); }, 20s))
      << readFile(maxOutput);

  const pid_t holder = startHolder();
  ASSERT_TRUE(waitFor([&] { return contains(holderOutput(), "waiting until they are free"); }, 20s))
      << holderOutput();
  EXPECT_TRUE(contains(holderOutput(), "held by fanctl max (pid " + std::to_string(person) + ", uid 0)"))
      << holderOutput();
  EXPECT_TRUE(fansAt(100)) << "the holder took the fans over";

  // Meanwhile another person gets the helper's usual answer, and status says why the holder waits
  // and does not take a holder's claim the helper does not confirm.
  const Result other = fanctl({"manual", "50", "--for", "1"});
  EXPECT_EQ(other.status, 5) << other.output;
  const std::string forged = kHolderDirectory + "/holder-" + std::to_string(person) + ".state";
  const std::string personStat = readFile("/proc/" + std::to_string(person) + "/stat");
  const std::string startTime = [&] {
    // The second field of /proc/PID/stat is the command name in parentheses and may itself hold
    // spaces or parentheses, so parsing starts after the last ')'. Skipping ") " makes the first
    // word read field 3, and field 22 is the start time.
    std::istringstream fields(personStat.substr(personStat.rfind(')') + 2));
    std::string field;
    for (int index = 3; fields >> field; ++index)
      if (index == 22) return field;
    return std::string();
  }();
  // The pid and start time are those of the live `fanctl max`, so a check of the process alone
  // would accept this claim. What gives it away is the level 40 it states while the helper's
  // session is at maximum.
  testsupport::writeFile(forged,
                         "pid=" + std::to_string(person) + "\nstart=" + startTime +
                             "\nprofile=forged\ndescription=level 40 %\nstate=holding\nsince=0\nmode=manual\n"
                             "level=40\n");
  const Result status = fanctl({"status"});
  EXPECT_TRUE(contains(status.output, "fanctl hold (pid " + std::to_string(holder) +
                                          ") is waiting to apply profile 'steady' (level 40 %) since "))
      << status.output;
  EXPECT_TRUE(contains(status.output, "fanctl max (pid " + std::to_string(person) + ", uid 0)"))
      << status.output;
  EXPECT_FALSE(contains(status.output, "forged")) << status.output;
  std::filesystem::remove(forged);

  // Free again: the holder takes them.
  ASSERT_EQ(kill(person, SIGINT), 0);
  // Besides checking the exit code this reaps the process, which the later test of a vanished
  // holder's file relies on.
  EXPECT_EQ(waitExit(person, 10s), 0);
  EXPECT_TRUE(waitFor([&] { return fansAt(40) && contains(holderOutput(), "applied: "); }, 20s))
      << holderOutput();
  // A file left by a holder that is gone is not believed, even one the helper's session matches.
  std::string copy = readFile(kHolderDirectory + "/holder-" + std::to_string(holder) + ".state");
  // Only the pid line changes; 4 is the length of "pid=", so for pid 1234 eight characters are
  // replaced. The level and the rest still match the session the helper reports.
  copy.replace(copy.find("pid=" + std::to_string(holder)), 4 + std::to_string(holder).size(),
               "pid=" + std::to_string(person));
  testsupport::writeFile(forged, copy);
  const Result held = fanctl({"status"});
  EXPECT_EQ(count(held.output, "Held by fanctl hold (pid " + std::to_string(holder) + ")"), 1u)
      << held.output;
  // The line for the real holder must be the only claim shown, so the copy adds no second one.
  EXPECT_EQ(count(held.output, "Held by"), 1u) << held.output;
  ASSERT_EQ(kill(holder, SIGINT), 0);
  EXPECT_EQ(waitExit(holder, 15s), 0) << holderOutput();
  EXPECT_TRUE(fansAutomatic());
}

// gtest appends the returned text to the test name, so a new value may hold only letters, digits
// and underscores. SetUp and helperEnvironment compare it with "hwmon"; any other value gets the
// simulated machine.
INSTANTIATE_TEST_SUITE_P(Machines, HolderTest, ::testing::Values("simulated", "hwmon"),
                         [](const auto& info) { return info.param; });

}  // namespace
