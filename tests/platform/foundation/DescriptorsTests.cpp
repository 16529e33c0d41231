#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"
#include "tests/support/Files.h"
#include "tests/support/Wait.h"

using namespace oxmere;

namespace {

using namespace platform::foundation;

std::atomic<int> alarms{0};
void countAlarm(int) { alarms.fetch_add(1); }

// Interrupts the test's thread every millisecond with a handler installed
// without SA_RESTART, so a blocked read or write really returns EINTR.
class InterruptingTimer {
 public:
  InterruptingTimer() {
    struct sigaction action {};
    action.sa_handler = countAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &previous_);
    const itimerval every{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~InterruptingTimer() {
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  InterruptingTimer(const InterruptingTimer&) = delete;
  InterruptingTimer& operator=(const InterruptingTimer&) = delete;

 private:
  struct sigaction previous_ {};
};

// A helper thread that keeps the alarms off itself, so they land on the test's
// thread while it is blocked; it acts once enough alarms have gone by.
std::thread afterAlarms(std::function<void()> action) {
  return std::thread([action = std::move(action)] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    const int start = alarms.load();
    testsupport::waitUntil([&] { return alarms.load() >= start + 20; });
    action();
  });
}

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read.reset(ends[0]);
      write.reset(ends[1]);
    }
  }
  UniqueFd read, write;
};

TEST(Descriptors, ReadsAndWritesCarryOnThroughInterruptingSignals) {
  {
    Pipe pipe;
    InterruptingTimer timer;
    std::thread writer = afterAlarms([&] { ASSERT_TRUE(writeAll(pipe.write.get(), std::string("ready"))); });
    char buffer[16];
    const ssize_t got = readSome(pipe.read.get(), buffer, sizeof buffer);
    writer.join();
    ASSERT_EQ(got, 5) << std::strerror(errno);
    EXPECT_EQ(std::string(buffer, 5), "ready");
  }
  {
    // More than a pipe holds: the write blocks, is interrupted part way, and must go on.
    Pipe pipe;
    std::string text(1 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 251);
    std::optional<std::string> received;
    InterruptingTimer timer;
    std::thread reader = afterAlarms([&] {
      received = readAll(pipe.read.get());
    });
    EXPECT_EQ(writeAll(pipe.write.get(), text.data(), text.size()), text.size()) << std::strerror(errno);
    pipe.write.reset();
    reader.join();
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(*received == text);
  }
  {
    Pipe pipe;
    InterruptingTimer timer;
    std::thread writer = afterAlarms([&] {
      writeAll(pipe.write.get(), std::string("all of it"));
      pipe.write.reset();
    });
    const auto text = readAll(pipe.read.get());
    writer.join();
    ASSERT_TRUE(text.has_value()) << std::strerror(errno);
    EXPECT_EQ(*text, "all of it");
  }
}

TEST(Descriptors, FullNonBlockingPipeTakesWhatFitsAndSaysEAGAIN) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
  ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
  const int capacity = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string text(static_cast<std::size_t>(capacity) * 3, 'x');
  errno = 0;
  EXPECT_EQ(writeAll(pipe.write.get(), text.data(), text.size()), static_cast<std::size_t>(capacity));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(writeAll(pipe.write.get(), std::string("more")));

  ASSERT_EQ(::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK), 0);
  pipe.write.reset();
  const auto drained = readAll(pipe.read.get());
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained->size(), static_cast<std::size_t>(capacity));
}

TEST(Descriptors, ErrorsAreReportedNotSwallowed) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK), 0);
  errno = 0;
  EXPECT_FALSE(readAll(pipe.read.get()).has_value());  // writer still open, nothing there
  EXPECT_EQ(errno, EAGAIN);
  char byte;
  EXPECT_EQ(readSome(-1, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(writeAll(-1, "x", 1), 0u);
  EXPECT_EQ(errno, EBADF);
}

struct SocketPair {
  SocketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      one.reset(ends[0]);
      other.reset(ends[1]);
    }
  }
  UniqueFd one, other;
};

