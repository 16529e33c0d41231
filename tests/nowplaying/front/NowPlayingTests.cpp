#include <gtest/gtest.h>
#include <stdlib.h>

#include "nowplaying/front/NowPlaying.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/VirtualScheduler.h"

namespace {

using testsupport::StdoutCapture;

// The framework handle is opened once per process, so the missing framework is
// chosen before anything looks it up.
class MissingFramework : public testing::Environment {
 public:
  void SetUp() override {
    ::setenv("OXMERE_MEDIAREMOTE_PATH", "/nonexistent/MediaRemote.framework/MediaRemote", 1);
  }
};
testing::Environment* const missingFramework = testing::AddGlobalTestEnvironment(new MissingFramework);

class NowPlayingTest : public testing::Test {
 protected:
  platform::dispatch::VirtualScheduler scheduler;
  NowPlayingRuntime runtime{scheduler};
};

TEST_F(NowPlayingTest, EntriesReportAMissingFramework) {
  StdoutCapture capture;
  oxmereNowPlayingGet(runtime);
  oxmereNowPlayingWatch(runtime);
  EXPECT_EQ(capture.finish(),
            "{\"error\":\"MRMediaRemoteGetNowPlayingInfo unavailable\"}\n"
            "{\"error\":\"notifications unavailable\"}\n");
}

TEST_F(NowPlayingTest, WatchAllLetsOtherPlayersBeChosenFirst) {
  EXPECT_FALSE(runtime.playback().includeOtherPlayers());
  StdoutCapture capture;
  oxmereNowPlayingWatchAll(runtime);
  EXPECT_EQ(capture.finish(), "{\"error\":\"notifications unavailable\"}\n");
  EXPECT_TRUE(runtime.playback().includeOtherPlayers()) << "set even though watch mode could not start";
}

}  // namespace
