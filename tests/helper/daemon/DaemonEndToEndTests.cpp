// The real fan-control-helper and fanctl on a simulated two-fan machine. Every test
// runs in a private mount namespace with a fresh tmpfs on /run, so the helper's fixed
// paths (socket, lock, marker) are the real ones and tests do not collide. The test
// holds the service socket itself and hands it to each helper it starts, as the
// service manager does with socket activation: a client may connect before its
// helper runs, and a helper that exited while idle is simply started again.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper/wire/FanControlIPC.h"
#include "helper/wire/FanControlIdentifiers.h"
#include "platform/ipc/ClientConnection.h"
#include "platform/ipc/ListeningSocket.h"
#include "platform/ipc/ServicePath.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedProfile.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateRun.h"
#include "tests/support/ReachableProgram.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kWork = "/run/oxmere-e2e";
const std::string kState = kWork + "/smc.json";
const std::string kMarker = "/run/oxmere-fan-control.active";

using testsupport::readFile;
using testsupport::spawn;

// Everything a wait looks at is a file under kWork (outputs, the simulated machine) or
// a child process, so a wait sleeps until one of those changes: inotify on kWork and a
// self-pipe written on SIGCHLD.
class Changes {
 public:
  static Changes& instance() {
    static Changes* changes = new Changes;  // lives as long as the process
    return *changes;
  }
  // Before the first look at the condition, so no change can slip in between.
  void arm() { ::inotify_add_watch(watch_, kWork.c_str(), kEvents); }
  // Blocks until something changed or `until` passed.
  void await(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd fds[] = {{watch_, POLLIN, 0}, {childExited_[0], POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) return;
    char drain[4096];
    while (::read(watch_, drain, sizeof drain) > 0) {
    }
    while (::read(childExited_[0], drain, sizeof drain) > 0) {
    }
  }

 private:
  static constexpr uint32_t kEvents =
      IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;
  static inline int childExitedWrite_ = -1;

  Changes() {
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (::pipe2(childExited_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    childExitedWrite_ = childExited_[1];
    struct sigaction action {};
    action.sa_handler = [](int) {
      const int saved = errno;
      (void)!::write(childExitedWrite_, "x", 1);
      errno = saved;
    };
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
  }

  int watch_ = -1;
  int childExited_[2] = {-1, -1};
};

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto& changes = Changes::instance();
  for (;;) {
    changes.arm();
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    changes.await(deadline);
  }
}

// The exit status of a child, once it has ended (-1 for a signal); none on time-out.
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

bool isManual(std::uint8_t mode) { return mode == 1 || mode == 2; }

using testsupport::ReachableProgram;

// A copy under kWork that an ordinary user can run wherever the checkout lives.
ReachableProgram reachableCopy(const std::string& program) {
  auto copy = testsupport::reachableCopy(program, kWork + "/ordinary-user", BUILD_DIR);
  if (copy.path.empty()) {
    ADD_FAILURE() << "cannot list the libraries of " << program;
    return {program, {}};
  }
  return copy;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::enterPrivateRun("private mount namespace, the helper's root check");
    if (IsSkipped() || HasFatalFailure()) return;
    socket_.emplace(testsupport::stageHelper(kWork, kState));
  }

  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  static std::string socketPath() { return platform::ipc::servicePath(FanControlIdentifiers::helperID()); }

  pid_t track(pid_t pid) {
    children_.push_back(pid);
    return pid;
  }

  // Starts a helper on the test's socket.
  pid_t startHelper(const std::string& program = HELPER_PATH,
                    std::optional<rlim_t> descriptorLimit = std::nullopt) {
    helper_ = track(spawn({{program},
                           {"OXMERE_SMC_STATE=" + kState},
                           kWork + "/helper-" + std::to_string(++helperRuns_) + ".log",
                           socket_->descriptor(),
                           std::nullopt,
                           descriptorLimit}));
    return helper_;
  }

  // Starts a helper unless one runs (what the service manager does for a waiting client).
  void ensureHelper() {
    int status = 0;
    if (helper_ > 0 && waitpid(helper_, &status, WNOHANG) == 0) return;
    startHelper();
  }

  pid_t startFanctl(const std::vector<std::string>& arguments, const std::string& output,
                    const std::string& program = FANCTL_PATH) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return track(spawn({argv, {}, output, -1, std::nullopt, std::nullopt}));
  }

