/*
 * Drives queues, groups, timers and signal sources on a scheduler whose time moves only when
 * asked, so long sessions finish quickly and times can be compared exactly or nearly so. A test
 * submits work, then calls runUntilIdle for what is due now, advance to pass a span of time, or
 * runMain to go on until stopped or out of work. Work run this way may itself sleep, wait on a
 * group or submit more, and the scheduler serves other queues meanwhile. Apart from one test with
 * a submitting thread, everything happens on the test's own thread, so the logs need no locks.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SignalSource.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/dispatch/WorkItem.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;

using namespace std::chrono_literals;

using namespace platform::dispatch;
using platform::foundation::Date;
using platform::foundation::Duration;

namespace {

// Gives each test a fresh scheduler and measures time from its start, so no test depends on the
// initial uptime. The order of the members matters: start is initialised from scheduler, which
// must therefore be declared before it.
class VirtualSchedulerTest : public ::testing::Test {
 protected:
  VirtualScheduler scheduler;
  double start = scheduler.uptime().count();
  double elapsed() { return scheduler.uptime().count() - start; }
};

}  // namespace

TEST_F(VirtualSchedulerTest, ALongSessionWithASecondTimerRunsEveryTickAtItsMoment) {
  auto queue = scheduler.makeQueue("com.oxmere.test.watchdog");
  auto timer = TimerSource::create(queue);
  std::vector<double> ticks;
  // The third argument of 0.1 s must not show in virtual time: tick number 1 is expected at
  // exactly 1 s, number 900 at 900 s.
  timer->schedule(1s, 1s, 0.1s);
  timer->setEventHandler([&] {
    ticks.push_back(elapsed());
    // Cancelled from inside its own handler. The remaining 100 s of the advance must bring no
    // further tick and leave nothing pending.
    if (ticks.size() == 900) timer->cancel();
  });
  timer->resume();
  scheduler.advance(1000s);
  ASSERT_EQ(ticks.size(), 900u);
  for (size_t i = 0; i < ticks.size(); ++i) ASSERT_DOUBLE_EQ(ticks[i], static_cast<double>(i + 1));
  EXPECT_DOUBLE_EQ(elapsed(), 1000);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(VirtualSchedulerTest, AdvanceRunsDueWorkInDeadlineOrderIncludingWorkScheduledMeanwhile) {
  auto a = scheduler.makeQueue("com.oxmere.test.a");
  auto b = scheduler.makeQueue("com.oxmere.test.b");
  std::vector<std::pair<std::string, double>> log;
  auto note = [&](std::string what) { log.emplace_back(std::move(what), elapsed()); };
  a->asyncAfter(3s, [&] { note("a3"); });
  b->asyncAfter(1s, [&] {
    note("b1");
    // Submitted at 1 s with a delay of 1 s, so it is due at 2 s and must overtake the items for
    // 2.5 s and 3 s that were submitted earlier.
    a->asyncAfter(1s, [&] { note("a2 (scheduled at 1)"); });
    b->asyncAfter(5s, [&] { note("b6"); });
  });
  a->async([&] { note("a0"); });
  a->asyncAt(scheduler.uptime() + 2.5s, [&] { note("a2.5"); });

  scheduler.runUntilIdle();
  EXPECT_EQ(log, (decltype(log){{"a0", 0}}));
  EXPECT_EQ(elapsed(), 0) << "runUntilIdle moved time";

  scheduler.advance(4s);
  EXPECT_EQ(log, (decltype(log){{"a0", 0}, {"b1", 1}, {"a2 (scheduled at 1)", 2}, {"a2.5", 2.5}, {"a3", 3}}));
  EXPECT_DOUBLE_EQ(elapsed(), 4);
  // Goes from 4 s to exactly 6 s. The item submitted at 1 s with a delay of 5 s is due at that
  // very moment, so the end of an advance is inclusive.
  scheduler.advance(2s);
  EXPECT_EQ(log.back(), (std::pair<std::string, double>{"b6", 6}));
}

TEST_F(VirtualSchedulerTest, UptimeAndWallClockMoveTogetherAndTheWallClockCanBeSetOnItsOwn) {
  Date wallAtStart = scheduler.now();
  scheduler.advance(10s);
  EXPECT_DOUBLE_EQ(scheduler.now().timeIntervalSince(wallAtStart), 10);
  EXPECT_DOUBLE_EQ(elapsed(), 10);

  struct Case {
    const char* name;
    double shift;
  };
  for (auto c : {Case{"set back an hour", -3600}, Case{"set forward a day", 86400}}) {
    SCOPED_TRACE(c.name);
    auto uptimeBefore = scheduler.uptime();
    Date wallBefore = scheduler.now();
    scheduler.setWallClock(wallBefore.addingTimeInterval(c.shift));
    EXPECT_EQ(scheduler.uptime(), uptimeBefore);
    EXPECT_DOUBLE_EQ(scheduler.now().timeIntervalSince(wallBefore), c.shift);
    scheduler.advance(1s);
    // Uptime and wall clock go on at the same rate from the new setting: after being set back 3600
    // s, one second of advance leaves the wall clock at -3599 s.
    EXPECT_DOUBLE_EQ(scheduler.now().timeIntervalSince(wallBefore), c.shift + 1);
  }
  Date before = scheduler.now();
  scheduler.shiftWallClock(-5s);
  EXPECT_DOUBLE_EQ(scheduler.now().timeIntervalSince(before), -5);
  // The scheduler is its own clock. The cast gives the address of its Clock part, which need not
  // equal the address of the whole object.
  EXPECT_EQ(&scheduler.clock(), static_cast<platform::process::Clock*>(&scheduler));
}

TEST_F(VirtualSchedulerTest, SleepInsideWorkAdvancesTimeAndLetsOnlyOtherQueuesRun) {
  auto controller = scheduler.makeQueue("com.oxmere.test.controller");
  auto other = scheduler.makeQueue("com.oxmere.test.other");
  std::vector<std::string> log;
  controller->async([&] {
    log.push_back("sleep start");
    // Sleeping here makes the scheduler run what falls due up to 0.05 s, but this queue is still
    // busy. Its own item for 0.01 s therefore has to wait until the block returns, while the other
    // queue's item for 0.02 s runs on time.
    scheduler.clock().sleep(0.05s);
    log.push_back("sleep end at " + std::to_string(elapsed()));
  });
  controller->asyncAfter(0.01s, [&] { log.push_back("controller at 0.01"); });
  other->asyncAfter(0.02s, [&] { log.push_back("other at 0.02"); });
  scheduler.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"sleep start", "other at 0.02", "sleep end at 0.050000",
                                           "controller at 0.01"}));
  EXPECT_NEAR(elapsed(), 0.05, 1e-9);
}

TEST_F(VirtualSchedulerTest, GroupWaitRunsOtherQueuesOnVirtualTime) {
  auto watch = scheduler.makeQueue("com.oxmere.test.watch");
  auto callbacks = scheduler.makeQueue("com.oxmere.test.callbacks");
  struct Case {
    const char* name;
    double replyAfter;  // negative: never
    bool completes;
    double waitedFor;
  };
  // With a limit of 0.5 s, a reply after 0.1 s ends the wait at 0.1 s, whereas a reply after 0.7 s
  // or none at all lets it run to the full 0.5 s.
  for (auto c : {Case{"reply in time", 0.1, true, 0.1}, Case{"reply too late", 0.7, false, 0.5},
                 Case{"no reply", -1, false, 0.5}}) {
    SCOPED_TRACE(c.name);
    auto group = Group::create(scheduler);
    std::optional<bool> result;
    double waitStart = 0, waitEnd = 0;
    watch->async([&] {
      group->enter();
      if (c.replyAfter >= 0) callbacks->asyncAfter(Duration(c.replyAfter), [group] { group->leave(); });
      waitStart = scheduler.uptime().count();
      result = group->wait(0.5s);
      waitEnd = scheduler.uptime().count();
    });
    // Although this call does not advance time by itself, the wait inside the block does, so the
    // result is known when it returns.
    scheduler.runUntilIdle();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.completes);
    EXPECT_NEAR(waitEnd - waitStart, c.waitedFor, 1e-9);
    scheduler.advance(1s);  // late replies arrive and are harmless
  }
}

TEST_F(VirtualSchedulerTest, QueuesStaySerialWhenWorkDrivesTheScheduler) {
  auto queue = scheduler.makeQueue("com.oxmere.test.serial");
  std::vector<std::string> log;
  queue->async([&] {
    log.push_back("first begins");
    EXPECT_TRUE(queue->isCurrent());
    scheduler.clock().sleep(1s);  // due work of this very queue must wait
    log.push_back("first ends");
  });
  queue->async([&] { log.push_back("second"); });
  EXPECT_FALSE(queue->isCurrent());
  scheduler.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"first begins", "first ends", "second"}));
}

TEST_F(VirtualSchedulerTest, DebouncedWorkItemsRunOnceAfterTheLastOfABurst) {
  auto watch = scheduler.makeQueue("com.oxmere.test.watch");
  auto main = scheduler.mainQueue();
  std::shared_ptr<WorkItem> pending;
  std::vector<double> reads;
  auto refresh = [&] {
    // Cancelling an item that has already run, as the refresh at 1 s does, has no effect on the
    // reading it made.
    if (pending) pending->cancel();
    pending = WorkItem::create([&] { reads.push_back(elapsed()); });
    watch->asyncAfter(0.12s, pending);
  };
  // The eight refreshes come at 0 to 0.042 s, 6 ms apart and so well within the 0.12 s delay. Each
  // cancels the one before, and only the last survives, due at 0.042 + 0.12 = 0.162 s. The
  // separate refresh at 1 s gives the second reading at 1.12 s.
  for (int i = 0; i < 8; ++i) main->asyncAfter(0.006s * i, refresh);
  main->asyncAfter(1s, refresh);
  scheduler.advance(2s);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_NEAR(reads[0], 0.042 + 0.12, 1e-9);
  EXPECT_NEAR(reads[1], 1.12, 1e-9);
}

TEST_F(VirtualSchedulerTest, ReleasedQueueRunsDueWorkAndDropsDelayedWork) {
  auto token = std::make_shared<int>(0);
  std::vector<std::string> log;
  {
    auto queue = scheduler.makeQueue("com.oxmere.test.released");
    queue->async([&] { log.push_back("due"); });
    queue->asyncAfter(5s, [&, token] { log.push_back("delayed"); });
  }
  // Checked before time moves: the delayed block and its copy of the token must go when the queue
  // is released, and not only when the 5 s have passed.
  EXPECT_EQ(token.use_count(), 1);
  scheduler.advance(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"due"}));

  // A timer keeps its queue alive until cancelled.
  int ticks = 0;
  // The timer holds the only lasting reference to this queue. Ticks at 1, 2 and 3 s after
  // scheduling show that the queue is still served.
  auto timer = TimerSource::create(scheduler.makeQueue("com.oxmere.test.timer"));
  timer->schedule(1s, 1s);
  timer->setEventHandler([&] { ++ticks; });
  timer->resume();
  scheduler.advance(3s);
  timer->cancel();
  scheduler.advance(3s);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(VirtualSchedulerTest, SignalsAreDeliveredToResumedSourcesOnly) {
  auto main = scheduler.mainQueue();
  int terminations = 0;
  auto source = SignalSource::create(SIGTERM, main);
  source->setEventHandler([&] {
    EXPECT_TRUE(main->isCurrent());
    ++terminations;
  });
  EXPECT_FALSE(scheduler.deliverSignal(SIGTERM)) << "delivered before resume";
  source->resume();
  // The answer tells whether a source took the signal. The handler's effect is checked only after
  // the scheduler has run until idle.
  EXPECT_TRUE(scheduler.deliverSignal(SIGTERM));
  EXPECT_FALSE(scheduler.deliverSignal(SIGINT));
  scheduler.runUntilIdle();
  EXPECT_EQ(terminations, 1);
  source->cancel();
  EXPECT_FALSE(scheduler.deliverSignal(SIGTERM));
}

TEST_F(VirtualSchedulerTest, RunMainRunsUntilStoppedOrOutOfWork) {
  auto main = scheduler.mainQueue();
  auto worker = scheduler.makeQueue("com.oxmere.test.worker");
  int ticks = 0;
  auto timer = TimerSource::create(worker);
  timer->schedule(1s, 1s);
  timer->setEventHandler([&] { ++ticks; });
  timer->resume();
  // A repeating timer supplies work without end, so this stop is what lets runMain return. At 5.5
  // s the ticks for 1 to 5 s have run and the sixth has not.
  main->asyncAfter(5.5s, [&] { scheduler.stopMain(); });
  scheduler.runMain();
  EXPECT_EQ(ticks, 5);
  EXPECT_DOUBLE_EQ(elapsed(), 5.5);

  // Without this cancel the timer would keep runMain going. With it, the last work is the empty
  // item at 5.5 + 2 = 7.5 s, where time then stays.
  timer->cancel();
  worker->asyncAfter(2s, [] {});
  scheduler.runMain();  // returns when nothing is left
  EXPECT_DOUBLE_EQ(elapsed(), 7.5);
}

TEST_F(VirtualSchedulerTest, OtherThreadsMaySubmitWhileTheTestDrivesTime) {
  auto queue = scheduler.makeQueue("com.oxmere.test.shared");
  std::atomic<int> runs{0};
  std::thread submitter([&] {
    // Each delay counts from the virtual time at the moment of the call, which the other thread is
    // moving. No fixed total advance would be sure to cover all items, so the loop advances in 10
    // ms steps until the count is reached.
    for (int i = 0; i < 200; ++i) queue->asyncAfter(0.001s * i, [&] { ++runs; });
  });
  while (runs < 200) scheduler.advance(0.01s);
  submitter.join();
  EXPECT_EQ(runs, 200);
}

TEST_F(VirtualSchedulerTest, AGroupMadeWithoutASchedulerWaitsOnVirtualTimeInsideVirtualWork) {
  auto watch = scheduler.makeQueue("com.oxmere.test.watch");
  auto callbacks = scheduler.makeQueue("com.oxmere.test.callbacks");
  std::optional<bool> result;
  watch->async([&] {
    // The scheduler is registered for this thread only while it runs work; after runUntilIdle the
    // same query gives null.
    EXPECT_EQ(Scheduler::drivenOnThisThread(), &scheduler);
    auto group = Group::create();  // system scheduler by default
    group->enter();
    callbacks->asyncAfter(0.3s, [group] { group->leave(); });
    // A wait on real time would block the very thread that has to run the reply. It must follow
    // the driving scheduler instead, and ends after 0.3 s of virtual time, not 2 s.
    result = group->wait(2.0s);
  });
  scheduler.runUntilIdle();
  EXPECT_EQ(result, std::optional<bool>(true));
  EXPECT_NEAR(elapsed(), 0.3, 1e-9);
  EXPECT_EQ(Scheduler::drivenOnThisThread(), nullptr);
}

TEST_F(VirtualSchedulerTest, SyncDrivesTheSchedulerUntilTheWorkHasRun) {
  auto queue = scheduler.makeQueue("com.oxmere.test.sync");
  std::vector<std::string> log;
  queue->asyncAfter(1s, [&] { log.push_back("delayed"); });
  queue->async([&] { log.push_back("before"); });
  // Called from outside any work, so sync itself has to run the queue. The item submitted earlier
  // goes first, and the one due at 1 s stays pending because time does not move.
  queue->sync([&] { log.push_back("sync"); });
  EXPECT_EQ(log, (std::vector<std::string>{"before", "sync"}));
  EXPECT_EQ(elapsed(), 0);
}

TEST_F(VirtualSchedulerTest, WorkThatCanNeverBeDueIsNotKept) {
  auto queue = scheduler.makeQueue("com.oxmere.test.never");
  bool ran = false;
  // An infinite delay or deadline can never be reached. Such work must be dropped on submission,
  // since a kept entry would count as pending and leave runMain with no finite time to advance to.
  queue->asyncAfter(platform::foundation::Duration(INFINITY), [&] { ran = true; });
  queue->asyncAt(platform::foundation::Duration(INFINITY), [&] { ran = true; });
  auto timer = TimerSource::create(queue);
  timer->schedule(platform::foundation::Duration(INFINITY), 1s);
  timer->setEventHandler([&] { ran = true; });
  timer->resume();
  EXPECT_EQ(scheduler.pendingCount(), 0u);
  scheduler.runMain();  // nothing to run: returns at once, time unchanged
  EXPECT_FALSE(ran);
  EXPECT_EQ(elapsed(), 0);
}
