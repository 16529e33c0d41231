#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/WorkItem.h"
#include "platform/foundation/Uptime.h"
#include "tests/platform/dispatch/Eventually.h"

using namespace platform::dispatch;

namespace {

// Holds a queue inside one work item until opened, so that later submissions
// are certainly still pending.
class Gate {
 public:
  explicit Gate(Queue& queue) : group_(Group::create()) {
    group_->enter();
    queue.async([group = group_] { group->wait(10); });
  }
  ~Gate() { open(); }
  void open() {
    if (!opened_.exchange(true)) group_->leave();
  }

 private:
  std::shared_ptr<Group> group_;
  std::atomic<bool> opened_{false};
};

}  // namespace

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
        done->enter();
        queue->async([&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          seen[t].push_back(i);  // unsynchronised on purpose: serial work needs no lock
          inside.fetch_sub(1);
          done->leave();
        });
      }
    });
  }
  for (auto& thread : submitters) thread.join();
  ASSERT_TRUE(done->wait(10));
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
  ASSERT_TRUE(done->wait(5));
  EXPECT_EQ(answers, 2);
}

TEST(QueueTest, AQueueBlockedOnAGroupIsServedByTheQueueItWaitsFor) {
  auto waiting = Queue::create("com.oxmere.test.waiting");
  auto replies = Queue::create("com.oxmere.test.replies");
  std::atomic<int> outcome{-1};
  auto finished = Group::create();
  finished->enter();
  waiting->async([&] {
    auto reply = Group::create();
    reply->enter();
    replies->asyncAfter(0.01, [reply] { reply->leave(); });
    outcome = reply->wait(5) ? 1 : 0;
    finished->leave();
  });
  ASSERT_TRUE(finished->wait(10));
  EXPECT_EQ(outcome, 1);
}

TEST(QueueTest, DelayedWorkRunsByDeadlineAndNeverEarly) {
  auto queue = Queue::create("com.oxmere.test.delayed");
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::pair<double, double>> lateness;  // (deadline, ran at)
  auto done = Group::create();
  auto record = [&](std::string name, double deadline) {
    double ranAt = platform::foundation::systemUptime();
    std::lock_guard lock(mutex);
    order.push_back(std::move(name));
    lateness.emplace_back(deadline, ranAt);
    done->leave();
  };
  double start = platform::foundation::systemUptime();
  for (auto [name, delay] : std::vector<std::pair<std::string, double>>{{"c", 0.06}, {"a", 0.02}, {"b", 0.04}}) {
    done->enter();
    queue->asyncAfter(delay, [&, name, deadline = start + delay] { record(name, deadline); });
  }
  done->enter();
  queue->async([&] { record("now", start); });
  ASSERT_TRUE(done->wait(10));
  EXPECT_EQ(order, (std::vector<std::string>{"now", "a", "b", "c"}));
  for (auto [deadline, ranAt] : lateness) EXPECT_GE(ranAt, deadline);
}

TEST(QueueTest, CancelledWorkItemDoesNotRunAndStartedItemIsNotInterrupted) {
  auto queue = Queue::create("com.oxmere.test.cancel");
  std::atomic<bool> cancelledRan{false}, keptRan{false};
  {
    Gate gate(*queue);
    auto cancelled = WorkItem::create([&] { cancelledRan = true; });
    auto delayed = WorkItem::create([&] { cancelledRan = true; });
    queue->async(cancelled);
    queue->asyncAfter(0.01, delayed);
    queue->async(WorkItem::create([&] { keptRan = true; }));
    cancelled->cancel();
    delayed->cancel();
    EXPECT_TRUE(cancelled->isCancelled());
  }
  auto drained = Group::create();
  drained->enter();
  queue->asyncAfter(0.03, [drained] { drained->leave(); });
  ASSERT_TRUE(drained->wait(10));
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
    proceed->wait(10);
    completed = true;
    finished->leave();
  });
  queue->async(running);
  ASSERT_TRUE(started->wait(10));
  running->cancel();
  proceed->leave();
  ASSERT_TRUE(finished->wait(10));
  EXPECT_TRUE(completed);
}

TEST(QueueTest, ReleasedQueueRunsSubmittedWorkDropsDelayedWorkAndEndsItsThread) {
  auto baseline = liveQueueThreads();
  auto token = std::make_shared<int>(0);
  std::atomic<int> immediateRuns{0};
  std::atomic<bool> delayedRan{false};
  {
    auto queue = Queue::create("com.oxmere.test.released");
    Gate gate(*queue);
    for (int i = 0; i < 10; ++i) queue->async([&] { ++immediateRuns; });
    queue->asyncAfter(30, [&, token] { delayedRan = true; });
    EXPECT_EQ(liveQueueThreads(), baseline + 1);
    queue.reset();  // released while blocked, with work pending
    gate.open();
  }
  EXPECT_TRUE(eventually([&] { return liveQueueThreads() == baseline; }));
  EXPECT_EQ(immediateRuns, 10);
  EXPECT_FALSE(delayedRan);
  EXPECT_EQ(token.use_count(), 1) << "the dropped work was not destroyed";
}

TEST(QueueTest, QueueReleasedByItsOwnWorkEndsItsThread) {
  auto baseline = liveQueueThreads();
  for (int i = 0; i < 20; ++i) {
    auto queue = Queue::create("com.oxmere.test.self");
    // The only reference left lives in the work, so the queue is released on
    // its own thread when the work is destroyed.
    queue->async([queue] {});
    queue->asyncAfter(0.001, [queue] {});
  }
  EXPECT_TRUE(eventually([&] { return liveQueueThreads() == baseline; }));
}