  struct Result {
    std::optional<int> status;
    std::string output;
  };

  // Runs fanctl to its end, keeping a helper available meanwhile.
  Result runFanctl(const std::vector<std::string>& arguments, const std::string& program = FANCTL_PATH) {
    const std::string output = kWork + "/fanctl-" + std::to_string(++fanctlRuns_) + ".out";
    const pid_t pid = startFanctl(arguments, output, program);
    Result result;
    waitFor(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) == pid) {
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
          }
          ensureHelper();
          return false;
        },
        30s);
    result.output = readFile(output);
    return result;
  }

  std::vector<platform::smc::SimulatedMachine::FanStatus> fans() {
    platform::smc::SimulatedMachine machine{std::filesystem::path(kState)};
    return machine.status().fans;
  }
  bool fansManual() {
    const auto all = fans();
    return !all.empty() &&
           std::all_of(all.begin(), all.end(), [](const auto& fan) { return isManual(fan.mode); });
  }
  bool fansAutomatic() {
    const auto all = fans();
    return !all.empty() &&
           std::none_of(all.begin(), all.end(), [](const auto& fan) { return isManual(fan.mode); });
  }

  // Starts `fanctl max` and waits until its session holds the fans.
  pid_t startMaximumCooling(const std::string& output, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"max"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const pid_t client = startFanctl(arguments, output);
    EXPECT_TRUE(waitFor(
        [&] {
          ensureHelper();
          return readFile(output).find("Session started") != std::string::npos;
        },
        20s))
        << readFile(output);
    EXPECT_TRUE(fansManual());
    return client;
  }

  std::optional<platform::ipc::ListeningSocket> socket_;
  std::vector<pid_t> children_;
  pid_t helper_ = -1;
  int helperRuns_ = 0;
  int fanctlRuns_ = 0;
};

nlohmann::json lastJsonLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (line.starts_with("{")) last = line;
  }
  return nlohmann::json::parse(last, nullptr, false);
}

// ---- the command line ----

TEST_F(DaemonTest, SelfTestPrintsOkForRootAndForOrdinaryUsers) {
  const ReachableProgram ordinary = reachableCopy(HELPER_PATH);
  for (std::optional<uid_t> user : {std::optional<uid_t>(), std::optional<uid_t>(65534)}) {
    const std::string output = kWork + "/selftest.out";
    const std::string program = user ? ordinary.path : HELPER_PATH;
    const auto environment = user ? ordinary.environment : std::vector<std::string>{};
    const pid_t pid = track(spawn({{program, "--selftest"}, environment, output, -1, user, std::nullopt}));
    EXPECT_EQ(waitExit(pid, 10s), 0) << readFile(output);
    EXPECT_EQ(readFile(output), "fan-control-helper: ok\n");
  }
}

TEST_F(DaemonTest, WithoutArgumentsAnOrdinaryUserIsTurnedAway) {
  const ReachableProgram ordinary = reachableCopy(HELPER_PATH);
  const pid_t pid =
      track(spawn({{ordinary.path}, ordinary.environment, kWork + "/user.out", -1, 65534, std::nullopt}));
  EXPECT_EQ(waitExit(pid, 10s), 1);
  EXPECT_EQ(readFile(kWork + "/user.out"),
            "fan-control-helper: must run as root (it is started by the service manager)\n");
}

// Everything under /run but the test's own directory.
std::vector<std::string> runEntries() {
  std::vector<std::string> entries;
  for (auto it = std::filesystem::recursive_directory_iterator("/run"); it != decltype(it)(); ++it) {
    if (it->path() == kWork) {
      it.disable_recursion_pending();
      continue;
    }
    entries.push_back(it->path().string());
  }
  return entries;
}

