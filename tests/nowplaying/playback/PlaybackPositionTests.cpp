/*
 * Checks how a playback position follows from a sampled position, its age and its rate, and when a
 * paused player keeps running on from what was published instead of falling back to its sample.
 * The table test calls playbackPosition directly; the others go through
 * PlaybackPositionMemory::settle, which writes its result into the info it is given. Calls within
 * a test share one memory, so their order matters: a settle while playing records what a later
 * paused one continues from. Times are offsets from a fixed date, so the real clock plays no part.
 */
#include <gtest/gtest.h>

#include "nowplaying/playback/PlaybackPosition.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

namespace {

using platform::foundation::Date;
using platform::foundation::UUID;

constexpr const char* kElapsed = "kMRMediaRemoteNowPlayingInfoElapsedTime";
constexpr const char* kRate = "kMRMediaRemoteNowPlayingInfoPlaybackRate";

TEST(PlaybackPositionTest, PositionRule) {
  // While nothing contradicts the rate, the position is elapsed + age * rate, so the last row
  // gives 10 + 2 * 2 = 14 even though the playing state is unknown. When state and rate disagree,
  // the rate settles at 0 and the continuation, if there is one, replaces the sample, even when it
  // lies behind it as in the row with 5.
  const struct {
    double elapsed, age, rate;
    std::optional<bool> isPlaying;
    std::optional<double> continuing;
    double position, settledRate;
  } table[] = {
      {10, 3, 1, true, std::nullopt, 13, 1},           // playing: runs on
      {10, 3, 1, false, 24, 24, 0},                    // reported paused: frozen at the continuation
      {30, 3, 1, false, std::nullopt, 30, 0},          // paused without continuation: the sample
      {10, 3, -1, std::nullopt, std::nullopt, 10, 0},  // negative rate counts as 0
      {10, 2, 0, true, 5, 5, 0},                       // playing but rate 0: disagrees, frozen
      {10, 2, 2, std::nullopt, std::nullopt, 14, 2},
  };
  for (const auto& row : table) {
    const auto [position, rate] =
        playbackPosition(row.elapsed, row.age, row.rate, row.isPlaying, row.continuing);
    EXPECT_DOUBLE_EQ(position, row.position) << row.elapsed << " " << row.age;
    EXPECT_DOUBLE_EQ(rate, row.settledRate) << row.elapsed << " " << row.age;
  }
}

class SettlePositionTest : public ::testing::Test {
 protected:
  PlaybackPositionMemory memory;
  const Date t0 = Date{1000};
  const UUID revision = UUID::random();
};

TEST_F(SettlePositionTest, PlayingSampleRunsOnFromItsTimestamp) {
  nlohmann::json info = {{kRate, 1.0}, {"isPlaying", true}};
  memory.settle(info, {10, t0}, revision, t0.addingTimeInterval(3));
  EXPECT_DOUBLE_EQ(info[kElapsed].get<double>(), 13);
  EXPECT_DOUBLE_EQ(info[kRate].get<double>(), 1);
}

TEST_F(SettlePositionTest, PausedPlayerWithAStaleSampleContinuesFromWhatWasPublished) {
  // Published 20 s at rate 1; four seconds later the player reports paused with the
  // same sample.
  nlohmann::json playing = {{kRate, 1.0}, {"isPlaying", true}};
  // The sample is 10 s old here, so 10 + 10 * 1 = 20 is published and remembered together with its
  // time and rate.
  memory.settle(playing, {10, t0}, revision, t0.addingTimeInterval(10));
  ASSERT_DOUBLE_EQ(playing[kElapsed].get<double>(), 20);

  nlohmann::json paused = {{kRate, 1.0}, {"isPlaying", false}};
  // Value and timestamp of the sample are unchanged, so it says nothing about where the player
  // stopped. The position runs on from the published 20 for 4 s at the stored rate 1, giving 24
  // instead of jumping back to 10.
  memory.settle(paused, {10, t0}, revision, t0.addingTimeInterval(14));
  EXPECT_DOUBLE_EQ(paused[kElapsed].get<double>(), 24);
  EXPECT_DOUBLE_EQ(paused[kRate].get<double>(), 0);

  nlohmann::json again = {{kRate, 1.0}, {"isPlaying", false}};
  // Another 16 s have passed, but the previous settle stored rate 0, so 24 + 16 * 0 stays 24.
  memory.settle(again, {10, t0}, revision, t0.addingTimeInterval(30));
  EXPECT_DOUBLE_EQ(again[kElapsed].get<double>(), 24) << "the stored rate is now 0";
}

TEST_F(SettlePositionTest, PausedWithANewSampleTakesTheSample) {
  nlohmann::json playing = {{kRate, 1.0}, {"isPlaying", true}};
  memory.settle(playing, {10, t0}, revision, t0.addingTimeInterval(10));
  nlohmann::json paused = {{kRate, 1.0}, {"isPlaying", false}};
  // This sample was taken after the last publication, so its 30 wins over the continuation, which
  // would have given 24.
  memory.settle(paused, {30, t0.addingTimeInterval(12)}, revision, t0.addingTimeInterval(14));
  EXPECT_DOUBLE_EQ(paused[kElapsed].get<double>(), 30);
  EXPECT_DOUBLE_EQ(paused[kRate].get<double>(), 0);
}

TEST_F(SettlePositionTest, WithoutPlayingStateTheRateKeyIsLeftAlone) {
  nlohmann::json info = {{kRate, -1.0}};
  memory.settle(info, {10, t0}, revision, t0.addingTimeInterval(5));
  EXPECT_DOUBLE_EQ(info[kElapsed].get<double>(), 10) << "negative rate counts as 0";
  EXPECT_DOUBLE_EQ(info[kRate].get<double>(), -1);
}

TEST_F(SettlePositionTest, TimestampInTheFutureHasAgeZero) {
  nlohmann::json info = {{kRate, 1.0}, {"isPlaying", true}};
  // The sample lies 60 s ahead of now; an age of -60 would give -50, so the age is held at 0 and
  // the sample stands.
  memory.settle(info, {10, t0.addingTimeInterval(60)}, revision, t0);
  EXPECT_DOUBLE_EQ(info[kElapsed].get<double>(), 10);
}

TEST_F(SettlePositionTest, NoContinuationWithoutRevisionOrForAnotherRevision) {
  // The first pass settles both times without a revision, the second settles under one revision
  // and then under a different one.
  for (const std::optional<UUID>& later : {std::optional<UUID>{}, std::optional<UUID>{UUID::random()}}) {
    // Without this the second pass would start with what the first one left in the memory.
    memory.forget();
    nlohmann::json playing = {{kRate, 1.0}, {"isPlaying", true}};
    memory.settle(playing, {10, t0}, later ? revision : std::optional<UUID>{}, t0.addingTimeInterval(10));
    nlohmann::json paused = {{kRate, 1.0}, {"isPlaying", false}};
    memory.settle(paused, {10, t0}, later, t0.addingTimeInterval(14));
    // A continuation would show as 24; 10 means that the sample was used.
    EXPECT_DOUBLE_EQ(paused[kElapsed].get<double>(), 10) << later.has_value();
  }
}

}  // namespace
