// The controller on real threads, as the daemon runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/policy/FanControlPolicy.h"
#include "helper/service/FanControlController.h"
#include "helper/wire/FanControlIPC.h"
#include "platform/dispatch/Queue.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedProfile.h"
#include "tests/helper/service/ControllerTestFixture.h"
#include "tests/support/Files.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace {

using namespace controllertest;

// ---------------------------------------------------------------- real threads

// The daemon's arrangement: commands arrive on many threads, the controller's queue
// has its own thread, the watchdog runs on real time.
TEST(ControllerThreadsTest, CommandsFromManyThreadsAreAnsweredOnceEachOnTheQueue) {
  const testsupport::TemporaryDirectory scratch("controller");
  const fs::path& dir = scratch.path();
  platform::log::Logger::setSystemLogEnabled(false);
  auto machine = std::make_shared<SimulatedMachine>(*platform::smc::SimulatedProfile::named("two-fan-m3"));
  SimulatedMachine::install(machine);

  // The environment is filled by hand, without the fixture's virtual scheduler, because this test
  // needs the controller's own queue thread and real time.
  FanControlController::Environment environment;
  environment.lockPath = (dir / "fan.lock").string();
  environment.markerPath = (dir / "fan.active").string();
  environment.trustedOwner = ::geteuid();
  environment.makeHardware = [] { return FanControlHardware::create(platform::process::Clock::system()); };
  // Atomic because the exit callback may run on another thread than the one that reads the count
  // at the end.
  std::atomic<int> exits{0};
  // Counting replaces a real exit, which would take the whole test process down with it.
  environment.exit = [&exits](int) { ++exits; };
  auto controller = FanControlController::create(environment);
  // An open connection keeps the helper from counting as idle; without one it would ask to exit
  // after a second and upset the zero expected at the end.
  controller->connectionOpened();

  const UUID owner = UUID::random();
  // The callback shares ownership of the promise, so a reply that comes after a timed-out wait
  // still has a live promise to set.
  auto started = std::make_shared<std::promise<std::string>>();
  controller->startLegacySession(owner,
                                 [started](std::string reply) { started->set_value(std::move(reply)); });
  auto startedReply = started->get_future();
  // The wait is bounded, so a reply that never comes fails the test instead of hanging it.
  ASSERT_EQ(startedReply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(FanControlIPC::decode(startedReply.get()).value().succeeded);

  constexpr int kThreads = 4, kCommands = 25;
  std::mutex mutex;
  std::vector<std::string> replies;
  std::atomic<int> offQueue{0};
  auto queue = controller->queue();
  // Runs wherever the controller answers. The counter is atomic and the mutex guards the vector,
  // so even replies on a wrong thread are recorded and counted, not lost to a race.
  auto record = [&](std::string reply) {
    if (!queue->isCurrent()) ++offQueue;
    std::lock_guard lock(mutex);
    replies.push_back(std::move(reply));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommands; ++i) {
        // Threads 0 and 2 send heartbeats, 1 and 3 ask for status: 50 of each, 100 commands in
        // all.
        if (t % 2 == 0) {
          controller->heartbeat(owner, record);
        } else {
          controller->status(record);
        }
      }
    });
  }
  // Joining first puts all 100 commands in the queue ahead of the shutdown, so once the shutdown
  // has answered, their replies must be there too.
  for (auto& thread : threads) thread.join();

  auto restored = std::make_shared<std::promise<bool>>();
  controller->shutdown([restored](bool ok) { restored->set_value(ok); });
  auto restoredResult = restored->get_future();
  ASSERT_EQ(restoredResult.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(restoredResult.get());
  {
    std::lock_guard lock(mutex);
    // A command answered twice would push the count above 100, a dropped one would leave it below.
    ASSERT_EQ(replies.size(), static_cast<size_t>(kThreads * kCommands)) << "queued before the shutdown";
    for (const auto& reply : replies) {
      const auto decoded = FanControlIPC::decode(reply);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(decoded->succeeded);
    }
  }
  EXPECT_EQ(offQueue.load(), 0);
  for (const auto& fan : machine->status().fans) EXPECT_TRUE(FanControlPolicy::isAutomaticMode(fan.mode));
  EXPECT_EQ(exits.load(), 0);

  queue.reset();
  controller.reset();
  // The installed machine is shared by the process, so it is taken out again before another test
  // runs.
  SimulatedMachine::install(nullptr);
}

}  // namespace