TEST(Descriptors, SocketsLocksAndChildrenCarryOnThroughInterruptingSignals) {
  {
    SocketPair pair;
    InterruptingTimer timer;
    std::thread sender = afterAlarms([&] { ASSERT_EQ(sendSome(pair.other.get(), "ready", 5, 0), 5); });
    char buffer[16];
    const ssize_t got = receiveSome(pair.one.get(), buffer, sizeof buffer, 0);
    sender.join();
    ASSERT_EQ(got, 5) << std::strerror(errno);
  }
  {
    // More than the socket buffers hold: the send blocks and is cut short part way.
    SocketPair pair;
    const std::string text(1 << 20, 'y');
    std::size_t received = 0;
    InterruptingTimer timer;
    std::thread reader = afterAlarms([&] {
      char chunk[65536];
      for (ssize_t got; (got = receiveSome(pair.other.get(), chunk, sizeof chunk, 0)) > 0;)
        received += static_cast<std::size_t>(got);
    });
    EXPECT_EQ(sendAll(pair.one.get(), text.data(), text.size(), MSG_NOSIGNAL), text.size())
        << std::strerror(errno);
    pair.one.reset();
    reader.join();
    EXPECT_EQ(received, text.size());
  }
  {
    // An abstract address: nothing left behind in the file system.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "oxmere-descriptors-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    InterruptingTimer timer;
    std::thread connector = afterAlarms([&] {
      ASSERT_EQ(connectSocket(client.get(), reinterpret_cast<const sockaddr*>(&address), size), 0);
    });
    const UniqueFd accepted(acceptConnection(listener.get(), SOCK_CLOEXEC));
    connector.join();
    EXPECT_TRUE(accepted) << std::strerror(errno);
  }
  {
    testsupport::TemporaryDirectory directory;
    const std::string path = directory.file("lock");
    const UniqueFd holder(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    const UniqueFd waiter(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(lockFile(holder.get(), LOCK_EX), 0);
    InterruptingTimer timer;
    std::thread releaser = afterAlarms([&] { ::flock(holder.get(), LOCK_UN); });
    EXPECT_EQ(lockFile(waiter.get(), LOCK_EX), 0) << std::strerror(errno);
    releaser.join();
  }
  {
    // The child ends when the pipe does, after the alarms have been at its parent.
    Pipe pipe;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte;
      pipe.write.reset();
      ::_exit(::read(pipe.read.get(), &byte, 1) == 0 ? 7 : 1);
    }
    pipe.read.reset();
    InterruptingTimer timer;
    std::thread closer = afterAlarms([&] { pipe.write.reset(); });
    int status = 0;
    EXPECT_EQ(waitForChild(child, &status), child) << std::strerror(errno);
    closer.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  }
}

TEST(Descriptors, PollWaitsOutInterruptionsButNotPastItsTimeout) {
  Pipe pipe;
  pollfd readable{pipe.read.get(), POLLIN, 0};
  InterruptingTimer timer;
  // Alarms every millisecond: a retry that started the whole timeout again would
  // never return, and one that gave up would return -1.
  const int start = alarms.load();
  EXPECT_EQ(pollDescriptors(&readable, 1, 50), 0) << std::strerror(errno);
  EXPECT_GT(alarms.load(), start);

  std::thread writer = afterAlarms([&] { writeAll(pipe.write.get(), std::string("x")); });
  EXPECT_EQ(pollDescriptors(&readable, 1, -1), 1) << std::strerror(errno);
  writer.join();
  EXPECT_TRUE(readable.revents & POLLIN);
}

TEST(Descriptors, SendingToAGonePeerFailsWithoutRaisingSIGPIPE) {
  SocketPair pair;
  pair.other.reset();
  errno = 0;
  EXPECT_EQ(sendAll(pair.one.get(), "lost", 4, MSG_NOSIGNAL), 0u);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(sendAll(pair.one.get(), std::string("lost"), MSG_NOSIGNAL));
}

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  Pipe pipe;
  const int readEnd = pipe.read.get();
  UniqueFd moved = std::move(pipe.read);
  EXPECT_FALSE(pipe.read);
  EXPECT_EQ(::fcntl(readEnd, F_GETFD), FD_CLOEXEC);  // moving does not close
  moved = UniqueFd();                                 // assigning over it does
  EXPECT_EQ(::fcntl(readEnd, F_GETFD), -1);

  const int writeEnd = pipe.write.release();
  pipe.write.reset();  // released: no longer its to close
  EXPECT_NE(::fcntl(writeEnd, F_GETFD), -1);
  ::close(writeEnd);
}

}  // namespace
