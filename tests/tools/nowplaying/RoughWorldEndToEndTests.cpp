// End-to-end runs of the host against a world as rough as real players: a paused
// player that still reports its rate, framework replies that come late, class run-time
// faults that appear while watching, and a world reset under a running watcher.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/tools/nowplaying/HostWorld.h"

namespace {

using namespace nowplaying_test;
using json = nlohmann::json;

constexpr const char* kPlaybackRate = "kMRMediaRemoteNowPlayingInfoPlaybackRate";
constexpr const char* kElapsed = "kMRMediaRemoteNowPlayingInfoElapsedTime";
constexpr const char* kTitle = "kMRMediaRemoteNowPlayingInfoTitle";

// Seconds since 2001-01-01, the framework's dates.
double referenceNow() { return static_cast<double>(std::time(nullptr)) - 978307200.0; }

json application(int pid, const std::string& bundle, const std::string& name, json player) {
  return {{"pid", pid},
          {"bundleIdentifier", bundle},
          {"name", name},
          {"systemMediaApplication", bundle == "com.apple.Music"},
          {"player", std::move(player)}};
}

json playing(const std::string& id, const std::string& title) {
  return {{"state", "playing"}, {"track", {{"id", id}, {"title", title}}}, {"commands", {0, 1, 2, 4, 5, 24}}};
}

// Paused 10 s ago at 30 s, still reporting rate 1: a position run on from that sample
// would read 40 s.
json pausedKeepingItsRate(const std::string& id, const std::string& title) {
  return {{"state", "paused"},
          {"track", {{"id", id}, {"title", title}}},
          {"elapsed", 30},
          {"rate", 1.0},
          {"keepsRateWhenPaused", true},
          {"commands", {0, 1, 2, 4, 5, 24}},
          {"info", {{"kMRMediaRemoteNowPlayingInfoTimestamp", {{"$date", referenceNow() - 10}}}}}};
}

json postInfoChange() {
  return {{"command", "post"}, {"name", "kMRMediaRemoteNowPlayingInfoDidChangeNotification"}};
}

json source(const json& line, int pid) {
  for (const auto& s : line.value("sources", json::array())) {
    if (s.value("pid", 0) == pid) return s;
  }
  return nullptr;
}

bool hasRevision(const json& o) { return o.is_object() && o.contains("playbackRevision"); }
bool isSent(const json& o) { return o.is_object() && o.contains("sent"); }

TEST(RoughWorld, PausedPlayerStillReportingItsRateIsShownPausedWithItsPositionHeld) {
  for (const char* mode : {"get", "watch"}) {
    SCOPED_TRACE(mode);
    World world(
        {{"applications", {application(501, "com.apple.Music", "Music", pausedKeepingItsRate("A", "Held"))}},
         {"systemClient", 501}});
    Host host(world, mode);
    json line = host.line();
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line[kTitle], "Held");
    EXPECT_EQ(line["isPlaying"], false);
    EXPECT_EQ(line[kPlaybackRate], 0.0) << "the settled rate, not the reported 1";
    EXPECT_DOUBLE_EQ(line.value(kElapsed, -1.0), 30.0) << "the position must not run on while paused";
  }
}

TEST(RoughWorld, PausedPlayerStillReportingItsRateDoesNotOutrankAPlayingOne) {
  // The paused one is the system's client and has the lower pid: counted as playing,
  // it would win the tie among playing music players.
  World world({{"applications",
                {application(501, "com.apple.Music", "Music", pausedKeepingItsRate("A", "Held")),
                 application(502, "com.spotify.client", "Spotify", playing("S", "Playing"))}},
               {"systemClient", 501}});
  Host host(world, "watch");
  json line = host.line();
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["pid"], 502);
  EXPECT_EQ(source(line, 501).value("isPlaying", true), false);
  EXPECT_EQ(source(line, 502).value("isPlaying", false), true);
}

TEST(RoughWorld, ToggleOnAPausedPlayerStillReportingItsRateSendsPlay) {
  World world(
      {{"applications", {application(501, "com.apple.Music", "Music", pausedKeepingItsRate("A", "Held"))}},
       {"systemClient", 501}});
  Host host(world, "watch");
  json shown = host.lineWhere(hasRevision);
  ASSERT_TRUE(shown.is_object());
  host.send("play 501 " + shown["playbackRevision"].get<std::string>() + " toggle\n");
  EXPECT_EQ(host.lineWhere(isSent), json({{"sent", true}}));
  EXPECT_EQ(commandCount(world, 0), 1) << "play";
  EXPECT_EQ(commandCount(world, 1), 0) << "not pause";
}

