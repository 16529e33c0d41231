/*
 * Exercises Queue on real threads: serial order, deadlines, cancellation, sync, and what happens
 * to work and thread once the last reference goes. Most tests submit blocks that record what they
 * saw, then wait on a Group or poll until the recording is complete before checking it. Where a
 * test depends on work still being pending, a Gate occupies the queue while the submissions or
 * cancellations are made. Thread lifetime is observed from outside, through the kernel's list of
 * this process's tasks.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/WorkItem.h"
#include "platform/foundation/Uptime.h"
#include "tests/platform/dispatch/TestSupport.h"

using namespace oxmere;

using namespace std::chrono_literals;

using namespace platform::dispatch;
using platform::foundation::Duration;

TEST(QueueTest, RunsWorkSeriallyInSubmissionOrderPerSubmitter) {
  auto queue = Queue::create("com.oxmere.test.serial");
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto done = Group::create();
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Entering before the submission matters: if the item ran first, its leave would be
        // unmatched and ignored, and the group would stay one short of empty.
        done->enter();
        queue->async([&, t, i] {
          // fetch_add returns the count before the increment, so anything but 0 means another item
          // was between its add and its sub at that moment.
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen[t].push_back(i);  // unsynchronised on purpose: serial work needs no lock
          inside.fetch_sub(1);
          done->leave();
        });
      }
    });
  }
  // After the joins all 1200 enters have been made, so the wait cannot catch the group empty
  // between two submissions.
  for (auto& thread : submitters) thread.join();
  ASSERT_TRUE(done->wait(10s));
  EXPECT_FALSE(overlapped);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(QueueTest, KnowsItsLabelAndWhetherTheCallerRunsOnIt) {
  auto first = Queue::create("com.oxmere.test.first");
  auto second = Queue::create("com.oxmere.test.second");
  EXPECT_EQ(first->label(), "com.oxmere.test.first");
  EXPECT_FALSE(first->isCurrent());
  std::atomic<int> answers{0};
  auto done = Group::create();
  done->enter();
  first->async([&] {
    if (first->isCurrent()) ++answers;
    if (!second->isCurrent()) ++answers;
    done->leave();
  });
  ASSERT_TRUE(done->wait(5s));
  EXPECT_EQ(answers, 2);
}

TEST(QueueTest, AQueueBlockedOnAGroupIsServedByTheQueueItWaitsFor) {
  auto waiting = Queue::create("com.oxmere.test.waiting");
  auto replies = Queue::create("com.oxmere.test.replies");
  std::atomic<int> outcome{-1};
  auto finished = Group::create();
  finished->enter();
  // This block occupies its queue's thread for the whole wait, so the reply can arrive only if the
  // other queue is served independently.
  waiting->async([&] {
    auto reply = Group::create();
    reply->enter();
    replies->asyncAfter(0.01s, [reply] { reply->leave(); });
    // 1 means the reply came, 0 that the wait timed out; the initial -1 remains if the block was
    // not run at all.
    outcome = reply->wait(5s) ? 1 : 0;
    finished->leave();
  });
  ASSERT_TRUE(finished->wait(10s));
  EXPECT_EQ(outcome, 1);
}

TEST(QueueTest, DelayedWorkRunsByDeadlineAndNeverEarly) {
  auto queue = Queue::create("com.oxmere.test.delayed");
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::pair<double, double>> runs;  // (earliest allowed, ran at)
  auto done = Group::create();
  auto record = [&](std::string name, double earliest) {
    // The time is read before taking the mutex, so that waiting for the lock cannot make an early
    // run look late enough.
    double ranAt = platform::foundation::systemUptime().count();
    {
      std::lock_guard lock(mutex);
      order.push_back(std::move(name));
      runs.emplace_back(earliest, ranAt);
    }
    done->leave();
  };
  {
    // Submitted while the queue is held, so that a slow test thread cannot
    // change which deadline comes first.
    Gate gate(*queue);
    // The base lies 10 ms ahead. Submission order is c, a, b with deadlines base + 40 ms, base and
    // base + 20 ms, so running by deadline gives a, b, c while running by submission does not.
    double base = platform::foundation::systemUptime().count() + 0.01;
    for (auto [name, offset] :
         std::vector<std::pair<std::string, double>>{{"c", 0.04}, {"a", 0}, {"b", 0.02}}) {
      done->enter();
      queue->asyncAt(Duration(base + offset),
                     [&, name, earliest = base + offset] { record(name, earliest); });
    }
    for (double delay : {0.03, 0.001}) {
      done->enter();
      // Read before the call, so before + delay is no later than the deadline the queue works out
      // for itself, and the check cannot fail merely because the submitting thread was held up.
      double before = platform::foundation::systemUptime().count();
      queue->asyncAfter(Duration(delay), [&, earliest = before + delay] { record("after", earliest); });
    }
  }
  ASSERT_TRUE(done->wait(10s));
  std::vector<std::string> byDeadline;
  for (const auto& name : order) {
    // The "after" items have deadlines counted from their own calls, so their place among a, b and
    // c is not fixed. They are left out of the order check and take part only in the check against
    // early runs.
    if (name != "after") byDeadline.push_back(name);
  }
  EXPECT_EQ(byDeadline, (std::vector<std::string>{"a", "b", "c"}));
  for (auto [earliest, ranAt] : runs) EXPECT_GE(ranAt, earliest) << "ran before its deadline";
}

TEST(QueueTest, CancelledWorkItemDoesNotRunAndStartedItemIsNotInterrupted) {
  auto queue = Queue::create("com.oxmere.test.cancel");
  std::atomic<bool> cancelledRan{false}, keptRan{false};
  {
    // With the queue held, both cancel calls arrive before either item can start. The kept item
    // shows that cancelling its neighbours does not affect it.
    Gate gate(*queue);
    auto cancelled = WorkItem::create([&] { cancelledRan = true; });
    auto delayed = WorkItem::create([&] { cancelledRan = true; });
    queue->async(cancelled);
    queue->asyncAfter(0.01s, delayed);
    queue->async(WorkItem::create([&] { keptRan = true; }));
    cancelled->cancel();
    delayed->cancel();
    EXPECT_TRUE(cancelled->isCancelled());
  }
  auto drained = Group::create();
  drained->enter();
  // The marker is due at least 30 ms from now, later than the 10 ms deadline of the delayed item
  // set earlier, so that item has had its turn before the flags are read.
  queue->asyncAfter(0.03s, [drained] { drained->leave(); });
  ASSERT_TRUE(drained->wait(10s));
  EXPECT_FALSE(cancelledRan);
  EXPECT_TRUE(keptRan);

  // Started: cancel() arrives while it runs and does not stop it.
  auto started = Group::create();
  auto proceed = Group::create();
  auto finished = Group::create();
  started->enter();
  proceed->enter();
  finished->enter();
  std::atomic<bool> completed{false};
  auto running = WorkItem::create([&] {
    started->leave();
    // The item blocks here until the test has called cancel, which makes certain that the
    // cancellation falls inside the run.
    proceed->wait(10s);
    completed = true;
    finished->leave();
  });
  queue->async(running);
  ASSERT_TRUE(started->wait(10s));
  running->cancel();
  proceed->leave();
  ASSERT_TRUE(finished->wait(10s));
  EXPECT_TRUE(completed);
}

TEST(QueueTest, ReleasedQueueRunsSubmittedWorkDropsDelayedWorkAndEndsItsThread) {
  // The delayed block holds a copy of this pointer. A use count back at 1 therefore proves that
  // the block itself was destroyed, and not just skipped.
  auto token = std::make_shared<int>(0);
  std::atomic<int> immediateRuns{0};
  std::atomic<bool> delayedRan{false};
  std::atomic<pid_t> servingThread{0};
  {
    auto queue = Queue::create("com.oxmere.test.released");
    queue->async([&] { servingThread = currentThreadId(); });
    Gate gate(*queue);
    for (int i = 0; i < 10; ++i) queue->async([&] { ++immediateRuns; });
    queue->asyncAfter(30s, [&, token] { delayedRan = true; });
    queue.reset();  // released while blocked, with work pending
    // The Gate uses the queue only in its constructor and afterwards keeps just its group, so it
    // can still be opened although the queue reference is gone.
    gate.open();
  }
  // This must come first: while servingThread is still 0, threadExists would find no such task and
  // the next check would pass without testing anything.
  ASSERT_TRUE(testsupport::waitUntil([&] { return servingThread != 0; }));
  EXPECT_TRUE(testsupport::waitUntil([&] { return !threadExists(servingThread); }))
      << "the serving thread was left behind";
  EXPECT_EQ(immediateRuns, 10);
  EXPECT_FALSE(delayedRan);
  EXPECT_EQ(token.use_count(), 1) << "the dropped work was not destroyed";
}

TEST(QueueTest, QueueReleasedByItsOwnWorkEndsItsThread) {
  std::mutex mutex;
  std::vector<pid_t> threads;
  for (int i = 0; i < 20; ++i) {
    auto queue = Queue::create("com.oxmere.test.self");
    // The only references left live in the work, so the queue is released on
    // its own thread when the last of it is destroyed.
    queue->async([queue, &mutex, &threads] {
      std::lock_guard lock(mutex);
      threads.push_back(currentThreadId());
    });
    // This empty block still owns a reference, so the queue outlives the recording block when that
    // one finishes before the 1 ms deadline.
    queue->asyncAfter(0.001s, [queue] {});
  }
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard lock(mutex);
    return threads.size() == 20;
  }));
  std::lock_guard lock(mutex);
  for (pid_t thread : threads) EXPECT_TRUE(testsupport::waitUntil([&] { return !threadExists(thread); }));
}

TEST(QueueTest, EveryQueueHasAThreadOfItsOwnUntilReleased) {
  // queueThreads compares just the last 15 characters of a label. These two differ in their final
  // character, which survives the cut, so their threads can be told apart.
  std::vector<std::string> labels{"com.oxmere.test.count.1", "com.oxmere.test.count.2"};
  std::vector<std::shared_ptr<Queue>> queues;
  for (const auto& label : labels) queues.push_back(Queue::create(label));
  for (const auto& label : labels) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return queueThreads(label) == 1; })) << label;
  }
  queues.clear();
  for (const auto& label : labels) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return queueThreads(label) == 0; }))
        << label << " left its thread";
  }
}

TEST(QueueDeathTest, ExitingTheProcessFromAQueueWhileOthersRunEndsItCleanly) {
  // The threadsafe style runs the test afresh in a new process instead of continuing from a bare
  // fork, which matters because other threads may already exist here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::shared_ptr<Queue>> busy;
        for (int i = 0; i < 4; ++i) {
          busy.push_back(Queue::create("com.oxmere.test.busy"));
          auto* queue = busy.back().get();
          // Each queue gets items due from 0 to 9.9 ms, so when exit is called at about 5 ms there
          // is still work falling due on the others.
          for (int j = 0; j < 100; ++j) queue->asyncAfter(0.0001s * j, [] {});
        }
        auto exiting = Queue::create("com.oxmere.test.exit");
        exiting->asyncAfter(0.005s, [] { exit(7); });
        std::thread loop([] { Scheduler::system().runMain(); });
        loop.join();
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(QueueTest, SyncRunsOnTheQueueAndReturnsAfterwardsEvenFromTheQueueItself) {
  auto queue = Queue::create("com.oxmere.test.sync");
  auto other = Queue::create("com.oxmere.test.sync-other");
  int value = 0;  // no lock: sync orders the accesses
  bool onQueue = false;
  queue->sync([&] {
    onQueue = queue->isCurrent();
    value = 1;
  });
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(value, 1);
  // The outer sync blocks one queue's thread while the next runs the block. The innermost call is
  // made on the queue it targets, where submitting and waiting would deadlock.
  other->sync([&] {
    queue->sync([&] {
      queue->sync([&] { value = 2; });  // nested on its own queue: runs at once
    });
  });
  EXPECT_EQ(value, 2);
}
