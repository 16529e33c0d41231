/*
 * Checks how one track is told from another, which play/pause command suits a player's state, and
 * how publishing a player with its info produces a context with a revision. Identity and command
 * choice are plain functions of the info. The publish tests use a playback without a framework, so
 * its state comes from the calls each test makes: publish records the target and context that
 * later calls are compared with or update, which makes their order significant.
 */
#include <gtest/gtest.h>

#include "nowplaying/playback/VirivNativePlayback.h"
#include "platform/workspace/Workspace.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

namespace {

using Identity = VirivNativePlayback::Identity;
constexpr const char* kTitle = "kMRMediaRemoteNowPlayingInfoTitle";

TEST(IdentityTest, ItemIdentifierOrMetadata) {
  EXPECT_FALSE(Identity::of({{kTitle, " \n\t"}}).has_value());
  EXPECT_FALSE(Identity::of({{kTitle, "\xC2\xA0\xE2\x80\x83\xE2\x80\xAF\xE3\x80\x80"}}).has_value())
      << "non-ASCII white space is blank too";
  // White space is trimmed from both ends before the title is stored, so padding does not make a
  // different track.
  EXPECT_EQ(Identity::of({{kTitle, "\xE3\x80\x80Song\xC2\xA0"}})->metadata.front(), "Song");
  EXPECT_FALSE(Identity::of({{"itemIdentifier", "A"}}).has_value()) << "no title, no identity";
  // With a valid item identifier the metadata stays empty, which is why renaming a track does not
  // change its identity.
  EXPECT_EQ(*Identity::of({{kTitle, "Song"}, {"itemIdentifier", "A"}}), (Identity{"A", {}}));
  // Without an item identifier four texts stand in for it. The title is trimmed, the third text is
  // empty because this info has no value for it, and the duration is rounded to whole seconds, so
  // 180.5 becomes 181.
  EXPECT_EQ(*Identity::of({{kTitle, " Song "},
                           {"kMRMediaRemoteNowPlayingInfoArtist", "X"},
                           {"kMRMediaRemoteNowPlayingInfoDuration", 180.5}}),
            (Identity{std::nullopt, {"Song", "X", "", "181"}}));
  EXPECT_EQ(Identity::of({{kTitle, "Song"}, {"itemIdentifier", "A"}}),
            Identity::of({{kTitle, "Renamed"}, {"itemIdentifier", "A"}}))
      << "the item identifier decides alone";
  EXPECT_EQ(Identity::of({{kTitle, "Song"}, {"itemIdentifier", ""}})->metadata.size(), 4u)
      << "an invalid item identifier falls back to metadata";
}

TEST(PlayPauseCommandTest, Table) {
  // The choice is 1 for a playing track that can pause, 0 for a stopped one that can play, and 2
  // when that ability is missing or the state is unknown. So playing without pause gives 2, and so
  // does having both abilities with neither state nor rate.
  const struct {
    nlohmann::json info;
    int32_t command;
  } table[] = {
      {{{"isPlaying", true}, {"canPause", true}}, 1},
      {{{"isPlaying", true}, {"canPause", false}}, 2},
      {{{"isPlaying", false}, {"canPlay", true}}, 0},
      {{{"kMRMediaRemoteNowPlayingInfoPlaybackRate", 1.0}, {"canPause", true}}, 1},
      {{{"kMRMediaRemoteNowPlayingInfoPlaybackRate", 0.0}, {"canPlay", true}}, 0},
      {{{"canPlay", true}, {"canPause", true}}, 2},
      // The playback state, when known, wins over a rate that disagrees with it.
      {{{"isPlaying", false},
        {"kMRMediaRemoteNowPlayingInfoPlaybackRate", 1.0},
        {"canPlay", true},
        {"canPause", true}},
       0},
      {{{"isPlaying", true},
        {"kMRMediaRemoteNowPlayingInfoPlaybackRate", 0.0},
        {"canPlay", true},
        {"canPause", true}},
       1},
  };
  for (const auto& row : table)
    EXPECT_EQ(VirivNativePlayback::playPauseCommand(row.info), row.command) << row.info;
}

class PublishTest : public ::testing::Test {
 protected:
  platform::dispatch::VirtualScheduler scheduler;
  platform::workspace::Workspace workspace;
  // An empty binding offers no framework functions, so nothing but the calls in the test supplies
  // players or tracks.
  VirivNativePlayback playback{scheduler, MediaRemoteBinding(), workspace};
  // Each call makes a target with its own path object, even for the same pid and bundle; the
  // command update test depends on that.
  static VirivNativePlayback::Target target(int32_t pid, const std::string& bundle) {
    VirivNativePlayback::Target t;
    t.pid = pid;
    t.bundleIdentifier = bundle;
    t.path = platform::objc::string("path");
    return t;
  }
};

TEST_F(PublishTest, RevisionFollowsPlayerAndTrack) {
  const auto music = target(501, "com.apple.Music");
  const nlohmann::json song = {{kTitle, "Song"}};
  const auto first = playback.publish(music, song);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pid, 501);
  EXPECT_EQ(playback.publish(music, song), first) << "same track keeps its revision";
  const auto other = playback.publish(music, {{kTitle, "Other"}});
  EXPECT_NE(other, first);
  // The title equals the one just published, so only the change of player can account for the new
  // context.
  const auto elsewhere = playback.publish(target(502, "com.spotify.client"), {{kTitle, "Other"}});
  EXPECT_NE(elsewhere, other) << "same title on another player";
  // Makes the song current again right before the blank title, so that the last comparison is
  // between the contexts on either side of the blank.
  const auto before = playback.publish(music, song);
  // Publishing a blank title returns no context and clears the published one, which keeps a later
  // publish from matching the old track.
  EXPECT_FALSE(playback.publish(music, {{kTitle, " "}}));
  const auto cleared = playback.published();
  EXPECT_FALSE(cleared.context);
  EXPECT_FALSE(cleared.identity);
  ASSERT_TRUE(cleared.selected) << "the target is still recorded";
  EXPECT_EQ(cleared.selected->pid, 501);
  EXPECT_FALSE(cleared.selected->itemIdentifier);
  const auto fresh = playback.publish(music, song);
  ASSERT_TRUE(fresh && before);
  EXPECT_NE(fresh->revision, before->revision) << "the same track after a blank one is a new context";
}

