// Player selection against the in-process media world: which players are examined and
// listed, what counts as playing, and how the user's choice is kept.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "platform/media/world/MediaWorld.h"
#include "platform/workspace/Workspace.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

using namespace std::chrono_literals;

namespace {

using json = nlohmann::json;
using platform::media::MediaWorld;

// Describes one application for a scenario. Bundle identifier, name and track id all derive from
// the pid, so 501 becomes org.example.player501 with track T501, and the tests rebuild those
// strings when they choose or retitle a player.
json musicApp(int pid, const json& title, const std::string& state = "playing") {
  return {{"pid", pid},
          {"bundleIdentifier", "org.example.player" + std::to_string(pid)},
          {"name", "Player " + std::to_string(pid)},
          {"category", "public.app-category.music"},
          {"player", {{"state", state}, {"track", {{"id", "T" + std::to_string(pid)}, {"title", title}}}}}};
}

// Runs one playback object against the media world on virtual time. The world belongs to the
// process and outlives each test, so it is reset on both sides of a test, and it must not keep the
// fixture's scheduler after the fixture is gone.
class PlayerSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without a
    // framework to ask.
    ASSERT_NE(playback.framework().handle(), nullptr);
    MediaWorld::shared().setScheduler(scheduler);
    MediaWorld::shared().reset();
  }
  void TearDown() override {
    // The world is emptied while its virtual scheduler still exists; only then does it go back to
    // the system one, because the fixture's scheduler is destroyed after TearDown.
    MediaWorld::shared().reset();
    MediaWorld::shared().setScheduler(platform::dispatch::Scheduler::system());
  }

  static void world(const json& scenario) { MediaWorld::shared().applyScenario(scenario); }

  // The listed sources by pid: whether each is playing.
  std::vector<std::pair<int, bool>> listed() {
    std::vector<std::pair<int, bool>> out;
    // The reply is kept in a local so that the array the loop walks over stays alive. The tests
    // run select beforehand, since the list reflects the selection passes made so far.
    const json reply = playback.sourceReply();
    for (const auto& source : reply["sources"])
      out.emplace_back(source["pid"].get<int>(), source["isPlaying"].get<bool>());
    return out;
  }

  // Keeps the track id and changes the title alone, so a blank title makes the player count as
  // having no track although its item is still there.
  static void retitle(int pid, const std::string& title) {
    platform::media::MediaItem item;
    item.identifier = "T" + std::to_string(pid);
    item.title = title;
    ASSERT_TRUE(MediaWorld::shared().setTrack(pid, item));
  }

  // Declared before playback, which is constructed with it and is therefore destroyed first.
  platform::dispatch::VirtualScheduler scheduler;
  VirivNativePlayback playback{scheduler, MediaRemoteBinding::open(OXMERE_MEDIA_REMOTE),
                               platform::workspace::Workspace::shared()};
};

TEST_F(PlayerSelectionTest, AtMostSixteenCandidatesAreExaminedSystemClientFirst) {
  json apps = json::array();
  // Twenty players are running, and the system client is the last of them. With the limit of
  // sixteen it takes one place and 601 to 615 take the other fifteen, so 616 to 619 are left out.
  for (int pid = 601; pid <= 620; ++pid) apps.push_back(musicApp(pid, "Song"));
  world({{"applications", apps}, {"systemClient", 620}});

  const auto shown = playback.select();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pid, 620) << "the system client is a candidate although it runs last";
  std::vector<int> pids;
  // Being examined first does not move the system client in the list: 620 still comes after 615.
  for (const auto& [pid, playing] : listed()) pids.push_back(pid);
  std::vector<int> expected;
  for (int pid = 601; pid <= 615; ++pid) expected.push_back(pid);
  expected.push_back(620);
  EXPECT_EQ(pids, expected);
}

// A paused player that still reports its last rate, and a playing one that reports
// none: the playback state decides, and with it which music player is shown.
TEST_F(PlayerSelectionTest, PlaybackStateOverridesTheReportedRate) {
  json stale = musicApp(501, "Paused Song", "paused");
  stale["player"]["info"] = {{"kMRMediaRemoteNowPlayingInfoPlaybackRate", 1.0}};
  json silent = musicApp(502, "Playing Song", "playing");
  silent["player"]["info"] = {{"kMRMediaRemoteNowPlayingInfoPlaybackRate", 0.0}};
  world({{"applications", {stale, silent}}});

  const auto shown = playback.select();
  EXPECT_EQ(listed(), (std::vector<std::pair<int, bool>>{{501, false}, {502, true}}));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pid, 502) << "the only music player that plays";
}

