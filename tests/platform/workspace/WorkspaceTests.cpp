/*
 * Tests how NotificationCenter delivers and what Workspace reports about applications and bundles.
 * Recorder collects deliveries under a lock, while Gate and drain() control when a queue gets to
 * its work, so asynchronous cases need no sleeps. An observer without a queue is expected to run
 * inside post(), one with a queue later on that queue. The Workspace test puts a FakeSource into
 * the shared instance and takes it out again at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/workspace/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

using namespace oxmere;

namespace objc = platform::objc;
namespace ws = platform::workspace;
using platform::dispatch::Queue;

namespace {

// Records deliveries and lets a test wait for a count with a deadline.
class Recorder {
 public:
  // The returned block refers to this Recorder, so the Recorder has to outlive every delivery,
  // including those still queued. Without an expected queue, the onQueue() entry is false.
  ws::NotificationCenter::Block block(std::shared_ptr<Queue> expectedQueue = nullptr) {
    return [this, expectedQueue](const ws::Notification& n) {
      std::lock_guard lock(mutex_);
      names_.push_back(n.name);
      threads_.push_back(std::this_thread::get_id());
      onQueue_.push_back(expectedQueue && expectedQueue->isCurrent());
      changed_.notify_all();
    };
  }
  bool waitFor(size_t count, double seconds = 2.0) {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so deliveries that came earlier count too.
    // The result is false only if fewer than `count` have arrived by the deadline.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return names_.size() >= count; });
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<bool> onQueue() {
    std::lock_guard lock(mutex_);
    return onQueue_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  std::vector<std::thread::id> threads_;
  std::vector<bool> onQueue_;
};

// Holds a queue busy until released, so tests can see what post() does before
// the queue gets to the delivery.
struct Gate {
  std::promise<void> open;
  // The queued block owns a share of the future, so it may outlive the Gate. Destroying the Gate
  // unopened also frees the queue, because a promise destroyed without a value makes its future
  // ready.
  explicit Gate(const std::shared_ptr<Queue>& queue) {
    auto opened = std::make_shared<std::shared_future<void>>(open.get_future().share());
    queue->async([opened] { opened->wait(); });
  }
};

// Waits until a block added now has run. On a queue that runs its blocks in order, everything
// queued before it has then finished as well.
void drain(const std::shared_ptr<Queue>& queue) {
  std::promise<void> done;
  queue->async([&] { done.set_value(); });
  done.get_future().wait();
}

TEST(NotificationCenter, DeliversOnThePostingThreadBeforePostReturns) {
  ws::NotificationCenter center;
  Recorder recorder;
  auto sender = objc::string("sender");
  std::string seenUserInfo;
  center.addObserver("a", nullptr, nullptr, recorder.block());
  center.addObserver("a", nullptr, nullptr, [&](const ws::Notification& n) {
    seenUserInfo = objc::stringValue(n.userInfo->objectForKey("k")).value_or("");
    EXPECT_EQ(n.object, objc::Ref<objc::NSObject>(sender));
  });
  center.post("a", sender, objc::dictionary({{"k", objc::string("v")}}));
  // Read without waitFor(): a delivery that came only after post() returned could be missed here.
  ASSERT_EQ(recorder.names(), std::vector<std::string>{"a"});
  EXPECT_EQ(recorder.threads()[0], std::this_thread::get_id());
  EXPECT_EQ(seenUserInfo, "v");
}

TEST(NotificationCenter, DeliversOnTheObserversQueueWithoutWaiting) {
  ws::NotificationCenter center;
  Recorder recorder;
  auto queue = Queue::create("com.oxmere.test.observer");
  center.addObserver("a", nullptr, queue, recorder.block(queue));
  {
    // The queue has to be held before the post. Otherwise the delivery could run before the check
    // for emptiness, and the test would depend on timing.
    Gate gate(queue);
    center.post("a");  // returns although the queue is busy
    EXPECT_TRUE(recorder.names().empty());
    gate.open.set_value();
  }
  ASSERT_TRUE(recorder.waitFor(1));
  EXPECT_EQ(recorder.onQueue(), std::vector<bool>{true});
}

TEST(NotificationCenter, MatchesNamesAndSenders) {
  ws::NotificationCenter center;
  Recorder byName, everything, bySender;
  auto sender = objc::string("s");
  auto other = objc::string("s");  // equal but not the same object
  center.addObserver("a", nullptr, nullptr, byName.block());
  center.addObserver("", nullptr, nullptr, everything.block());
  // Senders are compared by identity: `other` holds the same text as `sender`, yet of the three
  // posts only the first reaches this observer.
  center.addObserver("a", sender.get(), nullptr, bySender.block());
  center.post("a", sender);
  center.post("a", other);
  center.post("b");
  EXPECT_EQ(byName.names().size(), 2u);
  EXPECT_EQ(everything.names(), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(bySender.names().size(), 1u);
  // Counts byName and bySender, which registered for "a", but not `everything`, although it
  // receives "a" too.
  EXPECT_EQ(center.observerCount("a"), 2u);
}

// The delivery is already waiting behind the gate when the observer is removed, so a check made
// only in post() would come too early. Removal has to be noticed when the queued delivery runs.
TEST(NotificationCenter, RemovedObserversGetNothingMoreEvenWhenAlreadyQueued) {
  ws::NotificationCenter center;
  Recorder recorder;
  auto queue = Queue::create("com.oxmere.test.observer");
  auto observer = center.addObserver("a", nullptr, queue, recorder.block());
  {
    Gate gate(queue);
    center.post("a");
    center.removeObserver(observer);
    gate.open.set_value();
  }
  // Gives the queue time to reach the held delivery, since an empty list before that would prove
  // nothing.
  drain(queue);
  EXPECT_TRUE(recorder.names().empty());
  EXPECT_EQ(center.observerCount("a"), 0u);
  center.post("a");
  drain(queue);
  EXPECT_TRUE(recorder.names().empty());
}

// Removing and posting from inside a block would deadlock if the center held a non-recursive lock
// while calling observers. The first "a" removes the observer and posts "b", the second finds no
// observer, so exactly one "b" is recorded.
TEST(NotificationCenter, ObserversMayRemoveThemselvesAndPostFromTheirBlock) {
  ws::NotificationCenter center;
  Recorder recorder;
  std::shared_ptr<ws::NotificationCenter::Observer> self;
  // The block captures `self` by reference because it is assigned only after addObserver()
  // returns. It is read first when "a" is posted, by which time it is set.
  self = center.addObserver("a", nullptr, nullptr, [&](const ws::Notification&) {
    center.removeObserver(self);
    center.post("b");
  });
  center.addObserver("b", nullptr, nullptr, recorder.block());
  center.post("a");
  center.post("a");
  EXPECT_EQ(recorder.names(), std::vector<std::string>{"b"});
}

// Answers from public fields that the test fills in directly; a URL missing from `bundles` gives
// null.
class FakeSource : public ws::ApplicationSource {
 public:
  std::vector<objc::Ref<ws::RunningApplication>> apps;
  std::map<std::string, objc::Ref<ws::Bundle>> bundles;
  std::vector<objc::Ref<ws::RunningApplication>> runningApplications() override { return apps; }
  objc::Ref<ws::Bundle> bundle(std::string_view url) override {
    auto it = bundles.find(std::string(url));
    return it == bundles.end() ? nullptr : it->second;
  }
};

TEST(Workspace, ReportsApplicationsAndBundlesOfItsSource) {
  auto& workspace = ws::Workspace::shared();
  // The instance is shared by the whole process, so the test first clears whatever source was set
  // and checks the answers without one.
  workspace.setApplicationSource(nullptr);
  EXPECT_TRUE(workspace.runningApplications().empty());
  EXPECT_EQ(ws::Bundle::bundleWithURL("/Applications/Music.app"), nullptr);

  auto source = std::make_shared<FakeSource>();
  auto music = objc::make<ws::RunningApplication>(501, "com.apple.Music", "/Applications/Music.app", "Music");
  auto helper =
      objc::make<ws::RunningApplication>(77, std::nullopt, "/Applications/Helper.app", std::nullopt);
  source->apps = {music, helper};
  source->bundles["/Applications/Helper.app"] =
      objc::make<ws::Bundle>("/Applications/Helper.app",
                             objc::dictionary({{"CFBundleIdentifier", objc::string("com.example.helper")},
                                               {"LSApplicationCategoryType", objc::number(3)}}));
  workspace.setApplicationSource(source);

  ASSERT_EQ(workspace.runningApplications().size(), 2u);
  EXPECT_EQ(workspace.runningApplication(77), helper);
  EXPECT_EQ(workspace.runningApplication(78), nullptr);
  // The application was made without an identifier and keeps none, even though the bundle at its
  // URL has one.
  EXPECT_FALSE(helper->bundleIdentifier());
  auto bundle = ws::Bundle::bundleWithURL(*helper->bundleURL());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.helper");
  // The entry is handed out as it is; callers check its type.
  EXPECT_EQ(objc::stringValue(bundle->objectForInfoDictionaryKey("LSApplicationCategoryType")), std::nullopt);

  music->markTerminated();  // seen through references handed out earlier
  EXPECT_TRUE(workspace.runningApplication(501)->isTerminated());
  workspace.setApplicationSource(nullptr);
}

}  // namespace
