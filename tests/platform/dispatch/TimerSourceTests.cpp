#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/foundation/Uptime.h"
#include "tests/platform/dispatch/TestSupport.h"
#include "tests/support/Wait.h"

using namespace oxmere;

using namespace std::chrono_literals;

using namespace platform::dispatch;
using platform::foundation::systemUptime;

namespace {

// Waits until `queue` has run a marker submitted `after` from now: everything
// due on it before then has had its chance to run.
void drain(Queue& queue, platform::foundation::Duration after) {
  auto marker = Group::create();
  marker->enter();
  queue.asyncAfter(after, [marker] { marker->leave(); });
  ASSERT_TRUE(marker->wait(10s));
}

}  // namespace

TEST(TimerSourceTest, FiresOnItsQueueOnScheduleAndNeverEarly) {
  auto queue = Queue::create("com.oxmere.test.timer");
  auto timer = TimerSource::create(queue);
  std::mutex mutex;
  std::vector<double> firings;
  std::atomic<bool> offQueue{false};
  double start = systemUptime().count();
  timer->schedule(0.03s, 0.01s, 0.005s);
  timer->setEventHandler([&] {
    if (!queue->isCurrent()) offQueue = true;
    std::lock_guard lock(mutex);
    firings.push_back(systemUptime().count());
  });
  timer->resume();
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard lock(mutex);
    return firings.size() >= 5;
  }));
  timer->cancel();
  std::lock_guard lock(mutex);
  EXPECT_FALSE(offQueue);
  for (size_t i = 0; i < firings.size(); ++i) {
    EXPECT_GE(firings[i], start + 0.03 + 0.01 * static_cast<double>(i)) << "firing " << i << " came early";
  }
}

TEST(TimerSourceTest, NoHandlerRunsAfterCancel) {
  auto queue = Queue::create("com.oxmere.test.timer-cancel");
  struct Case {
    const char* name;
    bool fromHandler;
  };
  for (auto c : {Case{"cancel from its own handler", true}, Case{"cancel from another thread", false}}) {
    SCOPED_TRACE(c.name);
    auto timer = TimerSource::create(queue);
    std::atomic<int> count{0};
    timer->schedule(0s, 0.002s);
    timer->setEventHandler([&, raw = timer.get()] {
      if (++count == 3 && c.fromHandler) raw->cancel();
    });
    timer->resume();
    ASSERT_TRUE(testsupport::waitUntil([&] { return count >= 3; }));
    if (!c.fromHandler) timer->cancel();
    timer->cancel();  // idempotent
    EXPECT_TRUE(timer->isCancelled());
    int atCancel = count;
    drain(*queue, 0.02s);
    EXPECT_EQ(count, atCancel);
    if (c.fromHandler) {
      EXPECT_EQ(count, 3);
    }
  }
}

