/*
 * Calls the now-playing entry functions with a framework path that does not exist and checks what
 * they report. Each test gets a fresh runtime whose output and exit requests land in the fixture's
 * records, so an error shows up as a JSON line and an exit as a stored status.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nowplaying/front/NowPlaying.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "tests/nowplaying/front/TestRuntime.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

namespace {

using nowplaying_test::ExitRecord;
using nowplaying_test::OutputLines;

class NowPlayingTest : public testing::Test {
 protected:
  platform::dispatch::VirtualScheduler scheduler;
  OutputLines lines;
  ExitRecord exits;
  // Declared last so that it is destroyed first: its output and exit actions point into lines and
  // exits.
  NowPlayingRuntime runtime{nowplaying_test::testEnvironment(
      scheduler, lines, exits, "/nonexistent/MediaRemote.framework/MediaRemote")};
};

TEST_F(NowPlayingTest, EntriesReportAMissingFramework) {
  oxmereNowPlayingGet(runtime);
  oxmereNowPlayingWatch(runtime);
  EXPECT_EQ(lines.texts(),
            (std::vector<std::string>{R"({"error":"MRMediaRemoteGetNowPlayingInfo unavailable"})",
                                      R"({"error":"notifications unavailable"})"}));
  EXPECT_FALSE(exits.status()) << "neither ends the process";
}

TEST_F(NowPlayingTest, WatchAllLetsOtherPlayersBeChosenFirst) {
  EXPECT_FALSE(runtime.playback().includeOtherPlayers());
  oxmereNowPlayingWatchAll(runtime);
  EXPECT_EQ(lines.texts(), std::vector<std::string>{R"({"error":"notifications unavailable"})"});
  EXPECT_TRUE(runtime.playback().includeOtherPlayers()) << "set even though watch mode could not start";
}

}  // namespace