// A reply later than the library waits for is left out of the line it was asked for
// and changes nothing when it lands; a reply that is slow but within the wait is used.
TEST(RoughWorld, LateRepliesAreLeftOutAndSlowOnesWithinTheWaitAreUsed) {
  struct Case {
    const char* function;
    double late;    // beyond the library's wait
    double within;  // slow, but inside it
    std::vector<const char*> keys;
  };
  const Case cases[] = {
      {"MRMediaRemoteGetPlaybackStateForPlayer", 0.6, 0.05, {"isPlaying"}},
      {"MRMediaRemoteGetSupportedCommandsForPlayer",
       0.6,
       0.05,
       {"canPlay", "canPause", "canSeek", "canSkipNext", "canSkipPrevious"}},
      // Player selection waits 1 s for each player's info: no player can be chosen.
      {"MRMediaRemoteGetNowPlayingInfoForPlayer", 1.4, 0.3, {"pid", kTitle, "playbackRevision"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    World world({{"applications", {application(501, "com.apple.Music", "Music", playing("A", "Song"))}},
                 {"systemClient", 501},
                 {"functions", {{c.function, {{"delay", c.late}}}}}});
    Host host(world, "watch");
    json late = host.line();
    ASSERT_TRUE(late.is_object());
    EXPECT_TRUE(late.contains("sources") && late["sources"].is_array());
    for (const char* key : c.keys) EXPECT_FALSE(late.contains(key)) << key;
    EXPECT_TRUE(host.line(c.late + 0.5).is_null()) << "the late reply lands without a line of its own";

    ASSERT_EQ(world.request({{"command", "function"}, {"name", c.function}, {"delay", c.within}})["ok"],
              true);
    ASSERT_EQ(world.requests({postInfoChange()}).size(), 1u);
    json used = host.line();
    ASSERT_TRUE(used.is_object());
    for (const char* key : c.keys) EXPECT_TRUE(used.contains(key)) << key;
    EXPECT_EQ(used.value("isPlaying", false), true);
    EXPECT_EQ(used.value(kTitle, ""), "Song");
  }
}

// Each command waits 2 s for its answer. A late success must not be taken for the
// answer of the command sent after it.
TEST(RoughWorld, CommandAnswersThatComeLateOrEmptyAreNotCountedAsSent) {
  World world({{"applications", {application(501, "com.apple.Music", "Music", playing("A", "Song"))}},
               {"systemClient", 501}});
  Host host(world, "watch");
  json shown = host.lineWhere(hasRevision);
  ASSERT_TRUE(shown.is_object());
  const std::string seek = "play 501 " + shown["playbackRevision"].get<std::string>() + " seek 10\n";
  const std::string send = "MRMediaRemoteSendCommandToPlayer";
  struct Step {
    const char* what;
    json behaviour;
    bool sent;
  };
  const Step steps[] = {
      {"answered after the wait", {{"delay", 2.5}}, false},
      {"an empty answer while the late success lands", {{"null", true}, {"delay", 0.8}}, false},
      {"never answered", {{"never", true}}, false},
      {"slow but within the wait", {{"delay", 0.3}}, true},
  };
  int sentCommands = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    json request = {{"command", "function"}, {"name", send}};
    request.update(step.behaviour);
    ASSERT_EQ(world.request(request)["ok"], true);
    host.send(seek);
    EXPECT_EQ(host.lineWhere(isSent, 5), json({{"sent", step.sent}}));
    EXPECT_EQ(commandCount(world, 24), ++sentCommands) << "the player got it either way";
  }
}

TEST(RoughWorld, ClassRuntimeFaultsWhileWatchingGiveWellFormedLinesUntilUndone) {
  const json scenario = {
      {"applications", {application(501, "com.apple.Music", "Music", playing("A", "Song"))}},
      {"systemClient", 501}};
  World world(scenario);
  Host host(world, "watch");
  ASSERT_EQ(host.line()["pid"], 501);

  // Player paths can no longer be built safely: nothing can be read, so nothing is shown.
  ASSERT_EQ(world.request({{"command", "runtime"},
                           {"class", "MRClient"},
                           {"selector", "setProcessIdentifier:"},
                           {"encoding", "v24@0:8d16"}})["ok"],
            true);
  ASSERT_EQ(world.requests({postInfoChange()}).size(), 1u);
  json faulty = host.line();
  ASSERT_TRUE(faulty.is_object());
  EXPECT_FALSE(faulty.contains("pid"));
  EXPECT_EQ(faulty["sources"], json::array());
  EXPECT_EQ(faulty["isPlaying"], false);

  // A reset restores the classes; the same scenario is then shown again.
  ASSERT_EQ(world.request({{"command", "reset"}})["ok"], true);
  ASSERT_EQ(world.request({{"command", "scenario"}, {"scenario", scenario}})["ok"], true);
  json back = host.lineWhere([](const json& o) { return o.contains("pid"); });
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(back["pid"], 501);
  EXPECT_EQ(back[kTitle], "Song");
}

TEST(RoughWorld, ResetThroughTheToolLeavesTheWatcherListening) {
  World world({{"applications", {application(501, "com.apple.Music", "Music", playing("A", "Song"))}},
               {"systemClient", 501}});
  Host host(world, "watch");
  ASSERT_EQ(host.line()["pid"], 501);

  const std::string tool = std::string(MEDIA_WORLD_TOOL) + " --socket '" + world.socket.string() + "' ";
  ASSERT_EQ(std::system((tool + "reset >/dev/null").c_str()), 0);
  json emptied = host.line();
  ASSERT_TRUE(emptied.is_object()) << "the reset is heard: every player left";
  EXPECT_FALSE(emptied.contains("pid"));
  EXPECT_EQ(emptied["sources"], json::array());

  ASSERT_EQ(
      std::system((tool +
                   R"(launch '{"pid": 777, "bundleIdentifier": "com.spotify.client", "name": "Spotify",)"
                   R"( "player": {"state": "playing", "track": {"id": "N", "title": "New"}}}' >/dev/null)")
                      .c_str()),
      0);
  json next = host.lineWhere([](const json& o) { return o.contains("pid"); });
  ASSERT_TRUE(next.is_object()) << "changes after the reset still reach the watcher";
  EXPECT_EQ(next["pid"], 777);
  EXPECT_EQ(next[kTitle], "New");
}

}  // namespace
