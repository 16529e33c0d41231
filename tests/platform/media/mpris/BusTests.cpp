/*
 * Runs the bus wrapper against a real dbus-daemon started for each test, with call timeouts
 * measured on a scheduler the test advances by hand. The fixture points the session address at
 * that daemon before building the bus, so the bus and any silent peer meet there. Calls are issued
 * on the bus thread, and their handlers record into an Outcome that the test thread polls under a
 * mutex. Real waiting covers socket traffic, while virtual time covers the deadlines.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "platform/media/mpris/Bus.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MemorySink.h"
#include "tests/support/VirtualScheduler.h"
#include "tests/support/Wait.h"

using namespace oxmere;

using namespace std::chrono_literals;

namespace {

using platform::dispatch::VirtualScheduler;
using platform::media::mpris::Bus;
using platform::media::mpris::BusError;

// Far longer than a test really takes, so a timeout seen here comes from advancing the scheduler.
constexpr platform::foundation::Duration kHour{3600};

// What a call's reply handler was given, each time it was called.
struct Outcome {
  std::mutex mutex;
  // A count rather than a flag, so that a second answer to the same call shows up.
  int replies = 0;
  bool gotMessage = false;
  BusError error;

  // The handler keeps a pointer to this Outcome, which must therefore outlive the call. A later
  // answer overwrites the message flag and error of an earlier one.
  Bus::Reply handler() {
    return [this](sd_bus_message* reply, const BusError& e) {
      std::lock_guard lock(mutex);
      ++replies;
      gotMessage = reply != nullptr;
      error = e;
    };
  }
  // Takes the mutex itself, so a test already holding it must read `replies` directly or it would
  // deadlock.
  int count() {
    std::lock_guard lock(mutex);
    return replies;
  }
};

// A bus on virtual time, connected to a private dbus-daemon.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto address = daemon.line(5);
    ASSERT_TRUE(address && !address->empty()) << "dbus-daemon did not start";
    // The value is copied into a string because setenv may invalidate the pointer getenv returned.
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress = previous;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    bus.emplace(scheduler);
  }
  void TearDown() override {
    bus.reset();
    if (previousAddress) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // Runs `work` on the bus thread and returns once it has run; anything posted to
  // the bus thread before has run too.
  void onBus(std::function<void()> work) {
    std::promise<void> done;
    // Capturing by reference works because this frame waits until the work has run. Called from
    // the bus thread itself, the wait would never end.
    bus->post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  void call(const std::string& destination, const char* path, const char* interface, const char* member,
            Outcome& outcome) {
    // Returns once the call is issued, not answered; tests poll the Outcome for the reply.
    onBus([&] { bus->call(destination, path, interface, member, kHour, nullptr, outcome.handler()); });
  }

  testsupport::Child daemon{{"dbus-daemon", "--session", "--nofork", "--print-address"},
                            testsupport::environmentWithout(),
                            {.pipes = true}};
  VirtualScheduler scheduler;
  std::optional<std::string> previousAddress;
  std::optional<Bus> bus;  // after the scheduler: its timers live there
};

// A peer that takes calls and never answers: a connection nobody serves.
struct SilentPeer {
  SilentPeer() {
    // Needs the fixture's address already in the environment. A failure leaves `name` empty, which
    // the tests assert against before calling.
    if (sd_bus_open_user(&connection) < 0) return;
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(connection, &unique) >= 0) name = unique;
  }
  ~SilentPeer() { sd_bus_flush_close_unref(connection); }
  sd_bus* connection = nullptr;
  std::string name;
};

TEST_F(BusTest, ACallTimeoutPassesOnTheSchedulersTime) {
  SilentPeer peer;
  ASSERT_FALSE(peer.name.empty());
  Outcome outcome;
  call(peer.name, "/", "org.example.Silent", "Wait", outcome);

  // One second short of the 3600 allowed. The empty job that follows flushes the bus thread, so a
  // timeout fired too early would already be counted.
  scheduler.advance(3599s);
  onBus([] {});
  EXPECT_EQ(outcome.count(), 0) << "timed out before its hour had passed";

  scheduler.advance(1s);
  ASSERT_TRUE(testsupport::waitUntil([&] { return outcome.count() == 1; }));
  std::lock_guard lock(outcome.mutex);
  EXPECT_FALSE(outcome.gotMessage);
  EXPECT_EQ(outcome.error.name, "org.freedesktop.DBus.Error.NoReply");
}

// Calls still pending when the bus goes fail as it goes. The loss is known
// before anything those failures posted runs, so such work never takes the bus
// for alive.
TEST_F(BusTest, WorkPostedByCallsFailedAsTheBusGoesRunsAfterTheLossIsKnown) {
  SilentPeer peer;
  ASSERT_FALSE(peer.name.empty());
  bool lost = false;  // bus thread only
  std::promise<bool> lostWhenPostedWorkRan;
  onBus([&] {
    bus->onDisconnect([&] { lost = true; });
    bus->call(
        peer.name, "/", "org.example.Silent", "Wait", kHour, nullptr,
        [&](sd_bus_message*, const BusError&) { bus->post([&] { lostWhenPostedWorkRan.set_value(lost); }); });
  });
  ::kill(daemon.pid(), SIGKILL);
  // The scheduler is never advanced here, so the call's own timeout cannot answer it; only the
  // loss of the daemon can. The ten seconds are real time.
  auto seen = lostWhenPostedWorkRan.get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready) << "the failed call was never answered";
  EXPECT_TRUE(seen.get()) << "posted work ran before the loss was known";
}

TEST_F(BusTest, AnAnsweredCallIsNotAnsweredAgainWhenItsTimeoutPasses) {
  Outcome outcome;
  call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", outcome);
  ASSERT_TRUE(testsupport::waitUntil([&] { return outcome.count() == 1; }));

  // Twice the timeout, so a timer left armed after the reply would fire and raise the count to 2.
  scheduler.advance(2 * kHour);
  onBus([] {});
  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.replies, 1);
  EXPECT_TRUE(outcome.gotMessage);
  EXPECT_TRUE(outcome.error.empty());
}

TEST_F(BusTest, AnErrorReplyKeepsItsNameAndMessageInTheReplyAndTheLog) {
  // Installed before the call so that the error's log entry is captured.
  auto sink = platform::log::MemorySink::install();
  Outcome outcome;
  call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NoSuchMethod", outcome);
  ASSERT_TRUE(testsupport::waitUntil([&] { return outcome.count() == 1; }));

  std::lock_guard lock(outcome.mutex);
  EXPECT_FALSE(outcome.gotMessage);
  EXPECT_EQ(outcome.error.name, "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_NE(outcome.error.message.find("NoSuchMethod"), std::string::npos) << outcome.error.message;
  // One entry has to hold both the error's description and the call it belongs to; finding them in
  // separate entries does not count.
  bool logged = false;
  for (const auto& entry : sink->entries()) {
    logged = logged || (entry.message.find(outcome.error.describe()) != std::string::npos &&
                        entry.message.find("NoSuchMethod on org.freedesktop.DBus") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

}  // namespace
