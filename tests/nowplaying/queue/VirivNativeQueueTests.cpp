/*
 * Runs VirivNativeQueue in-process against the simulated MediaWorld on virtual time and checks the
 * JSON lines it writes. A test puts a player into the world with launch, starts observing with
 * configure, and then waits by driving the scheduler until enough lines match a filter.
 * WorldPlayer is the reader's way to the framework, and the test decides through it which player
 * is shown. The world is shared by the whole process, so the fixture resets it around each test
 * and hands back the system scheduler at the end. Delays such as 0.3 s for a read are virtual,
 * which lets a step be placed inside a read that is still under way.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "nowplaying/playback/ReplyBox.h"
#include "nowplaying/queue/VirivNativeQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Base64.h"
#include "platform/media/world/MediaWorld.h"
#include "platform/workspace/NotificationCenter.h"
#include "tests/nowplaying/front/TestRuntime.h"
#include "tests/platform/imageio/TestPictures.h"
#include "tests/platform/media/MediaTesting.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

using namespace std::chrono_literals;

namespace {

namespace objc = platform::objc;
using platform::foundation::UUID;
using platform::media::MediaWorld;
using json = nlohmann::json;

// The lines the queue handed back from the moment this view was made.
class Lines {
 public:
  // Taking the current size as the start hides everything written before, so a fresh view per loop
  // pass cannot be satisfied by an earlier pass's output.
  explicit Lines(const nowplaying_test::OutputLines& all) : all_(all), from_(all.size()) {}

  template <class F>
  std::vector<json> matching(F filter) const {
    // Every call searches again from the start of the view, so results are cumulative: to wait for
    // one more line, ask for the previous count plus one.
    std::vector<json> found;
    // A local copy keeps the size and the indexes consistent while the filter runs.
    const auto lines = all_.all();
    for (size_t i = from_; i < lines.size(); ++i)
      if (filter(lines[i])) found.push_back(lines[i]);
    return found;
  }

 private:
  const nowplaying_test::OutputLines& all_;
  const size_t from_;
};

// The shown player is whatever the test says; requests go straight to the framework.
class WorldPlayer : public VirivNativeQueue::Player {
 public:
  explicit WorldPlayer(platform::dispatch::Scheduler& scheduler) : scheduler_(scheduler) {}

  // Guards `shown`, which tests change while the reader may ask for it through target().
  std::mutex mutex;
  std::optional<VirivNativeQueue::ShownPlayer> shown;

  std::optional<VirivNativeQueue::ShownPlayer> target() override {
    std::lock_guard lock(mutex);
    return shown;
  }
  bool isRunning(const VirivNativeQueue::ShownPlayer& t) override {
    // An unknown pid and a terminated application both count as not running.
    auto app = MediaWorld::shared().application(t.pid);
    return app && !app->terminated;
  }
  void readInfo(const VirivNativeQueue::ShownPlayer& t, bool artwork,
                const VirivNativeQueue::DispatchQueue& queue,
                std::function<void(VirivNativeQueue::Dictionary)> completion) override {
    auto f = media_testing::framework().function<MRMediaRemoteGetNowPlayingInfoForPlayerFunction>(
        "MRMediaRemoteGetNowPlayingInfoForPlayer");
    f(t.path.get(), artwork, queue, [completion](objc::NSObject* info, objc::NSObject*) {
      // The cast gives null when the reply is null or of another type, so an object that is not a
      // dictionary is never passed on as one.
      completion(objc::Ref<objc::NSDictionary>::retain(dynamic_cast<objc::NSDictionary*>(info)));
    });
  }
  void supportedCommands(const VirivNativeQueue::ShownPlayer& t, const VirivNativeQueue::DispatchQueue& queue,
                         std::function<void(VirivNativeQueue::Object)> completion) override {
    auto f = media_testing::framework().function<MRMediaRemoteGetSupportedCommandsForPlayerFunction>(
        "MRMediaRemoteGetSupportedCommandsForPlayer");
    f(t.path.get(), queue,
      [completion](objc::NSObject* list) { completion(objc::Ref<objc::NSObject>::retain(list)); });
  }
  bool send(int32_t command, VirivNativeQueue::Dictionary options,
            const VirivNativeQueue::ShownPlayer& t) override {
    auto f = media_testing::framework().function<MRMediaRemoteSendCommandToPlayerFunction>(
        "MRMediaRemoteSendCommandToPlayer");
    // Shared with the reply block because the reply may arrive after the wait below has given up;
    // the block then still has a live box to write to.
    auto box = std::make_shared<ReplyBox<bool>>(scheduler_);
    auto q = platform::dispatch::Queue::create("test-send", scheduler_);
    // If the framework refuses the call outright, no reply is waited for. Otherwise status 0 is
    // the one value that counts as success.
    if (!f(command, options.get(), t.path.get(), nullptr, q,
           [box](uint32_t status, objc::NSObject*) { box->put(status == 0); }))
      return false;
    // No reply within 2 s gives the same false as a reply with a failing status.
    return box->wait(2.0s).value_or(false);
  }
  std::optional<std::string> stringConstant(const char* name) override {
    return media_testing::framework().constant(name);
  }

 private:
  platform::dispatch::Scheduler& scheduler_;
};

platform::media::MediaItem item(std::string id, std::string title) {
  platform::media::MediaItem i;
  i.identifier = std::move(id);
  i.title = std::move(title);
  return i;
}

// R is the request most tests observe; S is a second one for switching and for selections that
// belong to another request. The parse results are dereferenced unchecked, so the texts must stay
// valid UUIDs.
const UUID R = *UUID::parse("11111111-2222-3333-4444-555555555555");
const UUID S = *UUID::parse("66666666-7777-8888-9999-AAAAAAAAAAAA");

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& world = MediaWorld::shared();
    // The world outlives each test, so it must be given this test's scheduler before anything is
    // queued on it.
    world.setScheduler(scheduler);
    world.reset();
    auto reg = media_testing::framework().function<MRMediaRemoteRegisterForNowPlayingNotificationsFunction>(
        "MRMediaRemoteRegisterForNowPlayingNotifications");
    notifications = platform::dispatch::Queue::create("test-notifications", scheduler);
    // The world's notifications are delivered on this queue, which is why launch can flush them by
    // syncing on it.
    reg(notifications);
    player = std::make_shared<WorldPlayer>(scheduler);
    restart();
  }
  void TearDown() override {
    // The order matters: the reader goes first, its remaining work runs while the world still uses
    // the test's scheduler, and the world is then emptied and given the system scheduler, because
    // `scheduler` is destroyed with the fixture.
    queue.reset();
    settle();
    MediaWorld::shared().reset();
    MediaWorld::shared().forgetRegistration();
    MediaWorld::shared().setScheduler(platform::dispatch::Scheduler::system());
  }

  // A queue reader starting from nothing, after the last one's work has all run.
  void restart() {
    // Destroyed explicitly before the new reader is built. Assigning alone would construct the new
    // one first, and the two would overlap.
    queue.reset();
    settle();
    // Every reader made in a test writes to the same output, so lines of an earlier reader stay
    // there and have to be skipped with a new Lines view.
    queue = std::make_unique<VirivNativeQueue>(scheduler, MediaRemoteBinding::open(OXMERE_MEDIA_REMOTE),
                                               platform::workspace::NotificationCenter::defaultCenter(),
                                               [this](json line) { output.write(line); });
    queue->setPlayer(player);
  }
  // Runs all work queued and every late reply.
  void settle() { scheduler.advance(60s); }
  // Runs `step` `after` from now as work of a queue of its own: the reader's work
  // drives the scheduler while it waits for a reply, so the step can fall inside it.
  void meanwhile(platform::foundation::Duration after, std::function<void()> step) {
    elsewhere->asyncAfter(after, std::move(step));
  }

  // Runs the scheduler until `count` lines matching `filter` were written or `timeout`
  // passed; returns those written.
  template <class F>
  std::vector<json> waitFor(Lines& lines, size_t count, F filter,
                            platform::foundation::Duration timeout = platform::foundation::Duration(4.0)) {
    // Running out of time is not a failure here; the caller judges by the size of the result.
    // Asking for one line more than expected with a short timeout shows that no further line
    // comes, and a timeout of 0s just collects what is already there.
    scheduler.runUntil([&] { return lines.matching(filter).size() >= count; }, timeout);
    return lines.matching(filter);
  }

  // Music (501) playing A with up-next items; `commands` null keeps the default list.
  void launch(json items, json commands = {0, 1, 2, 4, 5, 24, 131}, json extra = json::object()) {
    json playerSpec = {{"state", "playing"}, {"items", items}, {"current", 0}, {"commands", commands}};
    // Merged last, so `extra` can replace any of the fields set above as well as add faults or
    // delays.
    playerSpec.update(extra);
    MediaWorld::shared().applyScenario({{"applications",
                                         {{{"pid", 501},
                                           {"bundleIdentifier", "com.apple.Music"},
                                           {"name", "Music"},
                                           {"systemMediaApplication", true},
                                           {"player", playerSpec}}}},
                                        {"systemClient", 501}});
    // The shown player has to agree with the scenario just applied: same pid, and the first item
    // as the playing one because `current` is 0. The list therefore needs at least one entry, and
    // its first entry needs an id.
    std::lock_guard lock(player->mutex);
    player->shown = VirivNativeQueue::ShownPlayer{501, media_testing::playerPath("com.apple.Music", 501),
                                                  std::string(items[0]["id"]), true, nullptr};
    notifications->sync([] {});  // the launch's own notifications are delivered before observation starts
  }

  static json items(int count, bool artwork = false) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
      // The letter repeats after 26 entries but the index keeps identifiers unique: 0 gives A0, 1
      // gives B1, 26 gives A26.
      json item = {{"id", std::string(1, char('A' + i % 26)) + std::to_string(i)},
                   {"title", "T" + std::to_string(i)}};
      if (artwork)
        item["artwork"] = {{"$data", platform::foundation::Base64::encode(imageio_test::jpeg(300, 200))}};
      list.push_back(item);
    }
    return list;
  }

  // The filter owns the request's text, so it stays valid after `r` is gone. The object check
  // comes first because value() throws on JSON that is not an object.
  static auto forRequest(const UUID& r) {
    return [text = r.uuidString()](const json& l) {
      return l.is_object() && l.value("queueRequest", "") == text;
    };
  }
  // An outcome names its request under queueAction and a queue object under queueRequest, so
  // waiting for one is not met by the other.
  static auto outcomeFor(const UUID& r) {
    return [text = r.uuidString()](const json& l) {
      return l.is_object() && l.value("queueAction", "") == text;
    };
  }
  // Counts what reached the world, which tells a refused play from one that was sent and then
  // failed.
  static int commandCount(int32_t number) {
    int n = 0;
    for (const auto& c : MediaWorld::shared().receivedCommands()) n += c.command == number;
    return n;
  }

  // Declared first so that it is destroyed last; the queues and the player below are built on it,
  // and the initializer of `elsewhere` already uses it.
  platform::dispatch::VirtualScheduler scheduler;
  std::shared_ptr<platform::dispatch::Queue> notifications;
  std::shared_ptr<WorldPlayer> player;
  nowplaying_test::OutputLines output;  // outlives every queue
  std::unique_ptr<VirivNativeQueue> queue;
  std::shared_ptr<platform::dispatch::Queue> elsewhere =
      platform::dispatch::Queue::create("test-steps", scheduler);
};

// The first line must come without pictures and the second with them, so the list is not held back
// until the covers are made.
TEST_F(QueueTest, PublishesPlainQueueThenCovers) {
  launch(items(4, true));
  Lines lines(output);
  queue->configure(R);
  auto got = waitFor(lines, 2, forRequest(R));
  ASSERT_EQ(got.size(), 2u);
  const auto& plain = got[0];
  EXPECT_EQ(plain["queueAvailable"], true);
  EXPECT_EQ(plain["currentIdentifier"], "A0");
  EXPECT_EQ(plain["pid"], 501);
  EXPECT_EQ(plain["queueCanPlay"], true);
  ASSERT_EQ(plain["queueItems"].size(), 3u);
  // Offsets count from the playing item: A0 is current and left out of the list, so B1 is at 1 and
  // four entries give three up-next items.
  EXPECT_EQ(plain["queueItems"][0], (json{{"id", "B1"}, {"offset", 1}, {"title", "T1"}, {"artist", ""}}));
  EXPECT_FALSE(plain.contains("currentArtworkBase64"));

  const auto& covered = got[1];
  ASSERT_TRUE(covered.contains("currentArtworkBase64"));
  // Covers are scaled to fit 96 pixels with their proportions kept: 300 by 200 becomes 96 by 64,
  // since 200 * 96 / 300 is 64.
  for (const auto& item : covered["queueItems"]) {
    auto bytes = platform::foundation::Base64::decode(item["artworkBase64"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_LE(bytes->size(), 65536u);
    auto d = imageio_test::decode(*bytes);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isJpeg);
    EXPECT_EQ(d->width, 96);
    EXPECT_EQ(d->height, 64);
  }
}

TEST_F(QueueTest, RepublishesOnQueueChangeAndTrackChange) {
  launch(items(3));
  Lines lines(output);
  queue->configure(R);
  ASSERT_GE(waitFor(lines, 1, forRequest(R)).size(), 1u);

  // Z9 is not among the launched A0, B1 and C2, so the filter below can match only a queue read
  // after this change.
  MediaWorld::shared().setQueue(501, {item("A0", "T0"), item("Z9", "New")}, 0);  // posts a queue change
  auto withNew = [&](const json& l) {
    return forRequest(R)(l) && l.value("queueItems", json()).dump().find("Z9") != std::string::npos;
  };
  ASSERT_GE(waitFor(lines, 1, withNew).size(), 1u);

  // A track change reported by the now-playing read re-reads without any notification.
  MediaWorld::shared().setQueue(501, {item("A0", "T0"), item("Z9", "New"), item("Y8", "Next")}, 1);
  {
    // The shown item is changed before observe is called, so that the re-read finds a target that
    // agrees with the identity it was told.
    std::lock_guard lock(player->mutex);
    player->shown->itemIdentifier = "Z9";
  }
  queue->observe(VirivNativeQueue::Identity{501, "Z9"});
  auto current = [&](const json& l) { return forRequest(R)(l) && l.value("currentIdentifier", "") == "Z9"; };
  EXPECT_GE(waitFor(lines, 1, current).size(), 1u);
}

TEST_F(QueueTest, AvailabilityEdgeCases) {
  struct Case {
    std::string name;
    json items;
    json commands;
    json extra;
    bool available;
    size_t shown;  // up-next items published
    bool canPlay;
  };
  // The upper limit is the playing item plus 20 up-next ones; a longer list is refused whole, not
  // cut. A lone playing item is available only if play-item is supported or the command list is
  // null, and in the null case it still cannot play.
  const Case cases[] = {
      {"22 entries", items(22), {0, 131}, {{"queueFault", "ignoreRange"}}, false, 0, false},
      {"21 entries", items(21), {0, 131}, json::object(), true, 20, true},
      {"only playing, play-item unsupported", items(1), {0, 1}, json::object(), false, 0, false},
      {"only playing, play-item disabled",
       items(1),
       {0, {{"command", 131}, {"enabled", false}}},
       json::object(),
       false,
       0,
       false},
      {"only playing, play-item supported", items(1), {0, 131}, json::object(), true, 0, true},
      {"only playing, no command list", items(1), nullptr, json::object(), true, 0, false},
      {"list not starting at playing item",
       items(3),
       {131},
       {{"queueFault", "skipCurrent"}},
       false,
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaWorld::shared().reset();
    launch(c.items, c.commands, c.extra);
    Lines lines(output);
    // A random request per case, together with the world reset and the restart below, keeps one
    // case's lines from answering another.
    UUID request = UUID::random();
    queue->configure(request);
    auto got = waitFor(lines, 1, forRequest(request));
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0]["queueAvailable"], c.available);
    if (c.available) {
      EXPECT_EQ(got[0]["queueCanPlay"], c.canPlay);
      const json& shown = got[0]["queueItems"];
      ASSERT_EQ(shown.size(), c.shown);
      // The published list starts one after the playing item, so entry 0 has offset 1 and matches
      // items[1].
      for (size_t i = 0; i < c.shown; ++i) {
        EXPECT_EQ(shown[i]["offset"], i + 1);
        EXPECT_EQ(shown[i]["id"], c.items[i + 1]["id"]);
      }
    } else {
      // An unavailable answer carries just the request and queueAvailable, with no stale list or
      // identifier beside them.
      EXPECT_EQ(got[0].size(), 2u) << got[0];
    }
    restart();
  }
}

// Entries without an identifier or title are left out; the list stays available. Asking
// for the same request again republishes it and keeps exactly one observation.
TEST_F(QueueTest, UntitledEntriesAreLeftOutAndRepeatedRequestKeepsOneObservation) {
  const std::string queueChanged = "kMRMediaRemoteNowPlayingPlaybackQueueDidChangeNotification";
  auto& center = platform::workspace::NotificationCenter::defaultCenter();
  // The default center is shared, so observers are compared with this starting count and not with
  // zero.
  const size_t before = center.observerCount(queueChanged);
  launch({{{"id", "A0"}, {"title", "T0"}}, {{"id", "B1"}, {"title", ""}}, {{"title", "No id"}}});
  Lines lines(output);
  queue->configure(R);
  auto first = waitFor(lines, 1, forRequest(R));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["queueAvailable"], true);
  EXPECT_EQ(first[0]["queueItems"], json::array());

  queue->configure(R);
  ASSERT_EQ(waitFor(lines, 2, forRequest(R)).size(), 2u);
  EXPECT_EQ(center.observerCount(queueChanged), before + 1);
  MediaWorld::shared().post(queueChanged);
  EXPECT_EQ(waitFor(lines, 3, forRequest(R)).size(), 3u);

  queue->configure(std::nullopt);
  // An empty block on the reader's own work queue returns only after the stop queued before it has
  // run, so the count below is read after the observer is removed.
  queue->work()->sync([] {});
  EXPECT_EQ(center.observerCount(queueChanged), before);
}

TEST_F(QueueTest, SwitchDropsOldRequestAndStopWritesNothing) {
  launch(items(3));
  MediaWorld::shared().setFunctionBehaviour("MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync",
                                            {0.3s});
  Lines lines(output);
  // Queued before configure so that it falls at 0.1 s, inside R's 0.3 s read. The answer to that
  // read arrives when S is already the request and must not be published for R.
  meanwhile(0.1s, [&] {
    EXPECT_EQ(MediaWorld::shared().calls()["MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync"], 1)
        << "R's read under way";
    queue->configure(S);
  });
  queue->configure(R);
  ASSERT_GE(waitFor(lines, 1, forRequest(S)).size(), 1u);
  queue->configure(std::nullopt);
  settle();
  EXPECT_TRUE(waitFor(lines, 1, forRequest(R), 0.1s).empty());
}

// A cover pass whose request was stopped makes no more covers: it never gets to the
// command check that follows the pictures.
TEST_F(QueueTest, StoppedRequestEndsTheCoverPassBeforeItsPictures) {
  launch(items(21, true));
  const char* queueFunction = "MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync";
  const char* commandsFunction = "MRMediaRemoteGetSupportedCommandsForPlayer";
  MediaWorld::shared().setFunctionBehaviour(queueFunction, {0.3s});
  Lines lines(output);
  // Starts at -1 so that the comparison at the end fails if the step below never ran.
  int commandReads = -1;
  // The plain read is answered at 0.3 s, the cover pass's own read at 0.6 s.
  meanwhile(0.45s, [&] {
    EXPECT_EQ(MediaWorld::shared().calls()[queueFunction], 2) << "the cover pass's read under way";
    commandReads = MediaWorld::shared().calls()[commandsFunction];
    queue->configure(std::nullopt);
  });
  queue->configure(R);
  ASSERT_EQ(waitFor(lines, 1, forRequest(R)).size(), 1u);
  settle();
  // The count was taken after the plain read's command check, so any increase would mean the
  // stopped cover pass had gone on past its pictures.
  EXPECT_EQ(MediaWorld::shared().calls()[commandsFunction], commandReads);
  EXPECT_EQ(waitFor(lines, 2, forRequest(R), 0.1s).size(), 1u);
}

TEST_F(QueueTest, NotificationStormDuringReadCausesOneMoreRead) {
  launch(items(1), {131});  // no up-next items: no cover pass
  MediaWorld::shared().setFunctionBehaviour("MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync",
                                            {0.3s});
  Lines lines(output);
  // All 20 posts land while the first read is waiting. They must merge into a single further read,
  // giving two lines and two framework calls in total.
  meanwhile(0.1s, [&] {
    EXPECT_EQ(MediaWorld::shared().calls()["MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync"], 1)
        << "the first read under way";
    for (int i = 0; i < 20; ++i)
      MediaWorld::shared().post("kMRMediaRemoteNowPlayingPlaybackQueueDidChangeNotification");
  });
  queue->configure(R);
  ASSERT_EQ(waitFor(lines, 2, forRequest(R)).size(), 2u);
  // Lets any surplus read finish before checking that there is neither a third line nor a third
  // call.
  settle();
  EXPECT_EQ(waitFor(lines, 3, forRequest(R), 0.2s).size(), 2u);
  EXPECT_EQ(MediaWorld::shared().calls()["MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync"], 2);
}

TEST_F(QueueTest, PlayRefusalsSendNothing) {
  launch(items(4));
  Lines lines(output);
  queue->configure(R);
  ASSERT_GE(waitFor(lines, 1, forRequest(R)).size(), 1u);
  struct Case {
    std::string name;
    VirivQueueSelection selection;
  };
  // Each of the first five cases breaks one field of the valid selection R, 501, A0, C2, 2. In the
  // first, offset 1 holds B1 and not C2. The last names the playing item itself at offset 0.
  const Case cases[] = {
      {"offset shifted", {R, 501, "A0", "C2", 1}},  {"other request", {S, 501, "A0", "C2", 2}},
      {"other pid", {R, 777, "A0", "C2", 2}},       {"other playing item", {R, 501, "B1", "C2", 2}},
      {"item not listed", {R, 501, "A0", "Q7", 2}}, {"invalid", {R, 501, "A0", "A0", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share request R, so earlier outcomes are counted first; the 0s timeout
    // collects them without moving time on.
    auto before = waitFor(lines, 100, outcomeFor(c.selection.requestID), 0s).size();
    queue->play(c.selection);
    auto got = waitFor(lines, before + 1, outcomeFor(c.selection.requestID));
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back()["queueActionOK"], false);
  }
  EXPECT_EQ(commandCount(131), 0);
}

TEST_F(QueueTest, PlaySucceedsAtThirdCheck) {
  launch(items(4), {0, 131}, {{"commandDelay", 1.2}});
  Lines lines(output);
  queue->configure(R);
  ASSERT_GE(waitFor(lines, 1, forRequest(R)).size(), 1u);
  queue->play({R, 501, "A0", "C2", 2});
  // The 3 s limit leaves room for the 1.2 s command delay. Exactly one command may have been sent
  // by then, so waiting for the track to change must not send it again.
  auto got = waitFor(lines, 1, outcomeFor(R), 3.0s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["queueActionOK"], true);
  EXPECT_EQ(commandCount(131), 1);
  // A fresh queue object follows the outcome.
  auto playing = [&](const json& l) { return forRequest(R)(l) && l.value("currentIdentifier", "") == "C2"; };
  EXPECT_GE(waitFor(lines, 1, playing).size(), 1u);
}

TEST_F(QueueTest, NoOutcomeAfterStop) {
  launch(items(4), {0, 131}, {{"commandDelay", 1.2}});
  Lines lines(output);
  queue->configure(R);
  ASSERT_GE(waitFor(lines, 1, forRequest(R)).size(), 1u);
  queue->play({R, 501, "A0", "C2", 2});
  // Stops only once the command has reached the world, while the 1.2 s delay still holds back its
  // effect. The stop therefore falls between sending and outcome, and the 2 s wait below reaches
  // past the moment the outcome would be due.
  ASSERT_TRUE(scheduler.runUntil([] { return commandCount(131) >= 1; }, 1s));
  queue->configure(std::nullopt);
  EXPECT_TRUE(waitFor(lines, 1, outcomeFor(R), 2.0s).empty());
}

}  // namespace
