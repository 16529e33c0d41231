/*
 * Checks SignalSource with signals the process really raises against itself. Each test first sets
 * the signal to ignored, creates and resumes a source, raises the signal and waits for the handler
 * to report from its queue. Cancelling must then bring the ignored state back, which isIgnored
 * reads from the kernel.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SignalSource.h"
#include "tests/platform/dispatch/TestSupport.h"

using namespace oxmere;

using namespace std::chrono_literals;

using namespace platform::dispatch;

namespace {

bool isIgnored(int signalNumber) {
  struct sigaction current {};
  // A null new action makes sigaction a pure query that leaves the disposition unchanged.
  sigaction(signalNumber, nullptr, &current);
  return current.sa_handler == SIG_IGN;
}

}  // namespace

TEST(SignalSourceTest, DeliversARaisedSignalOnItsQueueAndRestoresTheDispositionOnCancel) {
  // The default action of SIGUSR1 ends the process, so the raise after cancel is survivable only
  // if this setting is restored.
  signal(SIGUSR1, SIG_IGN);
  auto queue = Queue::create("com.oxmere.test.signals");
  auto source = SignalSource::create(SIGUSR1, queue);
  std::atomic<int> deliveries{0};
  std::atomic<bool> onQueue{false};
  source->setEventHandler([&] {
    onQueue = queue->isCurrent();
    ++deliveries;
  });
  source->resume();
  ASSERT_EQ(raise(SIGUSR1), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return deliveries >= 1; }));
  EXPECT_TRUE(onQueue);

  // Raised only once the first delivery was seen, because two pending instances of a standard
  // signal can merge into one.
  ASSERT_EQ(raise(SIGUSR1), 0);
  ASSERT_TRUE(testsupport::waitUntil([&] { return deliveries >= 2; })) << "one delivery only";

  source->cancel();
  source->cancel();
  EXPECT_TRUE(source->isCancelled());
  EXPECT_TRUE(isIgnored(SIGUSR1)) << "cancel must put the ignore disposition back";
  int atCancel = deliveries;
  ASSERT_EQ(raise(SIGUSR1), 0);  // ignored again: the process survives
  auto marker = Group::create();
  marker->enter();
  // The marker gives a stray delivery 20 ms to show up before the counts are compared.
  queue->asyncAfter(0.02s, [marker] { marker->leave(); });
  ASSERT_TRUE(marker->wait(10s));
  EXPECT_EQ(deliveries, atCancel);
}

TEST(SignalSourceTest, DeliversOnTheMainQueueWhileTheMainRunLoopRuns) {
  signal(SIGUSR2, SIG_IGN);
  auto& scheduler = Scheduler::system();
  auto main = scheduler.mainQueue();
  std::atomic<bool> delivered{false};
  std::atomic<bool> onMain{false};
  auto source = SignalSource::create(SIGUSR2, main);
  source->setEventHandler([&] {
    onMain = main->isCurrent();
    delivered = true;
    Scheduler::system().stopMain();
  });
  source->resume();
  std::thread loop([&] { scheduler.runMain(); });
  ASSERT_EQ(raise(SIGUSR2), 0);
  bool ok = testsupport::waitUntil([&] { return delivered.load(); });
  // Normally the handler stops the loop. If it did not run, the loop has to be stopped here or the
  // join would hang.
  if (!ok) scheduler.stopMain();
  loop.join();
  source->cancel();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(isIgnored(SIGUSR2));
}