TEST_F(DaemonTest, HelpVersionAndUnknownArgumentsTouchNothing) {
  socket_.reset();  // /run holds only the test's directory now
  ASSERT_EQ(runEntries(), std::vector<std::string>{});
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string outputStart;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: fan-control-helper"},
      {{"-h"}, 0, "usage: fan-control-helper"},
      {{"--version"}, 0, "fan-control-helper "},
      {{"--bogus"}, 2, "fan-control-helper: unknown argument '--bogus'\nusage: fan-control-helper"},
      {{"run"}, 2, "fan-control-helper: unknown argument 'run'\nusage:"},
      {{"--selftest", "--bogus"}, 0, "fan-control-helper: ok\n"},
  };
  for (const auto& test : cases) {
    std::vector<std::string> argv{HELPER_PATH};
    argv.insert(argv.end(), test.arguments.begin(), test.arguments.end());
    const std::string output = kWork + "/arguments.out";
    const pid_t pid =
        track(spawn({argv, {"OXMERE_SMC_STATE=" + kState}, output, -1, std::nullopt, std::nullopt}));
    EXPECT_EQ(waitExit(pid, 10s), test.status) << test.arguments[0] << ": " << readFile(output);
    EXPECT_TRUE(readFile(output).starts_with(test.outputStart)) << readFile(output);
    EXPECT_EQ(runEntries(), std::vector<std::string>{}) << test.arguments[0];
  }
}

// ---- who may connect ----

TEST_F(DaemonTest, NoHelperIsAClearError) {
  socket_.reset();  // nothing at the path
  const pid_t missing = startFanctl({"status"}, kWork + "/missing.out");
  EXPECT_EQ(waitExit(missing, 10s), 3);
  EXPECT_NE(readFile(kWork + "/missing.out").find("no helper is running"), std::string::npos);

  {  // a stale socket file: bound once, nobody listens any more
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  const pid_t stale = startFanctl({"max"}, kWork + "/stale.out");
  EXPECT_EQ(waitExit(stale, 10s), 3);
  EXPECT_NE(readFile(kWork + "/stale.out").find("no helper serves"), std::string::npos);
}

TEST_F(DaemonTest, OnlyTheAdmittedProgramGetsThrough) {
  startHelper();
  // This test program is not the admitted one: closed before any command runs.
  platform::ipc::ClientConnection raw(socketPath());
  try {
    raw.call(1);
    ADD_FAILURE() << "the helper answered a client it does not admit";
  } catch (const platform::ipc::ClientConnection::Error& error) {
    EXPECT_EQ(error.kind(), platform::ipc::ClientConnection::Error::Kind::closedByService);
  }
  // Nor is an identical copy of fanctl at another path (beside a lib/ where it finds
  // the build's libraries, as the programs in bin/ do).
  std::filesystem::create_directories(kWork + "/copy/bin");
  std::filesystem::create_directory_symlink(
      std::filesystem::path(FANCTL_PATH).parent_path().parent_path() / "lib", kWork + "/copy/lib");
  const std::string copy = kWork + "/copy/bin/fanctl-copy";
  std::filesystem::copy_file(FANCTL_PATH, copy);
  chmod(copy.c_str(), 0755);
  const Result refused = runFanctl({"max", "--for", "1"}, copy);
  EXPECT_EQ(refused.status, 4) << refused.output;
  EXPECT_NE(refused.output.find("closed the connection: this program (" + copy +
                                ") is not the admitted client program " FANCTL_PATH),
            std::string::npos)
      << refused.output;
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(std::filesystem::exists(kMarker));

  const Result served = runFanctl({"status"});
  EXPECT_EQ(served.status, 0) << served.output;
  EXPECT_NE(served.output.find("Fans under automatic control"), std::string::npos) << served.output;
}

TEST_F(DaemonTest, StatusOfAFanlessMachineSaysOnlyWhatIsTrue) {
  platform::smc::SimulatedMachine::create(kState, *platform::smc::SimulatedProfile::named("fanless-m2"));
  const Result status = runFanctl({"status"});
  EXPECT_EQ(status.status, 6) << status.output;
  EXPECT_NE(
      status.output.find("found no fans to drive: the SMC reports none, or its fan count cannot be read"),
      std::string::npos)
      << status.output;
  EXPECT_EQ(status.output.find("automatic control"), std::string::npos) << status.output;

  const Result watched = runFanctl({"status", "--watch", "--for", "0.5"});
  EXPECT_NE(watched.output.find("No control  [noFans]"), std::string::npos) << watched.output;
  EXPECT_EQ(watched.output.find("Automatic"), std::string::npos) << watched.output;
}

TEST_F(DaemonTest, MalformedFramesFromAnAdmittedClientCloseOnlyThatConnection) {
  startHelper(TEST_HELPER_PATH);
  const std::vector<std::string> garbage{
      std::string("\0\0\0\0", 4),            // empty frame
      std::string("\xff\xff\xff\xff\0", 5),  // far over the size limit
      std::string("\0\0\0\x01\x09", 5),      // unknown method
      std::string("\0\0\0\x03\0xy", 7),      // data on a method that takes none
  };
  for (const auto& frame : garbage) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte = 0;
    // End of stream, or a reset when the helper left bytes of the frame unread.
    const ssize_t got = read(fd, &byte, 1);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET))
        << "the helper kept a connection that sent garbage";
    close(fd);
  }
  platform::ipc::ClientConnection client(socketPath());
  const auto response = FanControlIPC::decode(client.call(0));
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->succeeded);
  EXPECT_EQ(response->snapshot.fans.size(), 2u);
  int status = 0;
  EXPECT_EQ(waitpid(helper_, &status, WNOHANG), 0) << "the helper ended";
}

