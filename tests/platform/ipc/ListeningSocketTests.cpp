/*
 * Tests the two ways ListeningSocket comes by its socket, binding a file at a path or taking over
 * descriptor 3 from a service manager, and the mapping from service name to path. The helpers
 * build stale and live sockets with plain system calls, so the class is judged against something
 * independent of it. Activation cases run in a forked child, because they replace descriptor 3 and
 * change the environment; the exit status tells which check failed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "platform/ipc/ListeningSocket.h"
#include "platform/ipc/ServicePath.h"
#include "tests/platform/ipc/IpcTestSupport.h"

using namespace oxmere;

namespace fs = std::filesystem;
using platform::foundation::UniqueFd;
using platform::ipc::ListeningSocket;

namespace {

// The zeroed structure supplies the terminating null, so the path must be shorter than sun_path.
sockaddr_un address(const std::string& path) {
  sockaddr_un out{};
  out.sun_family = AF_UNIX;
  std::memcpy(out.sun_path, path.data(), path.size());
  return out;
}

// A socket file with nobody behind it, as a crashed daemon leaves it.
void makeStaleSocket(const std::string& path) {
  // Closed on return, but closing a bound socket does not remove its file.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  const auto where = address(path);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
}

// Returns an empty descriptor on failure. Nobody needs to accept: the backlog is enough for
// canConnect to succeed.
UniqueFd rawListener(const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  const auto where = address(path);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) return {};
  if (::listen(socket.get(), 4) != 0) return {};
  return socket;
}

bool canConnect(const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  const auto where = address(path);
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
}

std::string content(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ListeningSocketTest : public ::testing::Test {
 protected:
  ipctest::TemporaryDirectory dir;
  std::string path = dir.file("service.sock");
};

TEST_F(ListeningSocketTest, BoundSocketIsOpenToEveryoneAndRemovedWhenClosed) {
  {
    const auto socket = ListeningSocket::bind(path);
    struct stat status {};
    // lstat looks at the path itself, so a link to a socket would not pass for one.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Connecting needs write permission on the socket file, so 0666 lets any user reach it; a
    // usual umask of 022 would have left 0755 from a plain bind.
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    EXPECT_EQ(socket.path(), path);
    EXPECT_FALSE(socket.activated());
    EXPECT_TRUE(canConnect(path));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(ListeningSocketTest, StaleSocketIsReplaced) {
  makeStaleSocket(path);
  ASSERT_TRUE(fs::is_socket(fs::symlink_status(path)));
  ASSERT_FALSE(canConnect(path));
  const auto socket = ListeningSocket::bind(path);
  EXPECT_TRUE(canConnect(path));
}

TEST_F(ListeningSocketTest, LiveSocketIsLeftToItsOwner) {
  const UniqueFd live = rawListener(path);
  ASSERT_TRUE(live);
  try {
    ListeningSocket::bind(path);
    ADD_FAILURE() << "bound over a live socket";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }
  // The refused bind must not have removed the live socket's file on its way out.
  EXPECT_TRUE(canConnect(path));
}

TEST_F(ListeningSocketTest, AnythingButASocketAtThePathIsNeverTouched) {
  const std::string target = dir.file("target");
  std::ofstream(target) << "precious";
  const std::string staleTarget = dir.file("stale.sock");
  makeStaleSocket(staleTarget);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Three of the cases are links, because following one could remove or create a file elsewhere.
  // The checks below therefore look at the link targets as well as at the path.
  const Case cases[] = {
      {"link to a file", [&] { fs::create_symlink(target, path); }},
      {"link to a stale socket", [&] { fs::create_symlink(staleTarget, path); }},
      {"dangling link", [&] { fs::create_symlink(dir.file("nowhere"), path); }},
      {"regular file", [&] { std::ofstream(path) << "data"; }},
      {"directory", [&] { fs::create_directory(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const auto before = fs::symlink_status(path).type();
    EXPECT_THROW(ListeningSocket::bind(path), std::system_error);
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    EXPECT_EQ(content(target), "precious");
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(staleTarget)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("nowhere"))));
    // Removes a link itself and not its target, so target and the stale socket are still there for
    // the next case.
    fs::remove_all(path);
  }
}

TEST_F(ListeningSocketTest, ClosingLeavesASocketFileThatIsNoLongerItsOwn) {
  auto first = std::make_unique<ListeningSocket>(ListeningSocket::bind(path));
  // Frees the name while the first socket is open, so the second can bind a new file there. The
  // path is then the same for both, and closing the first must not go by the name alone.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const auto second = ListeningSocket::bind(path);
  first.reset();
  EXPECT_TRUE(canConnect(path));
}

bool activationVariablesRemoved() {
  return !std::getenv("LISTEN_PID") && !std::getenv("LISTEN_FDS") && !std::getenv("LISTEN_FDNAMES");
}

TEST_F(ListeningSocketTest, ActivatedSocketIsUsedInsteadOfBinding) {
  const UniqueFd passed = rawListener(path);
  ASSERT_TRUE(passed);
  const std::string unused = dir.file("unused.sock");
  const int status = ipctest::inActivatedChild(passed.get(), nullptr, [&] {
    const auto socket = ListeningSocket::open(unused);
    if (!socket.activated()) return 1;
    if (socket.descriptor() != 3 || socket.path() != path) return 2;
    // Variables left in place would be inherited by programs started later.
    if (!activationVariablesRemoved()) return 3;
    if (fs::exists(fs::symlink_status(unused))) return 4;
    if (!canConnect(path)) return 5;
    // Returns at once, because canConnect has just left a connection in the queue.
    UniqueFd accepted(::accept(socket.descriptor(), nullptr, nullptr));
    return accepted ? 0 : 6;
  });
  EXPECT_EQ(status, 0);
  // The service manager's socket file stays: it is not ours to remove.
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(path)));
}

TEST_F(ListeningSocketTest, ActivationForAnotherProcessIsIgnored) {
  const UniqueFd passed = rawListener(path);
  const std::string own = dir.file("own.sock");
  // Process 1 is never the forked child, so the passed descriptor must be ignored and the child's
  // own path bound.
  const int status = ipctest::inActivatedChild(passed.get(), "1", [&] {
    const auto socket = ListeningSocket::open(own);
    if (socket.activated() || socket.path() != own) return 1;
    return std::getenv("LISTEN_PID") ? 0 : 2;  // meant for someone else: left alone
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ListeningSocketTest, ActivatedDescriptorMustBeAListeningUnixStreamSocket) {
  const UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd unlistened(::socket(AF_UNIX, SOCK_STREAM, 0));
  const UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM, 0));
  UniqueFd internet(::socket(AF_INET, SOCK_STREAM, 0));
  // Made to listen so that the address family is the one thing wrong with it. Where IPv4 sockets
  // cannot be had, the descriptor is negative and the loop skips it.
  if (internet && ::listen(internet.get(), 1) != 0) internet.reset();
  for (const int descriptor : {directory.get(), unlistened.get(), datagram.get(), internet.get()}) {
    if (descriptor < 0) continue;
    SCOPED_TRACE(descriptor);
    const int status = ipctest::inActivatedChild(descriptor, nullptr, [&] {
      const auto socket = ListeningSocket::open(dir.file("x.sock"));
      return 0;
    });
    // inActivatedChild gives 92 for std::system_error, so neither a normal return nor another kind
    // of exception passes.
    EXPECT_EQ(status, 92);
  }
}

TEST(ServicePathTest, IsDerivedFromTheServiceName) {
  EXPECT_EQ(platform::ipc::servicePath("fr.brindlecraft.perlwick.fan-control"),
            "/run/fr.brindlecraft.perlwick.fan-control.sock");
  // The explicit length keeps the null byte inside "a\0b". With "/run/" and ".sock" the last name
  // makes a path of 130 characters, more than the 108 bytes Linux has for a socket address path.
  const std::string badNames[] = {"", ".", "..", "a/b", std::string("a\0b", 3), std::string(120, 'n')};
  for (const auto& bad : badNames) {
    EXPECT_THROW(platform::ipc::servicePath(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