TEST(TimerSourceTest, OneShotFiresOnceAndReleasingTheSourceCancelsIt) {
  auto queue = Queue::create("com.oxmere.test.timer-once");
  std::atomic<int> once{0};
  auto oneShot = TimerSource::create(queue);
  oneShot->schedule(0.001s, 0s);
  oneShot->setEventHandler([&] { ++once; });
  oneShot->resume();
  oneShot->resume();  // resuming twice changes nothing

  auto captured = std::make_shared<int>(0);
  std::atomic<int> dropped{0};
  {
    Gate gate(*queue);  // no firing can run before the source is released
    auto repeating = TimerSource::create(queue);
    repeating->schedule(0s, 0.05s);
    repeating->setEventHandler([&, captured] { ++dropped; });
    repeating->resume();
    repeating.reset();
    EXPECT_EQ(captured.use_count(), 1) << "the handler of a released source is kept";
  }

  drain(*queue, 0.1s);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(TimerSourceTest, ReschedulingReplacesThePendingFirings) {
  auto queue = Queue::create("com.oxmere.test.timer-reschedule");
  auto timer = TimerSource::create(queue);
  std::atomic<int> count{0};
  timer->setEventHandler([&] { ++count; });
  {
    Gate gate(*queue);  // the first firing stays pending until rescheduled
    timer->schedule(0s, 0s);
    timer->resume();
    timer->schedule(30s, 0s);  // moves the only firing far away
  }
  drain(*queue, 0.02s);
  EXPECT_EQ(count, 0);
}

TEST(TimerSourceTest, CancelFromAnotherThreadWaitsForTheRunningHandler) {
  auto queue = Queue::create("com.oxmere.test.timer-running");
  auto timer = TimerSource::create(queue);
  auto started = Group::create();
  auto proceed = Group::create();
  started->enter();
  proceed->enter();
  std::atomic<bool> cancelReturned{false};
  std::atomic<bool> handlerSawCancelReturned{true};
  std::atomic<int> runs{0};
  timer->schedule(0s, 0.001s);
  timer->setEventHandler([&] {
    if (++runs > 1) return;
    started->leave();
    proceed->wait(10s);
    handlerSawCancelReturned = cancelReturned.load();
  });
  timer->resume();
  ASSERT_TRUE(started->wait(10s));
  std::thread canceller([&] {
    timer->cancel();
    cancelReturned = true;
  });
  // A cancel() that does not wait returns within this bound; a right one never does.
  EXPECT_FALSE(testsupport::waitUntil([&] { return cancelReturned.load(); }, std::chrono::milliseconds(20)));
  proceed->leave();
  canceller.join();
  EXPECT_FALSE(handlerSawCancelReturned) << "cancel() returned while the handler was still running";
  int atCancel = runs;
  drain(*queue, 0.01s);
  EXPECT_EQ(runs, atCancel);
}

TEST(TimerSourceTest, DeadlinesStayOnTheGridWhenTheHandlerIsSlow) {
  // Each run takes 60 % of the interval. On the grid, ten firings come before
  // a marker due at 10.5 intervals; counting the next deadline from the end of
  // the previous run would give six. One firing folded away by a loaded
  // machine is tolerated.
  constexpr platform::foundation::Duration interval = 0.05s;
  auto queue = Queue::create("com.oxmere.test.timer-grid");
  auto timer = TimerSource::create(queue);
  std::vector<platform::foundation::Duration> firings;  // touched on the queue only
  platform::foundation::Duration start = systemUptime();
  timer->schedule(interval, interval);
  timer->setEventHandler([&] {
    firings.push_back(systemUptime());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  timer->resume();
  auto marker = Group::create();
  marker->enter();
  std::size_t beforeMarker = 0;
  queue->asyncAt(start + 10.5 * interval, [&] {
    beforeMarker = firings.size();
    marker->leave();
  });
  ASSERT_TRUE(marker->wait(20s));
  timer->cancel();
  EXPECT_GE(beforeMarker, 9u) << "the deadlines drifted";
  EXPECT_LE(beforeMarker, 10u);
  for (size_t i = 0; i < firings.size(); ++i) {
    EXPECT_GE(firings[i], start + interval * static_cast<double>(i + 1)) << "firing " << i << " came early";
  }
}

TEST(TimerSourceTest, AStoppedTimerLeavesNeitherThreadNorDescriptorBehind) {
  struct Case {
    const char* name;
    bool gated;   // stopped before its queue got to it
    bool cancel;  // cancel(), or only the last reference dropped
  };
  for (auto c : {Case{"cancelled after firing", false, true}, Case{"released after firing", false, false},
                 Case{"cancelled before its queue ran", true, true}}) {
    SCOPED_TRACE(c.name);
    auto queue = Queue::create("com.oxmere.test.timer-stop");
    pid_t servingThread = 0;
    queue->sync([&] { servingThread = currentThreadId(); });
    drain(*queue, 0.001s);  // the queue's reactor and its descriptors exist from here on
    std::size_t descriptors = openDescriptors();
    std::atomic<int> count{0};
    auto timer = TimerSource::create(queue);  // a cancelled one is kept until the end
    {
      std::optional<Gate> gate;
      if (c.gated) gate.emplace(*queue);
      timer->schedule(0s, 0.002s);
      timer->setEventHandler([&] { ++count; });
      timer->resume();
      if (!c.gated) {
        ASSERT_TRUE(testsupport::waitUntil([&] { return count >= 2; }));
      }
      if (c.cancel) {
        timer->cancel();
      } else {
        timer.reset();
      }
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return openDescriptors() <= descriptors; }))
        << "the timer's descriptor was left open";
    queue.reset();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !threadExists(servingThread); }))
        << "the queue's thread still waits for the timer";
    if (c.gated) {
      EXPECT_EQ(count, 0);
    }
  }
}
