/*
 * Judges real processes on the far end of a Unix socket with PeerCheck, and files in a temporary
 * directory with checkExecutableFile. The fixture binds a private listener; most cases then fork a
 * child that connects and replaces itself with a prepared executable, accept the connection and
 * hand its descriptor to check(). The order matters: the child must be running its new program
 * before the check, and must be killed and reaped before the next one starts. PeerCheckTest cases
 * run once for each value of the bool given to PeerCheck's constructor, and need root to create
 * the owners they ask for.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/foundation/UniqueFd.h"
#include "platform/ipc/PeerCheck.h"
#include "tests/platform/ipc/IpcTestSupport.h"

using namespace oxmere;

namespace fs = std::filesystem;
using platform::foundation::UniqueFd;
using platform::ipc::PeerCheck;
using Outcome = PeerCheck::Outcome;

namespace {

constexpr uid_t kOtherUser = 1;  // "daemon" on Debian

// The error_code overload turns a vanished process or an unreadable link into an empty string
// instead of an exception, so this can be polled while the child is still changing programs.
std::string exeOf(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Peers made to order: a child connects to a private listening socket and then runs
// the program the case asks for; the test accepts and checks that connection.
class PeerCheckTest : public ::testing::TestWithParam<bool> {
 public:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs; it finds child at -1
    // and does nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "peers with root-owned executables need root";
    listening.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    address.sun_family = AF_UNIX;
    const std::string path = dir.file("check.sock");
    // The copy leaves out the terminator. The address is value-initialised, so the byte after a
    // path shorter than sun_path is already zero.
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The backlog lets a child's connect finish before the test calls accept4, so the child can go
    // on to exec or exit meanwhile.
    ASSERT_EQ(::listen(listening.get(), 8), 0);
  }
  void TearDown() override {
    // The guard is essential: with child at -1, kill would signal every process that root may
    // signal. The waitpid reaps the child so that its pid is really gone.
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  // A copy of a small program, with the given mode and owner.
  std::string program(const std::string& name, mode_t mode, uid_t owner = 0) {
    const std::string path = dir.file(name);
    // copy_file throws when the target exists, so a name can be used once per temporary directory.
    // The chmod below sets the exact mode, whatever the umask.
    fs::copy_file("/bin/sleep", path);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // Connects from a child that then runs executable, and accepts that connection.
  UniqueFd peerRunning(const std::string& executable) {
    child = ::fork();
    if (child == 0) {
      // Left without SOCK_CLOEXEC on purpose: the connection has to stay open in the program
      // started by execl.
      const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
      ::execl(executable.c_str(), executable.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(2);
    }
    // Until execl succeeds the child's exe link names the test binary, and a check made then would
    // judge the wrong program. The link in /proc is resolved, so the expected path is made
    // canonical too. Connecting comes before execl, so a match also means a connection is waiting.
    const std::string expected = fs::canonical(executable).string();
    EXPECT_TRUE(ipctest::waitUntil([&] { return exeOf(child) == expected; }));
    return UniqueFd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  PeerCheck checkFor(const std::string& admitted) const { return PeerCheck(admitted, GetParam()); }

  ipctest::TemporaryDirectory dir;
  UniqueFd listening;
  sockaddr_un address{};
  // Is -1 whenever no child needs killing; TearDown relies on it.
  pid_t child = -1;
};

TEST_P(PeerCheckTest, AdmitsOnlyTheTrustedAdmittedProgram) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    // A function, because the admitted path may depend on the peer's program, whose path is known
    // only inside the loop.
    std::function<std::string(PeerCheckTest&, const std::string&)> admitted;  // from the peer's program
    Outcome expected;
  };
  const auto same = [](PeerCheckTest&, const std::string& peer) { return peer; };
  const Case cases[] = {
      {"the admitted program", 0755, 0, same, Outcome::admitted},
      {"read-only for everyone", 0555, 0, same, Outcome::admitted},
      {"admitted path through a link", 0755, 0,
       [](PeerCheckTest& t, const std::string& peer) {
         const std::string link = t.dir.file("link");
         fs::create_symlink(peer, link);
         return link;
       },
       Outcome::admitted},
      {"group may write", 0775, 0, same, Outcome::untrustedExecutable},
      {"others may write", 0757, 0, same, Outcome::untrustedExecutable},
      {"not owned by root", 0755, kOtherUser, same, Outcome::untrustedExecutable},
      {"an identical copy elsewhere", 0755, 0,
       [](PeerCheckTest& t, const std::string&) { return t.program("other", 0755); }, Outcome::otherProgram},
      {"admitted file missing", 0755, 0,
       [](PeerCheckTest& t, const std::string&) { return t.dir.file("absent"); }, Outcome::admittedMissing},
  };
  // Numbers the copies app0, app1 and so on, since all cases share one directory and program()
  // can't overwrite a file.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string peerProgram = program("app" + std::to_string(index++), c.mode, c.owner);
    const std::string admitted = c.admitted(*this, peerProgram);
    const UniqueFd connection = peerRunning(peerProgram);
    ASSERT_TRUE(connection);
    const auto verdict = checkFor(admitted).check(connection.get());
    EXPECT_EQ(verdict.outcome, c.expected) << platform::ipc::describe(verdict.outcome);
    // The peer must be reported for refusals as well as for admission.
    ASSERT_TRUE(verdict.peer);
    EXPECT_EQ(verdict.peer->pid, child);
    // Ends this case's peer before the next fork overwrites child. Resetting it to -1 afterwards
    // stops the fixture's own TearDown from signalling a pid that has been reaped and may be
    // reused.
    TearDown();
    child = -1;
  }
}

// The child connects and exits without running another program, so its connection is still queued
// when the process behind it no longer exists.
TEST_P(PeerCheckTest, PeerThatExitedIsRefused) {
  const std::string peerProgram = program("app", 0755);
  child = ::fork();
  if (child == 0) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  child = -1;
  // A zero status proves that the connect succeeded; otherwise accept4 below would block with
  // nothing to accept.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const UniqueFd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection);
  EXPECT_EQ(checkFor(peerProgram).check(connection.get()).outcome, Outcome::peerGone);
}

TEST_P(PeerCheckTest, SocketWithoutPeerProcessIsRefused) {
  const UniqueFd notConnected(::socket(AF_UNIX, SOCK_STREAM, 0));
  EXPECT_EQ(checkFor("/bin/sleep").check(notConnected.get()).outcome, Outcome::noCredentials);
}

// The shared file check behind both the peer check and fanctl's diagnosis: the first
// failing condition wins, and the owner and mode reported are those of the file judged.
TEST(ExecutableFileCheckTest, NamesTheFirstFailingCondition) {
  using platform::ipc::ExecutableCondition;
  if (::geteuid() != 0) GTEST_SKIP() << "owning files as another user needs root";
  ipctest::TemporaryDirectory dir;
  const std::string admitted = dir.file("app");
  fs::copy_file("/bin/sleep", admitted);
  fs::create_symlink(admitted, dir.file("via-link"));
  // The hard link is the same inode under a second path. Expecting otherProgram for it shows that
  // the path decides, not the file's identity.
  ASSERT_EQ(::link(admitted.c_str(), dir.file("hard-link").c_str()), 0);
  fs::create_directory(dir.file("folder"));
  // Fixes the mode whatever the umask, so that the directory case can fail on nothing but the file
  // type.
  ASSERT_EQ(::chmod(dir.file("folder").c_str(), 0755), 0);

  struct Case {
    const char* name;
    std::string self, admitted;
    uid_t owner;
    mode_t mode;
    ExecutableCondition expected;
  };
  // Two cases fail on two counts to pin the order: with both files missing admittedMissing wins,
  // and with owner 1 and mode 0777 the owner is named before the mode.
  const Case cases[] = {
      {"trusted", admitted, admitted, 0, 0755, ExecutableCondition::admitted},
      {"through a symbolic link", dir.file("via-link"), admitted, 0, 0555, ExecutableCondition::admitted},
      {"admitted missing comes first", dir.file("absent"), dir.file("gone"), 0, 0755,
       ExecutableCondition::admittedMissing},
      {"self missing", dir.file("absent"), admitted, 0, 0755, ExecutableCondition::otherProgram},
      {"same file at another path", dir.file("hard-link"), admitted, 0, 0755,
       ExecutableCondition::otherProgram},
      {"a directory", dir.file("folder"), dir.file("folder"), 0, 0755, ExecutableCondition::notRegularFile},
      {"owner before mode", admitted, admitted, kOtherUser, 0777, ExecutableCondition::notOwnedByRoot},
      {"group may write", admitted, admitted, 0, 0775, ExecutableCondition::writableByGroupOrOthers},
      {"others may write", admitted, admitted, 0, 0757, ExecutableCondition::writableByGroupOrOthers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owner and mode are set afresh for each case, so cases don't depend on each other. The links
    // lead to this same file and see the same values.
    ASSERT_EQ(::chown(admitted.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(admitted.c_str(), c.mode), 0);
    const auto check = platform::ipc::checkExecutableFile(c.self, c.admitted);
    EXPECT_EQ(check.condition, c.expected);
    if (c.self == admitted) {
      EXPECT_EQ(check.owner, c.owner);
      // The mask drops the file type bits: a regular file's 0100755 becomes 0755.
      EXPECT_EQ(check.mode & 07777, c.mode);
    }
  }
}

// Bool() supplies false and true, which become the test name suffixes StartTime and PeerPidfd.
INSTANTIATE_TEST_SUITE_P(PidfdAndStartTime, PeerCheckTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PeerPidfd" : "StartTime"; });

}  // namespace
