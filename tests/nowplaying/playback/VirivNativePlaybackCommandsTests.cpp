// Validation and sending against the in-process media world: the time limits, the
// refusals and the options that reach the player.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlaybackCommands.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/world/MediaWorld.h"
#include "platform/workspace/Workspace.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

using namespace std::chrono_literals;

namespace {

namespace objc = platform::objc;
using json = nlohmann::json;
using platform::media::MediaWorld;
using Target = VirivNativePlayback::Target;

constexpr const char* kInfoForPlayer = "MRMediaRemoteGetNowPlayingInfoForPlayer";
constexpr const char* kSend = "MRMediaRemoteSendCommandToPlayer";
constexpr const char* kPosition = "kMRMediaRemoteOptionPlaybackPosition";
constexpr const char* kContentItem = "kMRMediaRemoteOptionNowPlayingContentItemID";
const std::string music = "com.apple.Music";
const std::string other = "org.example.player";

// Describes one application with a list of items, the first of them current. Commands are set not
// to take effect, so that sending one does not alter the player that later checks in the same test
// depend on.
json app(int pid, const std::string& bundle, const std::string& name, json items, bool systemMedia) {
  return {
      {"pid", pid},
      {"bundleIdentifier", bundle},
      {"name", name},
      {"category", "public.app-category.music"},
      {"systemMediaApplication", systemMedia},
      {"player",
       {{"state", "playing"}, {"items", std::move(items)}, {"current", 0}, {"commandsTakeEffect", false}}}};
}

// Holds what validation and sending need: the framework binding, virtual time and a playback
// object. The playback is held by pointer so that freshWorld can replace it in the middle of a
// test, along with whatever it had recorded.
class PlaybackCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(framework.handle(), nullptr);
    MediaWorld::shared().setScheduler(scheduler);
    freshWorld();
  }
  void TearDown() override {
    // The playback goes first, while the world and the scheduler it was built with are still in
    // place.
    playback.reset();
    MediaWorld::shared().reset();
    MediaWorld::shared().setScheduler(platform::dispatch::Scheduler::system());
  }

  // The system's music application (501, the system client) plays A; another music
  // player (502) plays P.
  void freshWorld() {
    // A new playback has no published context or target, so table rows and blocks that start here
    // do not inherit state from the one before.
    playback =
        std::make_unique<VirivNativePlayback>(scheduler, framework, platform::workspace::Workspace::shared());
    auto& world = MediaWorld::shared();
    world.reset();
    world.applyScenario(
        {{"applications",
          {app(501, music, "Music", {{{"id", "A"}, {"title", "One"}}, {{"id", "B"}, {"title", "Two"}}}, true),
           app(502, other, "Player", {{{"id", "P"}, {"title", "Other"}}}, false)}},
         {"systemClient", 501}});
  }

  // What a watch-mode read records for the music application playing A.
  VirivPlaybackContext show() {
    auto shown = playback->select();
    // A non-fatal check, because GoogleTest's ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(shown && shown->pid == 501);
    return *playback->publish(shown, {{"kMRMediaRemoteNowPlayingInfoTitle", "One"}, {"itemIdentifier", "A"}});
  }

  // Builds a target by hand, without select or validation, so that send can be given combinations
  // validation might not produce. The flags say whether the player has to be the current one and
  // whether it may be commanded directly.
  static Target target(int32_t pid, const std::string& bundle, std::optional<std::string> item,
                       bool requiresCurrent, bool allows = true) {
    Target t;
    t.pid = pid;
    t.bundleIdentifier = bundle;
    t.path = VirivNativePlayback::playerPath(bundle, pid);
    t.itemIdentifier = std::move(item);
    t.allowsDirectCommands = allows;
    t.requiresCurrentPlayer = requiresCurrent;
    return t;
  }

  static void behave(const char* function, platform::media::FunctionBehaviour behaviour) {
    MediaWorld::shared().setFunctionBehaviour(function, behaviour);
  }

  // Null stands for two cases, no command at that index and a command without options, so a test
  // that expects null must show in another way that the command arrived.
  static json loggedOptions(size_t index = 0) {
    auto log = MediaWorld::shared().receivedCommands();
    if (log.size() <= index || !log[index].options) return nullptr;
    return platform::media::propertyListToJSON(log[index].options.get());
  }

  // Runs validatedTarget and `during` while its fresh read (answered after 0.3 s) is
  // under way.
  std::optional<Target> validateWhile(const VirivPlaybackContext& context,
                                      const std::function<void()>& during) {
    // Taken before validation starts, so that the callback can tell the new read from reads that
    // select already made.
    const int before = MediaWorld::shared().calls()[kInfoForPlayer];
    auto elsewhere = platform::dispatch::Queue::create("test-during", scheduler);
    // At 0.1 s the read has been asked for and its reply, due at 0.3 s, is still to come.
    // Validation drives the scheduler while it waits, so the callback runs inside the call below
    // and its references to locals are still valid.
    elsewhere->asyncAfter(0.1s, [&] {
      EXPECT_EQ(MediaWorld::shared().calls()[kInfoForPlayer], before + 1) << "the fresh read was asked for";
      during();
    });
    return VirivNativePlaybackCommands::validatedTarget(*playback, context);
  }

  std::optional<Target> validated(const VirivPlaybackContext& context) {
    return VirivNativePlaybackCommands::validatedTarget(*playback, context);
  }
  bool send(int32_t command, objc::Ref<objc::NSDictionary> options, const Target& t) {
    return VirivNativePlaybackCommands::send(*playback, command, std::move(options), t);
  }

  // Members are destroyed in reverse order, so the binding and the scheduler outlast any playback
  // that uses them.
  const MediaRemoteBinding framework = MediaRemoteBinding::open(OXMERE_MEDIA_REMOTE);
  platform::dispatch::VirtualScheduler scheduler;
  std::unique_ptr<VirivNativePlayback> playback;
};