// ---- the fans always go back ----

// A client holding connections open must not take what handing the fans back needs:
// under a low descriptor limit the helper serves a bounded number of connections, refuses
// the rest, and still restores the fans when the session's owner goes.
TEST_F(DaemonTest, HeldConnectionsCannotKeepTheFansManual) {
  using platform::ipc::ClientConnection;
  constexpr std::size_t kDescriptorLimit = 128;
  startHelper(TEST_HELPER_PATH, kDescriptorLimit);
  std::optional<ClientConnection> owner(std::in_place, socketPath());
  const auto started = FanControlIPC::decode(owner->call(1));
  ASSERT_TRUE(started && started->succeeded);
  ASSERT_TRUE(fansManual());

  // Far more connections than the limit has descriptors for; the served ones are held.
  std::vector<std::unique_ptr<ClientConnection>> held;
  int refused = 0;
  for (int i = 0; i < 150; ++i) {
    try {
      auto client = std::make_unique<ClientConnection>(socketPath(), 3s);
      const auto status = FanControlIPC::decode(client->call(0));
      ASSERT_TRUE(status && status->succeeded) << "connection " << i;
      held.push_back(std::move(client));
    } catch (const ClientConnection::Error& error) {
      ASSERT_EQ(error.kind(), ClientConnection::Error::Kind::closedByService)
          << "connection " << i << ": " << error.what();
      ++refused;
    }
  }
  EXPECT_GT(held.size(), 0u);
  EXPECT_GT(refused, 0) << "nothing bounded the connections";
  // What restoring needs is still there: descriptors to spare, not the last one or two
  // that a closing connection happens to free.
  const std::filesystem::path descriptors = "/proc/" + std::to_string(helper_) + "/fd";
  const auto open =
      std::distance(std::filesystem::directory_iterator(descriptors), std::filesystem::directory_iterator());
  EXPECT_GE(kDescriptorLimit - static_cast<std::size_t>(open), 16u) << open << " descriptors open";

  owner.reset();
  EXPECT_TRUE(waitFor([&] { return fansAutomatic(); }, 5s)) << "the fans stayed manual";
  for (const auto& client : {held.front().get(), held.back().get()}) {
    const auto status = FanControlIPC::decode(client->call(0));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->succeeded) << (status->error ? "an error" : "");
    EXPECT_EQ(status->snapshot.stopReason, FanControlStopReason::appDisconnected);
    for (const auto& fan : status->snapshot.fans) EXPECT_FALSE(fan.isManuallyControlled);
  }

  // Places free up as connections close; each refused attempt is a round trip to the
  // helper, which meanwhile winds the closed ones down.
  held.clear();
  bool servedAgain = false;
  for (const auto deadline = Clock::now() + 10s; !servedAgain && Clock::now() < deadline;) {
    try {
      ClientConnection next(socketPath(), 3s);
      servedAgain = FanControlIPC::decode(next.call(0)).has_value();
    } catch (const ClientConnection::Error&) {
    }
  }
  EXPECT_TRUE(servedAgain);
}