TEST_F(PublishTest, PlayPauseCommandIsUpdatedOnlyForTheSamePlayerAndTrack) {
  const auto music = target(501, "com.apple.Music");
  const nlohmann::json song = {{kTitle, "Song"}, {"isPlaying", true}};
  // The info does not say that the player can pause, so the recorded command is 2 until an update
  // adds that.
  playback.publish(music, song);
  EXPECT_EQ(playback.target()->playPauseCommand, 2);
  auto withCommands = song;
  withCommands["canPause"] = true;
  // Pid, bundle and track all match, but the path is a different object, so the update is taken to
  // be for another player and ignored.
  playback.updatePlayPauseCommand(target(501, "com.apple.Music"), withCommands);
  EXPECT_EQ(playback.target()->playPauseCommand, 2) << "another path object";
  // Passing the recorded target keeps its path object, so the update applies and canPause turns
  // the command from 2 into 1.
  playback.updatePlayPauseCommand(*playback.target(), withCommands);
  EXPECT_EQ(playback.target()->playPauseCommand, 1);
}

TEST_F(PublishTest, SourceReplyWithoutChoice) {
  const auto reply = playback.sourceReply();
  // The whole reply is compared, so this also shows that there is no selectedPID key while nothing
  // is chosen.
  EXPECT_EQ(reply, (nlohmann::json{{"sources", nlohmann::json::array()}, {"sourceIsAutomatic", true}}));
  // No selection pass has listed player 501, so the choice has no effect and no release countdown
  // begins.
  playback.choose(VirivPlaybackSource::Selection{501, "com.apple.Music"});
  EXPECT_EQ(playback.sourceReply()["sourceIsAutomatic"], true) << "an unlisted player is not chosen";
  EXPECT_FALSE(playback.pendingRelease());
}

}  // namespace
