#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ipc/Connection.h"
#include "platform/ipc/Frame.h"
#include "tests/platform/ipc/IpcTestSupport.h"

using namespace oxmere;

namespace {

using platform::foundation::UniqueFd;
using platform::ipc::Connection;
using platform::ipc::Request;
namespace Frame = platform::ipc::Frame;

// A connection served on one end of a socket pair; the test speaks on the other end.
class ConnectionTest : public ::testing::Test {
 public:
  enum class Mode { echo, hold, drop, throwing, large, workers };
  static constexpr std::size_t largeReply = 32 * 1024;

  // The handlers point into this fixture: stop the connection before the fixture goes.
  void TearDown() override {
    connection.reset();
    stopWorkers();
  }

  // Two threads answer queued requests, as the controller's queue does, so replies
  // complete from other threads and out of order; each reply names its request and is
  // large enough in workers mode to be written in pieces.
  void startWorkers(std::size_t replySize) {
    for (int i = 0; i < 2; ++i) {
      workers.emplace_back([this, replySize] {
        std::unique_lock lock(queueMutex);
        while (true) {
          queueReady.wait(lock, [&] { return stopping || !queue.empty(); });
          if (queue.empty()) return;
          auto [data, reply] = std::move(queue.front());
          queue.pop_front();
          lock.unlock();
          std::string body = data + ":";
          body.resize(std::max(body.size(), replySize), 'w');
          reply(std::move(body));
          lock.lock();
        }
      });
    }
  }
  void stopWorkers() {
    {
      std::lock_guard lock(queueMutex);
      stopping = true;
    }
    queueReady.notify_all();
    for (auto& worker : workers) worker.join();
    workers.clear();
  }

  void start(Mode mode) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (mode == Mode::large) {
      // As small as the kernel allows, so that its buffers hide hardly any reply.
      const int smallest = 1;
      ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
      ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    }
    if (mode == Mode::workers) {
      const int small = 4096;
      ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    client.reset(pair[1]);
    connection =
        std::make_unique<Connection>(UniqueFd(pair[0]), ipctest::fiveMethods(),
                                     platform::ipc::PeerCredentials{::getpid(), ::getuid(), ::getgid()});
    connection->setExportedHandler(
        [this, mode](std::uint8_t method, std::string data, Connection::ReplyFunction reply) {
          std::lock_guard lock(mutex);
          received.push_back({method, data});
          switch (mode) {
            case Mode::echo: reply(std::to_string(method) + ":" + data); break;
            case Mode::hold: held.push_back(std::move(reply)); break;
            case Mode::drop: break;
            case Mode::throwing: throw std::runtime_error("handler failure");
            case Mode::large: reply(std::string(largeReply, 'r')); break;
            case Mode::workers: {
              std::lock_guard queueLock(queueMutex);
              queue.emplace_back(data, std::move(reply));
              queueReady.notify_one();
              break;
            }
          }
        });
    connection->setInvalidationHandler([this] { ++invalidations; });
    connection->activate();
  }

  std::size_t receivedCount() {
    std::lock_guard lock(mutex);
    return received.size();
  }
  Connection::ReplyFunction heldReply(std::size_t index) {
    std::lock_guard lock(mutex);
    return held.at(index);
  }
  void send(std::uint8_t method, std::string_view data = {}) {
    ASSERT_TRUE(ipctest::writeAll(client.get(), Frame::encodeRequest(method, data)));
  }

  UniqueFd client;
  std::unique_ptr<Connection> connection;
  std::mutex mutex;
  std::vector<Request> received;
  std::vector<Connection::ReplyFunction> held;
  std::atomic<int> invalidations{0};