TEST_F(DaemonTest, SessionsBelongToTheirConnectionAndHeartbeatsKeepThemAlive) {
  const std::string output = kWork + "/manual.out";
  const auto begin = Clock::now();
  const pid_t owner = startFanctl({"manual", "40"}, output);
  ASSERT_TRUE(waitFor(
      [&] {
        ensureHelper();
        return readFile(output).find("Session started") != std::string::npos;
      },
      20s))
      << readFile(output);
  for (const auto& fan : fans()) {
    EXPECT_EQ(fan.mode, 1);
    EXPECT_DOUBLE_EQ(fan.targetRPM, fan.minimumRPM + (fan.maximumRPM - fan.minimumRPM) * 0.4);
  }

  // Every other connection is another session: it may not take over or change it.
  const Result second = runFanctl({"curve", "hottestSoC:40=50,80=100", "--for", "1"});
  EXPECT_EQ(second.status, 5) << second.output;
  EXPECT_NE(second.output.find("alreadyControlled"), std::string::npos) << second.output;

  // The owner's heartbeats carry the session past the 7-second limit: watched throughout.
  const auto watched = std::chrono::duration_cast<std::chrono::milliseconds>(begin + 9s - Clock::now());
  const bool dropped = waitFor(
      [&] {
        int status = 0;
        return waitpid(owner, &status, WNOHANG) != 0 || !fansManual();
      },
      watched);
  EXPECT_FALSE(dropped) << readFile(output);

  // Automatic control is granted to any session, and the owner is told.
  const Result restored = runFanctl({"auto"});
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_TRUE(fansAutomatic());
  EXPECT_EQ(waitExit(owner, 5s), 8);
  EXPECT_NE(readFile(output).find("another request for automatic control"), std::string::npos)
      << readFile(output);
}

TEST_F(DaemonTest, InterruptedClientAsksForAutomaticControl) {
  for (int signalNumber : {SIGINT, SIGTERM}) {
    const std::string output = kWork + "/interrupted-" + std::to_string(signalNumber) + ".out";
    const pid_t client = startMaximumCooling(output);
    ASSERT_EQ(kill(client, signalNumber), 0);
    EXPECT_EQ(waitExit(client, 10s), 0) << readFile(output);
    EXPECT_NE(readFile(output).find("Fans under automatic control"), std::string::npos) << readFile(output);
    EXPECT_TRUE(fansAutomatic());
    EXPECT_FALSE(std::filesystem::exists(kMarker));
  }
}

TEST_F(DaemonTest, TerminationDuringASessionRestoresTheFansAndExitsZero) {
  startMaximumCooling(kWork + "/max.out");
  ASSERT_EQ(kill(helper_, SIGTERM), 0);
  EXPECT_EQ(waitExit(helper_, 10s), 0);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(std::filesystem::exists(kMarker));
}

// A driver that refuses every write to fan 1's mode: SIGTERM still ends the helper at
// once, fan 0 handed back, with status 3 and the marker kept for the next start.
TEST_F(DaemonTest, TerminationWithAFanThatCannotBeHandedBackExitsThreeAndKeepsTheMarker) {
  startMaximumCooling(kWork + "/max.out");
  {
    platform::smc::SimulatedMachine machine{std::filesystem::path(kState)};
    platform::smc::SimulatedFault refused;
    refused.kind = platform::smc::SimulatedFault::Kind::failWrite;
    refused.key = "F1md";
    refused.result = 0x86;
    machine.addFault(refused);
  }
  ASSERT_EQ(kill(helper_, SIGTERM), 0);
  EXPECT_EQ(waitExit(helper_, 20s), 3) << "the helper must end, and say the hand-back is incomplete";
  const auto after = fans();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_FALSE(isManual(after[0].mode)) << "fan 0 goes back whatever fan 1 does";
  EXPECT_TRUE(isManual(after[1].mode));
  EXPECT_TRUE(std::filesystem::exists(kMarker));

  // With the driver answering again, the next helper finishes the job.
  {
    platform::smc::SimulatedMachine machine{std::filesystem::path(kState)};
    machine.clearFaults();
  }
  const Result status = runFanctl({"--json", "status"});
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(std::filesystem::exists(kMarker));
}