TEST_F(PlaybackCommandsTest, FreshReadIsAwaitedForOneSecondAtMost) {
  const auto context = show();
  // Both halves use the same context and differ in the delay alone: 0.3 s is within the limit of
  // one second, 1.2 s is beyond it.
  behave(kInfoForPlayer, {.delay = 0.3s});
  auto shown = validated(context);
  ASSERT_TRUE(shown) << "a reply within the limit counts";
  EXPECT_EQ(shown->pid, 501);
  EXPECT_EQ(shown->itemIdentifier, "A");

  behave(kInfoForPlayer, {.delay = 1.2s});
  EXPECT_FALSE(validated(context)) << "a late reply is not awaited";
}

TEST_F(PlaybackCommandsTest, WhatChangesDuringTheFreshReadIsRefused) {
  {
    SCOPED_TRACE("another track is published");
    const auto context = show();
    behave(kInfoForPlayer, {.delay = 0.3s});
    EXPECT_FALSE(validateWhile(context, [&] {
      // Same player, new item: the context held by the caller no longer describes what is
      // published, so the reply to the read must not revive it.
      playback->publish(playback->target(),
                        {{"kMRMediaRemoteNowPlayingInfoTitle", "Two"}, {"itemIdentifier", "B"}});
    }));
  }
  {
    SCOPED_TRACE("the same track on a new player path");
    // The block above published track B, so this one needs a new world and playback to start from
    // track A again.
    freshWorld();
    const auto context = show();
    behave(kInfoForPlayer, {.delay = 0.3s});
    EXPECT_FALSE(validateWhile(context, [&] {
      auto again = *playback->target();
      // The path describes the same player but is a new object. The context compares equal
      // afterwards, so validation has to look at the recorded target too and not just at the
      // context.
      again.path = VirivNativePlayback::playerPath(music, 501);
      EXPECT_EQ(
          playback->publish(again, {{"kMRMediaRemoteNowPlayingInfoTitle", "One"}, {"itemIdentifier", "A"}}),
          context)
          << "the context itself stays";
    }));
  }
}

TEST_F(PlaybackCommandsTest, SendGivesUpWhenNoReplyComes) {
  // Nothing will ever complete this call, so send has to stop waiting by its own limit and report
  // failure.
  behave(kSend, {.neverReplies = true});
  EXPECT_FALSE(send(4, nullptr, target(501, music, "A", false)));
}

TEST_F(PlaybackCommandsTest, RefusalsSendNothing) {
  // Each row prepares its world and returns the target to send to. Apart from the one thing its
  // name mentions, a row is meant to be acceptable, so that the refusal can be put down to that.
  const struct {
    const char* name;
    std::function<Target()> prepare;
  } table[] = {
      {"the command function fails",
       [&] {
         behave(kSend, {.returnsFalse = true});
         return target(501, music, "A", false);
       }},
      {"the application quit after the read",
       [&] {
         // The target is valid when it is made and the application quits afterwards, so a refusal
         // shows that send looks at the player again.
         auto shown = validated(show());
         EXPECT_TRUE(shown);
         MediaWorld::shared().quit(501);
         // Falls back to an empty target so that a failed validation is reported by the check
         // above without dereferencing an empty optional.
         return shown.value_or(Target{});
       }},
      {"another application is the current player", [] { return target(502, other, "P", true); }},
      {"another application behind the pid",
       [] {
         // Pid and path still belong to the music application; only the bundle identifier differs
         // from what runs under that pid.
         auto t = target(501, music, "A", false);
         t.bundleIdentifier = other;
         return t;
       }},
      {"direct commands not allowed", [] { return target(501, music, "A", false, false); }},
      {"no item identifier to address", [] { return target(501, music, std::nullopt, false); }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Must come before prepare, because starting the world again would undo a row's setup, such as
    // the application that quit.
    freshWorld();
    const Target t = row.prepare();
    EXPECT_FALSE(send(4, nullptr, t));
    // A false result alone could also follow a command that went out and failed, so the world's
    // log has to be empty as well.
    EXPECT_TRUE(MediaWorld::shared().receivedCommands().empty());
  }
}

TEST_F(PlaybackCommandsTest, ContentItemIsAddressedWhenTheTargetHasOne) {
  auto options = objc::dictionary({{kPosition, objc::number(12.5)}});
  // The content item is added to a copy: the log shows two options while the caller's dictionary
  // still has one.
  ASSERT_TRUE(send(24, options, target(501, music, "A", false)));
  EXPECT_EQ(loggedOptions(), json({{kPosition, 12.5}, {kContentItem, "A"}}));
  EXPECT_EQ(options->count(), 1u) << "the caller's options are left as they were";

  // The current player is commanded by item when it has one, else without options.
  MediaWorld::shared().setSystemClient(502);
  // Player 502 has just become the system client, which satisfies the demand for the current
  // player; the same target is refused in the table above, where 501 holds that role.
  ASSERT_TRUE(send(2, nullptr, target(502, other, "P", true)));
  EXPECT_EQ(loggedOptions(1), json({{kContentItem, "P"}}));
  // Without an item this target is accepted only because it addresses the current player; the
  // refusal table has one that lacks an item and does not.
  ASSERT_TRUE(send(2, nullptr, target(502, other, std::nullopt, true)));
  // Null could also mean that nothing was logged; the successful send and the pid at the same
  // index rule that out.
  EXPECT_EQ(loggedOptions(2), nullptr);
  EXPECT_EQ(MediaWorld::shared().receivedCommands()[2].pid, 502);
}

}  // namespace