  std::mutex queueMutex;
  std::condition_variable queueReady;
  std::deque<std::pair<std::string, Connection::ReplyFunction>> queue;
  bool stopping = false;
  std::vector<std::thread> workers;
};

TEST_F(ConnectionTest, RequestsReachTheHandlerAndRepliesComeBack) {
  start(Mode::echo);
  send(0);
  send(2, R"({"mode":"system"})");
  EXPECT_EQ(ipctest::readReplyFrame(client.get()), "0:");
  EXPECT_EQ(ipctest::readReplyFrame(client.get()), R"(2:{"mode":"system"})");
  EXPECT_EQ(invalidations, 0);
}

TEST_F(ConnectionTest, RepliesAreWrittenInRequestOrder) {
  start(Mode::hold);
  for (std::uint8_t method : {0, 1, 3}) send(method);
  ASSERT_TRUE(ipctest::waitUntil([&] { return receivedCount() == 3; }));
  // Answered last to first, from another thread, as a work queue would.
  std::thread([&] {
    heldReply(2)("third");
    heldReply(1)("second");
    heldReply(0)("first");
  }).join();
  EXPECT_EQ(ipctest::readReplyFrame(client.get()), "first");
  EXPECT_EQ(ipctest::readReplyFrame(client.get()), "second");
  EXPECT_EQ(ipctest::readReplyFrame(client.get()), "third");
}

// Replies completed on other threads, out of order, and too large for the socket to take
// at once: every one arrives, whole and in request order, whether the peer pipelines its
// requests or waits for each reply.
TEST_F(ConnectionTest, RepliesFromOtherThreadsArriveWholeAndInOrder) {
  struct Case {
    std::size_t replySize;
    int total;
    bool pipelined;
  };
  const Case cases[] = {{0, 150, true}, {20000, 150, true}, {Frame::maximumLength - 8, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.replySize << (c.pipelined ? " pipelined" : " one at a time"));
    startWorkers(c.replySize);
    start(Mode::workers);
    const auto check = [&](int i) {
      const auto reply = ipctest::readReplyFrame(client.get());
      ASSERT_TRUE(reply) << "reply " << i << " lost";
      ASSERT_EQ(reply->substr(0, reply->find(':') + 1), std::to_string(i) + ":");
      ASSERT_EQ(reply->size(), std::max(c.replySize, std::to_string(i).size() + 1));
    };
    if (c.pipelined) {
      std::thread sender([&] {
        for (int i = 0; i < c.total; ++i) send(2, std::to_string(i));
      });
      for (int i = 0; i < c.total; ++i) check(i);
      sender.join();
    } else {
      for (int i = 0; i < c.total; ++i) {
        send(2, std::to_string(i));
        check(i);
      }
    }
    EXPECT_EQ(invalidations, 0);
    connection.reset();
    stopWorkers();
    stopping = false;
    invalidations = 0;
    std::lock_guard lock(mutex);
    received.clear();
  }
}

// A request answered from another thread wakes the connection's thread once (to read
// it), not a second time to write the reply.
TEST_F(ConnectionTest, ARequestAnsweredElsewhereWakesTheConnectionOnce) {
  startWorkers(0);
  start(Mode::workers);
  const std::uint64_t before = connection->wakeUps();
  const int total = 40;
  for (int i = 0; i < total; ++i) {
    send(2, std::to_string(i));
    ASSERT_EQ(ipctest::readReplyFrame(client.get()), std::to_string(i) + ":");
  }
  // A request split across two reads may cost one more now and then.
  EXPECT_LE(connection->wakeUps() - before, std::uint64_t{total + total / 4});
}

TEST_F(ConnectionTest, OnlyTheFirstCallOfAReplyFunctionCounts) {
  start(Mode::hold);
  send(0);
  send(4);
  ASSERT_TRUE(ipctest::waitUntil([&] { return receivedCount() == 2; }));
  auto first = heldReply(0);
  first("first");
  first("again");
  heldReply(1)("second");
  EXPECT_EQ(ipctest::readReplyFrame(client.get()), "first");
  EXPECT_EQ(ipctest::readReplyFrame(client.get()), "second");
}

TEST_F(ConnectionTest, MalformedFramesCloseTheConnectionWithoutReachingTheHandler) {
  const std::pair<const char*, std::string> cases[] = {
      {"zero length", std::string("\0\0\0\0", 4)},
      {"over the limit, body never sent", std::string("\0\x01\0\x01", 4)},
      {"unknown method", std::string("\0\0\0\x01\x07", 5)},
      {"data on a method without data", std::string("\0\0\0\x03\x01zz", 7)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    start(Mode::echo);
    ASSERT_TRUE(ipctest::writeAll(client.get(), bytes));
    EXPECT_TRUE(ipctest::closedByPeer(client.get()));
    EXPECT_TRUE(ipctest::waitUntil([&] { return invalidations == 1; }));
    EXPECT_EQ(receivedCount(), 0u);
    connection.reset();
    EXPECT_EQ(invalidations, 1);
    invalidations = 0;
  }
}

TEST_F(ConnectionTest, PeerCloseInvalidatesOnceAndLateRepliesAreDropped) {
  start(Mode::hold);
  send(0);
  ASSERT_TRUE(ipctest::waitUntil([&] { return receivedCount() == 1; }));
  client.reset();
  ASSERT_TRUE(ipctest::waitUntil([&] { return connection->hasFinished(); }));
  EXPECT_EQ(invalidations, 1);
  heldReply(0)("too late");
  connection->invalidate();
  connection.reset();
  EXPECT_EQ(invalidations, 1);
}

// A peer that shut its reading side: the reply answered from another thread cannot be
// written, and the connection closes rather than waiting on it.
TEST_F(ConnectionTest, AReplyThePeerCannotTakeClosesTheConnection) {
  start(Mode::hold);
  send(0);
  ASSERT_TRUE(ipctest::waitUntil([&] { return receivedCount() == 1; }));
  ASSERT_EQ(::shutdown(client.get(), SHUT_RD), 0);
  std::thread([&] { heldReply(0)("nobody reads this"); }).join();
  EXPECT_TRUE(ipctest::waitUntil([&] { return invalidations == 1; }));
}

// Ways the service side ends a connection: each closes it and invalidates exactly once.
TEST_F(ConnectionTest, ServiceSideClosesInvalidateOnce) {
  struct Case {
    const char* name;
    Mode mode;
    std::function<void(ConnectionTest&)> act;
  };
  const Case cases[] = {
      {"invalidate", Mode::hold, [](ConnectionTest& t) { t.connection->invalidate(); }},
      {"reply function dropped uncalled", Mode::drop, [](ConnectionTest&) {}},
      {"reply over the frame limit", Mode::hold,
       [](ConnectionTest& t) { t.heldReply(0)(std::string(Frame::maximumLength + 1, 'r')); }},
      {"handler throws", Mode::throwing, [](ConnectionTest&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.mode);
    send(0);
    ASSERT_TRUE(ipctest::waitUntil([&] { return receivedCount() == 1; }));
    c.act(*this);
    EXPECT_TRUE(ipctest::closedByPeer(client.get()));
    EXPECT_TRUE(ipctest::waitUntil([&] { return invalidations == 1; }));
    connection.reset();
    EXPECT_EQ(invalidations, 1);
    invalidations = 0;
    std::lock_guard lock(mutex);
    received.clear();
    held.clear();
  }
}

TEST_F(ConnectionTest, StopsReadingWhileTooManyRequestsAwaitReplies) {
  start(Mode::hold);
  const std::size_t limit = Connection::maximumOutstandingRequests;
  for (std::size_t i = 0; i < limit + 5; ++i) send(3);
  ASSERT_TRUE(ipctest::waitUntil([&] { return receivedCount() == limit; }));
  EXPECT_EQ(receivedCount(), limit);
  heldReply(0)("r0");
  ASSERT_TRUE(ipctest::waitUntil([&] { return receivedCount() == limit + 1; }));
  EXPECT_EQ(ipctest::readReplyFrame(client.get()), "r0");
}

// A peer that pipelines requests and never reads: replies waiting on the socket count
// against the same limit, so the service stops reading instead of queueing replies.
TEST_F(ConnectionTest, RepliesThePeerLeavesUnreadCountAgainstTheLimit) {
  start(Mode::large);
  const std::size_t limit = Connection::maximumOutstandingRequests;
  const std::size_t total = 200;
  std::string requests;
  for (std::size_t i = 0; i < total; ++i) requests += Frame::encodeRequest(0, {});
  ASSERT_TRUE(ipctest::writeAll(client.get(), requests));
  ASSERT_TRUE(ipctest::waitUntil([&] { return receivedCount() >= limit; }));

  // Now read. The service may run ahead of the reader by the limit, plus at most one
  // reply the kernel took whole.
  for (std::size_t read = 0; read < total; ++read) {
    ASSERT_LE(receivedCount(), read + limit + 1) << "after " << read << " replies read";
    const auto reply = ipctest::readReplyFrame(client.get());
    ASSERT_TRUE(reply) << "reply " << read;
    ASSERT_EQ(reply->size(), largeReply);
  }
  EXPECT_EQ(receivedCount(), total);
  EXPECT_EQ(invalidations, 0);
}

}  // namespace