TEST_F(PlayerSelectionTest, TitleOfUnicodeWhiteSpaceIsNoTrack) {
  // Player 501 runs first and is playing, so only its blank title can keep it out of the list and
  // the selection.
  world(
      {{"applications",
        {musicApp(501, "\xC2\xA0\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80\xE2\x80\x8A"), musicApp(502, "Song")}}});
  const auto shown = playback.select();
  EXPECT_EQ(listed(), (std::vector<std::pair<int, bool>>{{502, true}}));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pid, 502);
}

TEST_F(PlayerSelectionTest, TitleComingBackCancelsTheReleaseCountdown) {
  // Player 501 is the system client and would be the automatic choice, so seeing 502 below proves
  // that the user's choice is in force.
  world({{"applications", {musicApp(501, "Song"), musicApp(502, "Chosen")}}, {"systemClient", 501}});
  ASSERT_TRUE(playback.select());
  playback.choose(VirivPlaybackSource::Selection{502, "org.example.player502"});
  ASSERT_EQ(playback.select()->pid, 502);
  EXPECT_FALSE(playback.pendingRelease());

  retitle(502, "\xE3\x80\x80");
  // Read before the pass so that the deadline can be compared exactly; virtual time does not drift
  // between the two statements as a real clock would.
  const auto blankAt = scheduler.uptime();
  playback.select();
  EXPECT_EQ(playback.sourceReply()["selectedPID"], 502) << "kept while counting down";
  const auto release = playback.pendingRelease();
  ASSERT_TRUE(release);
  EXPECT_EQ(*release, blankAt + VirivNativePlayback::releaseDelay)
      << "counted from the pass that saw it blank";

  retitle(502, "Back");
  // The countdown is dropped by the selection pass that sees a title again, so this call has to
  // come before the check.
  ASSERT_EQ(playback.select()->pid, 502);
  EXPECT_FALSE(playback.pendingRelease()) << "the countdown is cancelled";
  EXPECT_EQ(playback.sourceReply()["selectedPID"], 502);
}

// The countdown runs on the runtime's clock: the choice stays until the delay has
// passed and goes at the first selection after it.
TEST_F(PlayerSelectionTest, ChoiceWithoutATrackIsReleasedOnceTheDelayHasPassed) {
  world({{"applications", {musicApp(501, "Song"), musicApp(502, "Chosen")}}, {"systemClient", 501}});
  ASSERT_TRUE(playback.select());
  playback.choose(VirivPlaybackSource::Selection{502, "org.example.player502"});
  retitle(502, "\xE3\x80\x80");
  // The countdown starts in this pass, not in retitle, so the advances below are measured from
  // here.
  playback.select();
  ASSERT_TRUE(playback.pendingRelease());
  // Still shown, so still listed although it has no track now.
  const std::vector<std::pair<int, bool>> both = {{501, true}, {502, true}};
  EXPECT_EQ(listed(), both) << "the chosen player left the list while it counts down";

  // Stops a tenth of a second short of the deadline; the second advance covers the rest, so the
  // two together check the release from both sides.
  scheduler.advance(VirivNativePlayback::releaseDelay - 0.1s);
  playback.select();
  EXPECT_EQ(playback.sourceReply()["selectedPID"], 502) << "kept until the delay has passed";
  EXPECT_EQ(listed(), both);

  scheduler.advance(0.1s);
  // Time passing does not change the selection by itself in this test; the release is seen through
  // this call, which falls back to 501, the system client.
  const auto shown = playback.select();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pid, 501) << "automatic choice again";
  EXPECT_EQ(playback.sourceReply()["sourceIsAutomatic"], true);
  EXPECT_FALSE(playback.pendingRelease());
  EXPECT_EQ(listed(), (std::vector<std::pair<int, bool>>{{501, true}}))
      << "released: a player without a track";
}

}  // namespace
