/*
 * Checks Group on real time: that balanced enter and leave calls complete a wait, what wait
 * answers at its limits, and that notify hands its block to a queue. The leaves come from queue
 * work, from a plain thread or from the test itself. Long limits such as 10 s only keep a failing
 * test from hanging; where a timeout is the expected answer, the limits are 50 ms or less.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Uptime.h"

using namespace oxmere;

using namespace std::chrono_literals;

using namespace platform::dispatch;
using platform::foundation::systemUptime;

TEST(GroupTest, WaitCompletesWhenEveryEnteredTaskHasLeft) {
  auto group = Group::create();
  std::vector<std::shared_ptr<Queue>> queues;
  for (int i = 0; i < 3; ++i) {
    queues.push_back(Queue::create("com.oxmere.test.group." + std::to_string(i)));
    group->enter();
    // The leaves fall due at 0, 5 and 10 ms on three separate queues, so the wait has to last
    // until the third one.
    queues.back()->asyncAfter(0.005s * i, [group] { group->leave(); });
  }
  EXPECT_TRUE(group->wait(10s));
  EXPECT_TRUE(group->wait(0s)) << "an empty group stays complete";
}

TEST(GroupTest, WaitTimesOutWhenATaskNeverLeaves) {
  auto group = Group::create();
  group->enter();
  auto start = systemUptime();
  EXPECT_FALSE(group->wait(0.05s));
  EXPECT_GE((systemUptime() - start).count(), 0.05 - 1e-6) << "returned before the timeout";
  // Zero, negative and NaN limits must all come back with false while a task is outstanding. NaN
  // compares false with everything, so a simple deadline comparison would not end such a wait.
  for (double noWait : {0.0, -1.0, std::nan("")})
    EXPECT_FALSE(group->wait(platform::foundation::Duration(noWait)));
  // A late leave still completes it.
  group->leave();
  EXPECT_TRUE(group->wait(0s));
}

TEST(GroupTest, WaitWithoutLimitReturnsOnceTheGroupEmpties) {
  auto group = Group::create();
  group->enter();
  std::thread leaver([group] { group->leave(); });
  EXPECT_TRUE(group->wait(platform::foundation::Duration(INFINITY)));
  leaver.join();
}

TEST(GroupTest, UnmatchedLeaveIsIgnored) {
  auto group = Group::create();
  group->leave();  // e.g. a reply delivered twice
  group->enter();
  EXPECT_FALSE(group->wait(0s)) << "the stray leave must not release the next waiter";
  group->leave();
  EXPECT_TRUE(group->wait(0s));
}

TEST(GroupTest, NotifyRunsOnTheQueueOnceTheGroupEmpties) {
  auto queue = Queue::create("com.oxmere.test.notify");
  auto group = Group::create();
  auto observed = Group::create();
  std::atomic<int> notified{0};
  std::atomic<bool> onQueue{false};
  group->enter();
  group->enter();
  observed->enter();
  group->notify(queue, [&] {
    onQueue = queue->isCurrent();
    ++notified;
    observed->leave();
  });
  group->leave();
  EXPECT_FALSE(observed->wait(0.02s)) << "notified while a task was still outstanding";
  group->leave();
  ASSERT_TRUE(observed->wait(10s));
  EXPECT_TRUE(onQueue);

  // Already empty: at once.
  observed->enter();
  // The group under test is empty here, so no later leave will trigger this block; notify itself
  // has to submit it.
  group->notify(queue, [&] {
    ++notified;
    observed->leave();
  });
  ASSERT_TRUE(observed->wait(10s));
  EXPECT_EQ(notified, 2);
}
