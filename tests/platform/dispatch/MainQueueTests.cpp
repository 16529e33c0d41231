/*
 * Checks that the process has one main queue, and that its work runs only while some thread is
 * inside runMain. The first test parks work on the queue, then serves it from a helper thread over
 * two rounds. The second loads two modules and compares the queue each of them sees with the one
 * seen here.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"
#include "tests/platform/dispatch/TestSupport.h"

using namespace oxmere;

using namespace std::chrono_literals;

using namespace platform::dispatch;

TEST(MainQueueTest, IsUniqueAndRunsWorkOnlyOnTheThreadThatRunsTheMainLoop) {
  auto& scheduler = Scheduler::system();
  auto main = scheduler.mainQueue();
  EXPECT_EQ(main, Scheduler::system().mainQueue());

  std::atomic<std::thread::id> ranOn{};
  std::atomic<bool> onMain{false};
  std::atomic<int> runs{0};
  main->async([&] {
    ranOn = std::this_thread::get_id();
    onMain = main->isCurrent();
    ++runs;
  });
  main->asyncAfter(0.01s, [&] { ++runs; });
  EXPECT_EQ(runs, 0) << "main queue work ran before the main loop";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::thread loop([&] { scheduler.runMain(); });
    auto loopId = loop.get_id();
    // Round 0 waits for the immediate and the delayed item, two runs; round 1 waits for the third,
    // submitted between the rounds.
    bool ran = testsupport::waitUntil([&] { return runs >= 2 + round; });
    if (ran && round == 0) {
      EXPECT_THROW(scheduler.runMain(), std::logic_error) << "served twice at once";
    }
    scheduler.stopMain();
    loop.join();
    // Checked only after the join: a fatal assertion returns at once, and destroying a joinable
    // std::thread terminates the process.
    ASSERT_TRUE(ran);
    if (round == 0) {
      EXPECT_EQ(ranOn.load(), loopId);
    }
    // Work submitted while stopped waits for the next run of the loop.
    if (round == 0) main->async([&] { ++runs; });
  }
  EXPECT_TRUE(onMain);
}

TEST(MainQueueTest, IsSharedByEverySharedObjectInTheProcess) {
  const void* seen[2] = {};
  const char* paths[2] = {DISPATCH_TEST_PLUGIN_A, DISPATCH_TEST_PLUGIN_B};
  for (int i = 0; i < 2; ++i) {
    // RTLD_LOCAL keeps each module's symbols to itself, so a main queue held per module would show
    // up as differing pointers.
    void* handle = dlopen(paths[i], RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto answer = reinterpret_cast<const void* (*)()>(dlsym(handle, "oxmereTestMainQueue"));
    ASSERT_NE(answer, nullptr) << dlerror();
    seen[i] = answer();
    // Left loaded: the queue belongs to the process, not to the module.
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], Scheduler::system().mainQueue().get());
}