TEST_F(DaemonTest, AHelperKilledMidSessionIsRecoveredByTheNextOne) {
  startMaximumCooling(kWork + "/max.out");
  ASSERT_EQ(kill(helper_, SIGKILL), 0);
  EXPECT_EQ(waitExit(helper_, 10s), -1);
  EXPECT_TRUE(fansManual()) << "a killed helper cannot restore";
  EXPECT_TRUE(std::filesystem::exists(kMarker));

  // The first command a new helper answers already sees the fans restored.
  const Result status = runFanctl({"--json", "status"});
  EXPECT_EQ(status.status, 0) << status.output;
  const auto reply = lastJsonLine(status.output);
  ASSERT_TRUE(reply.is_object()) << status.output;
  EXPECT_EQ(reply["succeeded"], true);
  EXPECT_EQ(reply["snapshot"]["stopReason"], "recovery");
  for (const auto& fan : reply["snapshot"]["fans"]) EXPECT_EQ(fan["isManuallyControlled"], false);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(std::filesystem::exists(kMarker));
}

TEST_F(DaemonTest, KillingTheOwningClientRestoresAtOnce) {
  const pid_t client = startMaximumCooling(kWork + "/max.out");
  // A second client watches (and keeps the helper from its idle exit).
  const std::string watched = kWork + "/watch.out";
  const pid_t watcher = startFanctl({"--json", "status", "--watch"}, watched);
  ASSERT_TRUE(waitFor([&] { return !readFile(watched).empty(); }, 10s));

  ASSERT_EQ(kill(client, SIGKILL), 0);
  EXPECT_TRUE(waitFor([&] { return fansAutomatic(); }, 3s));
  EXPECT_TRUE(waitFor([&] { return readFile(watched).find("\"appDisconnected\"") != std::string::npos; }, 5s))
      << readFile(watched);
  const auto reply = lastJsonLine(readFile(watched));
  EXPECT_EQ(reply["snapshot"]["isCooling"], false);
  kill(watcher, SIGTERM);
  EXPECT_EQ(waitExit(watcher, 5s), 0);
}

TEST_F(DaemonTest, AClientThatStopsItsHeartbeatsLosesTheSession) {
  const std::string output = kWork + "/max.out";
  const auto begin = Clock::now();
  const pid_t client = startMaximumCooling(output, {"--heartbeat", "0"});
  // fanctl polls the status and sees the helper end the session.
  const auto status = waitExit(client, 20s);
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_EQ(status, 8) << readFile(output);
  EXPECT_NE(readFile(output).find("heartbeatLost"), std::string::npos) << readFile(output);
  EXPECT_GE(elapsed, 6.0);  // the first watchdog tick with a heartbeat older than 7 s
  EXPECT_LE(elapsed, 15.0);
  EXPECT_TRUE(fansAutomatic());
}

TEST_F(DaemonTest, AnIdleHelperExitsAboutASecondAfterTheLastConnectionCloses) {
  const Result status = runFanctl({"status"});
  ASSERT_EQ(status.status, 0) << status.output;
  const auto closed = Clock::now();
  EXPECT_EQ(waitExit(helper_, 5s), 0);
  const double elapsed = std::chrono::duration<double>(Clock::now() - closed).count();
  EXPECT_GE(elapsed, 0.5);
  EXPECT_LE(elapsed, 3.0);
  EXPECT_TRUE(fansAutomatic());
}

}  // namespace
