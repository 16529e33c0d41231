/*
 * Runs Listener over real Unix sockets with ClientConnection as the peer, and tests
 * ClientConnection alone against bare sockets. The listener checks which program a peer runs, then
 * offers the connection to the delegate, whose counters show how far a peer got. Tests that need
 * an admitted peer name this test binary as the admitted program, which takes root and a
 * root-owned file; the others name a different program and expect to be closed. Client errors are
 * compared by kind through failureOf.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ipc/ClientConnection.h"
#include "platform/ipc/Listener.h"
#include "tests/platform/ipc/IpcTestSupport.h"

using namespace oxmere;

namespace fs = std::filesystem;
using platform::foundation::UniqueFd;
using platform::ipc::ClientConnection;
using platform::ipc::Connection;
using platform::ipc::Listener;
using Kind = ClientConnection::Error::Kind;

namespace {

// Counts what reaches the service and answers every request with "<method>:<data>".
class RecordingDelegate : public platform::ipc::ListenerDelegate {
 public:
  // The handlers are set whatever the answer is. For a connection that is turned down,
  // DelegateMayTurnAConnectionDown expects the invalidation handler to stay silent.
  bool shouldAcceptNewConnection(Connection& connection) override {
    ++offered;
    connection.setExportedHandler(
        [this](std::uint8_t method, std::string data, Connection::ReplyFunction reply) {
          // Counted before the reply thread starts, so a client that has its answer finds the
          // request already counted. The detached thread holds copies of the reply function and
          // the text and nothing of this delegate.
          ++requests;
          // Answered from another thread, as the service's work queue would.
          std::thread([reply, text = std::to_string(method) + ":" + data] { reply(text); }).detach();
        });
    connection.setInvalidationHandler([this] { ++invalidations; });
    return accept;
  }

  // A plain bool, so set it before the listener starts; the counters are atomic because they
  // change on other threads while the test reads them.
  bool accept = true;
  std::atomic<int> offered{0};
  std::atomic<int> requests{0};
  std::atomic<int> invalidations{0};
};

// The kernel's link to the running program gives the same path however the test was started.
std::string ownExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

// True when this test binary passes the peer check as the admitted program.
bool ownExecutableIsTrusted() {
  // The mask 022 picks the write bits of group and others: mode 0755 leaves 0 and passes, mode
  // 0775 leaves 020 and does not.
  struct stat status {};
  return ::geteuid() == 0 && ::stat(ownExecutable().c_str(), &status) == 0 && status.st_uid == 0 &&
         (status.st_mode & 022) == 0;
}

// Runs the action and returns the kind of the ClientConnection::Error it throws; other exceptions
// pass through. When nothing is thrown the test is marked failed, and systemError is returned just
// to have a value, one that no test here expects.
Kind failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ClientConnection::Error& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no error";
  return Kind::systemError;
}

class ListenerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The delegate's handlers count into this fixture.
    listener.reset();
  }

  void listen(const std::string& admitted,
              std::size_t maximumConnections = Listener::defaultMaximumConnections) {
    listener = std::make_unique<Listener>(
        Listener::Options{socketPath, admitted, ipctest::fiveMethods(),
                          platform::ipc::ListeningSocket::defaultBacklog, maximumConnections},
        delegate);
    listener->activate();
  }
  void listenAsAdmitted(std::size_t maximumConnections = Listener::defaultMaximumConnections) {
    if (!ownExecutableIsTrusted()) GTEST_SKIP() << "needs root and a root-owned test binary";
    listen(ownExecutable(), maximumConnections);
  }

  // The order matters: socketPath is initialised from dir, and members are destroyed in reverse,
  // so the directory goes last.
  ipctest::TemporaryDirectory dir;
  std::string socketPath = dir.file("service.sock");
  RecordingDelegate delegate;
  std::unique_ptr<Listener> listener;
};

TEST_F(ListenerTest, RefusedPeerIsClosedBeforeAnyCommandRuns) {
  // This test binary is not the admitted program.
  listen(fs::canonical("/bin/sh").string());
  // Connecting succeeds even for a peer that will be refused, because the kernel completes it from
  // the listen queue. The refusal can show no earlier than the first call.
  ClientConnection client(socketPath);
  EXPECT_EQ(failureOf([&] { client.call(0); }), Kind::closedByService);
  // The failed call left the client without a connection, so the second call reports that instead
  // of a second refusal.
  EXPECT_EQ(failureOf([&] { client.call(0); }), Kind::notConnected);
  EXPECT_EQ(delegate.offered, 0);
  EXPECT_EQ(delegate.requests, 0);
  EXPECT_EQ(delegate.invalidations, 0);
}

TEST_F(ListenerTest, AdmittedPeersGetTheirOwnReplies) {
  listenAsAdmitted();
  std::vector<std::thread> clients;
  std::atomic<int> correct{0};
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] {
      ClientConnection client(socketPath);
      const std::string data = "client " + std::to_string(i);
      // Client 1 sends "client 1" and must read back "2:client 1"; a reply delivered to the wrong
      // connection would break the match.
      if (client.call(2, data) == "2:" + data && client.call(3) == "3:") ++correct;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(correct, 3);
  EXPECT_EQ(delegate.offered, 3);
  // The service notices the clients' closes in its own time, hence the wait.
  EXPECT_TRUE(ipctest::waitUntil([&] { return delegate.invalidations == 3; }));
}

TEST_F(ListenerTest, DelegateMayTurnAConnectionDown) {
  delegate.accept = false;
  listenAsAdmitted();
  ClientConnection client(socketPath);
  EXPECT_EQ(failureOf([&] { client.call(0); }), Kind::closedByService);
  // Unlike a peer that fails the program check, this one does reach the delegate, once.
  EXPECT_EQ(delegate.offered, 1);
  EXPECT_EQ(delegate.requests, 0);
  EXPECT_EQ(delegate.invalidations, 0);
}

TEST_F(ListenerTest, ConnectionsOverTheBoundAreRefusedUntilOneCloses) {
  listenAsAdmitted(2);
  auto first = std::make_unique<ClientConnection>(socketPath);
  ClientConnection second(socketPath);
  // An answered call proves that the connection is being served and holds one of the two places.
  // Connecting alone would prove no more than a place in the listen queue.
  EXPECT_EQ(first->call(0), "0:");
  EXPECT_EQ(second.call(0), "0:");
  ClientConnection third(socketPath);
  EXPECT_EQ(failureOf([&] { third.call(0); }), Kind::closedByService);
  EXPECT_EQ(delegate.offered, 2) << "a refused connection reached the delegate";
  EXPECT_EQ(second.call(3), "3:") << "a refusal disturbed a served connection";

  first.reset();
  // Polls because the freed place appears only once the service has noticed the close. A refused
  // client cannot be used again, so each attempt opens a new one.
  EXPECT_TRUE(ipctest::waitUntil([&] {
    try {
      ClientConnection next(socketPath);
      return next.call(1) == "1:";
    } catch (const ClientConnection::Error&) {
      return false;
    }
  })) << "a closed connection kept its place";
}

// Run in a child process, which may use up its own descriptors.
// The service runs out of descriptors, not its client: the listener lives in a child
// process with every descriptor below its limit taken, and the client, here, still
// has descriptors to spare (the undefined-behaviour sanitizer needs one for a pipe
// whenever it checks a virtual call, and takes any object for an invalid one without).
TEST_F(ListenerTest, ClientsAreRefusedRatherThanLeftWaitingWhenDescriptorsRunOut) {
  // The child writes to ready once its descriptors are used up; finished keeps it alive until the
  // client has its answer.
  int ready[2], finished[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(finished, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(finished[1]);
    // Started after the fork because threads do not carry over into a child, and the listener must
    // answer while the child's main thread blocks in read. The admitted path matches no program,
    // so closedByService is the right answer here in any case; the test is about getting it
    // promptly.
    Listener served({socketPath, "/nonexistent/admitted", ipctest::fiveMethods()}, delegate);
    served.activate();
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    // The limit is one above the highest number in use: with 11 as the highest it is 12, which
    // allows 0 to 11. Listing the directory takes a descriptor too, and the gap it leaves is
    // filled below.
    const rlimit limit{static_cast<rlim_t>(highest) + 1, static_cast<rlim_t>(highest) + 1};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    std::vector<UniqueFd> fillers;  // no free descriptor left below the limit
    while (true) {
      UniqueFd filler(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!filler) break;
      // Kept in the vector so that it stays open; a filler closed at the end of the loop body
      // would free its number again.
      fillers.push_back(std::move(filler));
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    (void)!::read(finished[0], &byte, 1);  // until the client has its answer
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(finished[0]);
  // With the parent's copy of the write end closed, a child that dies early makes this read return
  // 0 instead of blocking.
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the service did not come up";
  ClientConnection client(socketPath, std::chrono::milliseconds(3000));
  // The kind is kept and checked last, so that the child is released and reaped first. Closing
  // finished ends the child's read, and it exits with 0.
  const Kind kind = failureOf([&] { client.call(0); });
  ::close(finished[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(kind, Kind::closedByService) << "timedOut: the client was left waiting";
}

TEST(ListenerBoundTest, ConnectionsLeaveTheReservedDescriptorsFree) {
  constexpr std::size_t reserved = Listener::reservedDescriptors;
  constexpr std::size_t perConnection = Listener::descriptorsPerConnection;
  const struct {
    // The division rounds down, so one descriptor more than ten connections need still gives 10. A
    // limit of 0 lies below the reserve, where a plain unsigned subtraction would wrap to a huge
    // number and give 64 instead of 1.
    std::size_t wanted, descriptorLimit, bound;
  } cases[] = {
      {64, 1024, 64},                               // the usual service limit: as wanted
      {64, reserved + 10 * perConnection, 10},      // a low limit lowers the bound
      {64, reserved + 10 * perConnection + 1, 10},  // a descriptor short of one more
      {64, reserved, 1},                            // never below one
      {64, 0, 1},
      {64, std::numeric_limits<std::size_t>::max(), 64},  // no limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Listener::connectionsWithin(c.wanted, c.descriptorLimit), c.bound)
        << c.wanted << " wanted under a limit of " << c.descriptorLimit;
  }
}

TEST_F(ListenerTest, InvalidateClosesConnectionsAndRemovesTheSocket) {
  listenAsAdmitted();
  ClientConnection client(socketPath);
  EXPECT_EQ(client.call(1), "1:");
  listener->invalidate();
  // Checked without waiting: invalidate must have run the connection's handler by the time it
  // returns. Destroying the listener later must not run it again.
  EXPECT_EQ(delegate.invalidations, 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  EXPECT_EQ(failureOf([&] { client.call(0); }), Kind::closedByService);
  listener.reset();
  EXPECT_EQ(delegate.invalidations, 1);
}

TEST_F(ListenerTest, ServesTheSocketPassedBySystemd) {
  const std::string activatedPath = dir.file("activated.sock");
  UniqueFd passed(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed structure supplies the terminating null, so the path must be shorter than sun_path.
  std::memcpy(address.sun_path, activatedPath.data(), activatedPath.size());
  ASSERT_EQ(::bind(passed.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(passed.get(), 4), 0);
  // The delegate's counts change in the child's copy of memory, so they are checked there; the
  // statuses 1 to 3 tell the parent which check failed.
  const int status = ipctest::inActivatedChild(passed.get(), nullptr, [&] {
    Listener served({socketPath, "/nonexistent/admitted", ipctest::fiveMethods()}, delegate);
    served.activate();
    if (!served.socketActivated() || served.path() != activatedPath) return 1;
    if (fs::exists(fs::symlink_status(socketPath))) return 2;
    // Reached through the activated socket, and still subject to the peer check.
    ClientConnection client(activatedPath);
    return failureOf([&] { client.call(0); }) == Kind::closedByService && delegate.offered == 0 ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST(ClientConnectionTest, ConnectFailuresAreTold) {
  ipctest::TemporaryDirectory dir;
  const std::string stale = dir.file("stale.sock");
  {
    // Bound but never listening, then closed at the end of the block. Closing does not remove the
    // file, so connecting to it is refused, while a missing file or directory is reported as no
    // such service.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, stale.data(), stale.size());
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  EXPECT_EQ(failureOf([&] { ClientConnection client(dir.file("absent.sock")); }), Kind::noSuchService);
  EXPECT_EQ(failureOf([&] { ClientConnection client(dir.file("no-dir/x.sock")); }), Kind::noSuchService);
  EXPECT_EQ(failureOf([&] { ClientConnection client(stale); }), Kind::connectionRefused);
}

TEST(ClientConnectionTest, SilentServiceTimesOutAndTheConnectionIsClosed) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Held open but never read or answered, so the client meets silence and not a close.
  const UniqueFd service(pair[0]);
  ClientConnection client(UniqueFd(pair[1]), std::chrono::milliseconds(100));
  EXPECT_EQ(failureOf([&] { client.call(0); }), Kind::timedOut);
  // Requests carry no number to match replies by, so on a connection kept open a late reply could
  // pass for the answer to the next call.
  EXPECT_EQ(failureOf([&] { client.call(0); }), Kind::notConnected);
}

TEST(ClientConnectionTest, OversizedRequestsAndRepliesAreRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd service(pair[0]);
  ClientConnection client(UniqueFd(pair[1]), std::chrono::milliseconds(2000));
  EXPECT_EQ(
      failureOf([&] { client.call(2, std::string(platform::ipc::Frame::maximumRequestData + 1, 'x')); }),
      Kind::requestTooLarge);
  // Nothing was sent, so the connection is still usable; now the service overstates its reply.
  ASSERT_TRUE(ipctest::writeAll(service.get(), std::string("\0\x01\0\x01", 4)));
  EXPECT_EQ(failureOf([&] { client.call(0); }), Kind::protocolError);
  // Five bytes are a whole request without data: four of length and one of method. Finding them
  // first proves that the oversized request left nothing in the stream.
  EXPECT_EQ(ipctest::readExactly(service.get(), 5), platform::ipc::Frame::encodeRequest(0, ""));
}

}  // namespace
