// The real host on a private session bus with real mpv players.
#include <cmath>

#include "tests/platform/imageio/TestPictures.h"
#include "tests/tools/nowplaying/mpris/BusRelay.h"
#include "tests/tools/nowplaying/mpris/MprisSession.h"

namespace mpris_test {
namespace {

constexpr char kMpv[] = "org.mpris.MediaPlayer2.mpv";

// The published capabilities are the player's own, read over the bus.
void expectCapabilitiesOf(const PrivateBus& bus, const char* name, const json& line) {
  const bool control = bus.property(name, "CanControl") == "b true";
  const std::pair<const char*, const char*> pairs[] = {{"CanPlay", "canPlay"},
                                                       {"CanPause", "canPause"},
                                                       {"CanGoNext", "canSkipNext"},
                                                       {"CanGoPrevious", "canSkipPrevious"},
                                                       {"CanSeek", "canSeek"}};
  for (const auto& [property, flag] : pairs) {
    ASSERT_TRUE(line.contains(flag)) << flag;
    EXPECT_EQ(line[flag].get<bool>(), control && bus.property(name, property) == "b true") << flag;
  }
}

class MprisEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
  PrivateBus bus;
};

TEST_F(MprisEndToEnd, FirstLineNamesMpvsTrackAndPosition) {
  auto player = mpv(bus, {track("one.flac"), track("two.flac")});
  Host host(bus);
  json first = host.lineWithTitle("First Song");
  ASSERT_FALSE(first.is_null());
  const auto received = Clock::now();
  const double mpvPosition = bus.positionSeconds(kMpv);
  const double since = std::chrono::duration<double>(Clock::now() - received).count();

  EXPECT_EQ(first["kMRMediaRemoteNowPlayingInfoArtist"], "Alice");
  EXPECT_EQ(first["kMRMediaRemoteNowPlayingInfoAlbum"], "Generated");
  EXPECT_NEAR(first["kMRMediaRemoteNowPlayingInfoDuration"].get<double>(), 30.0, 0.01);
  EXPECT_EQ(first["isPlaying"], true);
  EXPECT_EQ(bus.property(kMpv, "PlaybackStatus"), "s \"Playing\"");
  EXPECT_NEAR(first["kMRMediaRemoteNowPlayingInfoPlaybackRate"].get<double>(), bus.number(kMpv, "Rate"),
              1e-9);
  expectCapabilitiesOf(bus, kMpv, first);
  EXPECT_EQ(first["pid"], player->pid());
  EXPECT_EQ(first["sources"][0]["bundleIdentifier"], "mpv");
  // The published position, carried forward to when mpv was asked.
  const double published = first["kMRMediaRemoteNowPlayingInfoElapsedTime"].get<double>();
  EXPECT_NEAR(published, mpvPosition, 0.25 + since);
}

TEST_F(MprisEndToEnd, CommandLinesTakeEffectInMpv) {
  auto player = mpv(bus, {track("one.flac"), track("two.flac")});
  Host host(bus);
  ASSERT_FALSE(host.lineWithTitle("First Song").is_null());

  host.play("toggle");
  json paused = host.lineWhere([](const json& o) { return o.value("isPlaying", true) == false; });
  ASSERT_FALSE(paused.is_null());
  EXPECT_EQ(bus.property(kMpv, "PlaybackStatus"), "s \"Paused\"");
  // Paused: no rate, and the position where mpv stopped.
  EXPECT_EQ(paused["kMRMediaRemoteNowPlayingInfoPlaybackRate"], 0.0);
  EXPECT_NEAR(paused["kMRMediaRemoteNowPlayingInfoElapsedTime"].get<double>(), bus.positionSeconds(kMpv),
              0.05);
  expectCapabilitiesOf(bus, kMpv, paused);

  host.play("next");
  ASSERT_FALSE(host.lineWithTitle("Second Song").is_null());
  EXPECT_NE(bus.property(kMpv, "Metadata").find("Second Song"), std::string::npos);

  host.play("seek 12");
  json seeked = host.lineWhere(
      [](const json& o) { return o.value("kMRMediaRemoteNowPlayingInfoElapsedTime", 0.0) > 11; });
  ASSERT_FALSE(seeked.is_null());
  // mpv lands a little short of a seek made after playing and pausing.
  EXPECT_NEAR(bus.positionSeconds(kMpv), 12.0, 0.3);
  EXPECT_NEAR(seeked["kMRMediaRemoteNowPlayingInfoElapsedTime"].get<double>(), 12.0, 0.3);

  // Beyond the track's end: refused before mpv sees it (mpv would move on).
  host.play("seek 100");
  json refused = host.lineWhere([](const json& o) { return o.contains("sent"); });
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused["sent"], false);
  EXPECT_NEAR(bus.positionSeconds(kMpv), 12.0, 0.3);
  EXPECT_NE(bus.property(kMpv, "Metadata").find("Second Song"), std::string::npos);
}

TEST_F(MprisEndToEnd, ChoosesAmongTwoPlayers) {
  auto playing = mpv(bus, {track("one.flac")});
  auto paused = mpv(bus, {track("three.flac")}, true);
  Host host(bus);
  json first = host.lineWhere([](const json& o) {
    return o.value("kMRMediaRemoteNowPlayingInfoTitle", "") == "First Song" && o["sources"].size() == 2;
  });
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["pid"], playing->pid());

  // The user's choice moves the host to the paused player.
  host.send("source " + std::to_string(paused->pid()) + " bXB2\n");  // "mpv"
  json chosen = host.lineWithTitle("Third Song");
  ASSERT_FALSE(chosen.is_null());
  EXPECT_EQ(chosen["pid"], paused->pid());
  EXPECT_EQ(chosen["isPlaying"], false);
}

TEST_F(MprisEndToEnd, PlayerQuittingLeavesNoTrack) {
  auto player = mpv(bus, {track("one.flac")});
  Host host(bus);
  ASSERT_FALSE(host.lineWithTitle("First Song").is_null());
  player->stop();
  json after = host.lineWhere([](const json& o) { return o.contains("sources") && o["sources"].empty(); });
  ASSERT_FALSE(after.is_null());
  EXPECT_FALSE(after.contains("kMRMediaRemoteNowPlayingInfoTitle"));
}

// A lost bus ends watch mode as a framework that stops answering does: the
// info wait runs out, one error line, exit status 1. Never a hang, whether the
// bus is killed or ends in order (as at logout).
class BusEnd : public MprisEndToEnd, public ::testing::WithParamInterface<std::tuple<int, const char*>> {};

// Checks that the host ends as on a lost bus; the lines it wrote until then.
std::vector<std::string> expectEndedByTheLostBus(Host& host) {
  std::vector<std::string> lines;
  // The debounce, the choice of player and the 2 s info wait take about 3 s; the
  // rest is room for a sanitized build on a loaded machine. A hang never ends.
  auto status = host.exitStatus(20, lines);
  EXPECT_TRUE(status.has_value()) << "the host still runs after the bus is gone";
  EXPECT_EQ(status, std::optional(1));
  EXPECT_FALSE(lines.empty());
  if (!lines.empty()) {
    EXPECT_EQ(json::parse(lines.back(), nullptr, false), json({{"error", "metadata timeout"}}));
  }
  for (const auto& line : lines) EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << line;
  return lines;
}

TEST_P(BusEnd, EndsWatchMode) {
  auto player = mpv(bus, {track("one.flac")});
  Host host(bus, std::get<1>(GetParam()));
  ASSERT_FALSE(host.lineWithTitle("First Song").is_null());
  bus.stop(std::get<0>(GetParam()));
  expectEndedByTheLostBus(host);
}

INSTANTIATE_TEST_SUITE_P(KilledOrInOrder, BusEnd,
                         ::testing::Combine(::testing::Values(SIGKILL, SIGTERM),
                                            ::testing::Values("watch", "watch-all")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == SIGKILL ? "Killed" : "InOrder") +
                                  (std::string(std::get<1>(info.param)) == "watch" ? "Watch" : "WatchAll");
                         });

// A bus too slow to answer says nothing of the players. A player whose name is
// announced gone meanwhile leaves once the bus answers again; if the bus ends
// instead, as at logout, the player was never dropped and watch mode ends as on
// any lost bus.
class SlowBus : public MprisEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(SlowBus, APlayerLeavesOnlyOnceTheBusAnswers) {
  const bool busEnds = GetParam();
  BusRelay relay(bus.address());
  auto player = mpv(bus, {track("one.flac")});
  Host host(bus, "watch-all", {"DBUS_SESSION_BUS_ADDRESS=" + relay.address()});
  ASSERT_FALSE(host.lineWithTitle("First Song").is_null());
  relay.hold();
  player->stop();
  // Asked again: the first question went unanswered for its whole timeout.
  EXPECT_TRUE(relay.waitForHeldCalls("GetId", 2, 10)) << "the host did not ask the bus again";
  auto empty = [](const json& o) { return o.contains("sources") && o["sources"].empty(); };
  if (busEnds) {
    bus.stop(SIGTERM);
    for (const auto& line : expectEndedByTheLostBus(host))
      EXPECT_FALSE(empty(json::parse(line, nullptr, false))) << line;
  } else {
    relay.release();
    EXPECT_FALSE(host.lineWhere(empty).is_null()) << "the player stayed after the bus answered";
  }
}

INSTANTIATE_TEST_SUITE_P(AnswersOrEnds, SlowBus, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BusEnds" : "BusAnswers"; });

// Media players are music applications: plain watch mode shows mpv, as its own
// desktop entry (AudioVideo;Audio;Video;Player) files it.
TEST_F(MprisEndToEnd, WatchModeShowsMpv) {
  auto player = mpv(bus, {track("one.flac")});
  Host host(bus, "watch");
  json shown = host.lineWithTitle("First Song");
  ASSERT_FALSE(shown.is_null()) << "watch mode did not show mpv";
  EXPECT_EQ(shown["pid"], player->pid());
  ASSERT_EQ(shown["sources"].size(), 1u);
  EXPECT_EQ(shown["sources"][0]["isMusicApp"], true);
}

// Real players unless the simulated world is asked for; an unknown name loads neither.
TEST_F(MprisEndToEnd, TheImplementationVariableChooses) {
  auto player = mpv(bus, {track("one.flac")});
  Host watcher(bus);
  ASSERT_FALSE(watcher.lineWithTitle("First Song").is_null());
  struct Case {
    const char* setting;
    bool showsMpv;
  } cases[] = {{"OXMERE_MEDIA_IMPLEMENTATION=mpris", true},
               {"OXMERE_MEDIA_IMPLEMENTATION=world", false},
               {"OXMERE_MEDIA_IMPLEMENTATION=bogus", false}};
  for (const auto& c : cases) {
    Host host(bus, "get", {c.setting});
    json line = host.line(10);
    ASSERT_FALSE(line.is_null()) << c.setting;
    EXPECT_EQ(line.value("kMRMediaRemoteNowPlayingInfoTitle", "") == "First Song", c.showsMpv) << c.setting;
  }
}

TEST_F(MprisEndToEnd, WithoutASessionBusThereAreNoPlayers) {
  Host host(bus, "get", {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  json line = host.line(5);
  ASSERT_FALSE(line.is_null());
  EXPECT_FALSE(line.contains("kMRMediaRemoteNowPlayingInfoTitle"));
  EXPECT_TRUE(!line.contains("sources") || line["sources"].empty());
}

std::string base64(const std::string& text) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    uint32_t n = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == text.size()) {
    uint32_t n = uint8_t(text[i]) << 16;
    out += std::string{kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    uint32_t n = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8);
    out += std::string{kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

constexpr char kRequest[] = "9F1B2C3D-0000-4000-8000-000000000001";
constexpr char kRequestForList[] = "9F1B2C3D-0000-4000-8000-000000000002";

// VLC publishes a track list (while saying it has none) and refuses to run as
// root: it runs as nobody, on a bus that admits every user.
std::unique_ptr<Child> vlc(const PrivateBus& bus, const std::vector<std::string>& files) {
  const fs::path home = tracks() / "vlc-home";
  fs::create_directories(home);
  EXPECT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cvlc",
                                   "-I",      "dummy",         "--control",     "dbus",           "--aout",
                                   "adummy",  "--no-video"};
  argv.insert(argv.end(), files.begin(), files.end());
  return std::make_unique<Child>(
      argv, bus.environment({"HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(),
                             "XDG_CACHE_HOME=" + home.string(), "XDG_DATA_HOME=" + home.string(),
                             "XDG_RUNTIME_DIR=" + home.string()}));
}

TEST(MprisTrackList, QueueFromVlcAndPlayingAQueueItemMovesIt) {
  PrivateBus bus(true);
  ASSERT_FALSE(bus.address().empty());
  auto player = vlc(bus, {track("one.flac"), track("two.flac"), track("three.flac")});
  Host host(bus);
  json first = host.lineWithTitle("First Song", 15);
  ASSERT_FALSE(first.is_null());

  // VLC fills its track list as it reads the files' tags, so an early answer can be
  // short: ask again until the whole list is there, as a client would on its next look.
  json queue;
  for (int attempt = 0; attempt < 10; ++attempt) {
    host.send("queue " + std::string(kRequest) + "\n");
    queue = host.lineWhere([](const json& o) { return o.value("queueRequest", "") == kRequest; }, 3);
    if (!queue.is_null() && queue.value("queueAvailable", false) && queue["queueItems"].size() == 2 &&
        queue["queueItems"][1].value("title", "") == "Third Song")
      break;
  }
  ASSERT_FALSE(queue.is_null());
  ASSERT_EQ(queue["queueItems"].size(), 2u);
  EXPECT_EQ(queue["queueItems"][0]["title"], "Second Song");
  EXPECT_EQ(queue["queueItems"][1]["title"], "Third Song");
  EXPECT_EQ(queue["queueItems"][1]["offset"], 2);
  EXPECT_EQ(queue["queueCanPlay"], true);

  host.send("queue-play " + std::string(kRequest) + " " + std::to_string(queue["pid"].get<int>()) + " 2 " +
            base64(queue["currentIdentifier"].get<std::string>()) + " " +
            base64(queue["queueItems"][1]["id"].get<std::string>()) + "\n");
  json action = host.lineWhere([](const json& o) { return o.value("queueAction", "") == kRequest; }, 10);
  ASSERT_FALSE(action.is_null());
  EXPECT_EQ(action["queueActionOK"], true);
  EXPECT_NE(bus.property("org.mpris.MediaPlayer2.vlc", "Metadata").find("Third Song"), std::string::npos);
}

// A cover picture beside the tracks: VLC gives every queue item an
// mpris:artUrl file:// naming it, and the queue is published again with
// thumbnails made from it (a PNG there, JPEG thumbnails here).
TEST(MprisTrackList, QueueItemsGetCoversFromTheirArtUrl) {
  PrivateBus bus(true);
  ASSERT_FALSE(bus.address().empty());
  const fs::path album = tracks() / "with-cover";
  fs::create_directories(album);
  for (const char* file : {"one.flac", "two.flac", "three.flac"})
    fs::copy_file(tracks() / file, album / file, fs::copy_options::overwrite_existing);
  const auto picture = imageio_test::png(300, 200);
  std::ofstream(album / "cover.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
  auto player = vlc(
      bus, {(album / "one.flac").string(), (album / "two.flac").string(), (album / "three.flac").string()});
  Host host(bus);
  ASSERT_FALSE(host.lineWithTitle("First Song", 15).is_null());

  host.send("queue " + std::string(kRequest) + "\n");
  auto isJpegText = [](const json& v) { return v.is_string() && v.get<std::string>().rfind("/9j/", 0) == 0; };
  json covered = host.lineWhere(
      [&](const json& o) {
        if (o.value("queueRequest", "") != kRequest || !o.value("queueAvailable", false) ||
            o["queueItems"].size() != 2)
          return false;
        for (const auto& item : o["queueItems"])
          if (!item.contains("artworkBase64")) return false;
        return true;
      },
      15);
  ASSERT_FALSE(covered.is_null()) << "no queue with covers";
  for (const auto& item : covered["queueItems"]) EXPECT_TRUE(isJpegText(item["artworkBase64"])) << item;
  EXPECT_TRUE(isJpegText(covered.value("currentArtworkBase64", json())));
}

// Players whose state the test sets, and which report what they were sent.
class ScriptedPlayers : public MprisEndToEnd {
 protected:
  // The host's answer to a transport command.
  static json outcome(Host& host) {
    return host.lineWhere([](const json& o) { return o.contains("sent"); });
  }
  static bool has(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};

// A player that cannot be controlled is offered no command, and none reaches
// it whatever else it says it can do.
TEST_F(ScriptedPlayers, AnUncontrollablePlayerIsOfferedAndSentNothing) {
  Scripted player(bus, "scripted", {"tracks 3", "set CanControl b false"});
  ASSERT_TRUE(player.ready());
  Host host(bus);
  json shown = host.lineWithTitle("Track 0");
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(bus.property("org.mpris.MediaPlayer2.scripted", "CanGoNext"), "b true");
  for (const char* flag : {"canPlay", "canPause", "canSeek", "canSkipNext", "canSkipPrevious"})
    EXPECT_EQ(shown.value(flag, true), false) << flag;
  for (const char* command : {"toggle", "next", "previous", "seek 5"}) {
    host.play(command);
    json answer = outcome(host);
    ASSERT_FALSE(answer.is_null()) << command;
    EXPECT_EQ(answer["sent"], false) << command;
  }
  EXPECT_EQ(player.callsSoFar(), std::vector<std::string>{});

  // Once it can be controlled, the same command reaches it.
  ASSERT_TRUE(player.run("set CanControl b true"));
  ASSERT_FALSE(host.lineWhere([](const json& o) { return o.value("canSkipNext", false); }).is_null());
  host.play("next");
  json answer = outcome(host);
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(answer["sent"], true);
  EXPECT_TRUE(has(player.callsSoFar(), "call Next"));
}

// Each published capability follows the player's own property, and only that one.
TEST_F(ScriptedPlayers, EachCapabilityFollowsItsOwnProperty) {
  Scripted player(bus, "scripted", {"tracks 3"});
  ASSERT_TRUE(player.ready());
  Host host(bus);
  const std::pair<const char*, const char*> pairs[] = {{"CanPlay", "canPlay"},
                                                       {"CanPause", "canPause"},
                                                       {"CanGoNext", "canSkipNext"},
                                                       {"CanGoPrevious", "canSkipPrevious"},
                                                       {"CanSeek", "canSeek"}};
  auto allOffered = [&](const json& o) {
    for (const auto& [property, flag] : pairs)
      if (!o.value(flag, false)) return false;
    return o.value("kMRMediaRemoteNowPlayingInfoTitle", "") == "Track 0";
  };
  ASSERT_FALSE(host.lineWhere(allOffered).is_null());
  for (const auto& [property, flag] : pairs) {
    ASSERT_TRUE(player.run(std::string("set ") + property + " b false"));
    json line = host.lineWhere([flag = flag](const json& o) { return o.value(flag, true) == false; });
    ASSERT_FALSE(line.is_null()) << property;
    EXPECT_EQ(bus.property("org.mpris.MediaPlayer2.scripted", property), "b false");
    for (const auto& [otherProperty, other] : pairs) {
      (void)otherProperty;
      // Paused, the toggle is Play: it stays offered without CanPause.
      if (other != flag) {
        EXPECT_EQ(line.value(other, false), true) << property << " off, " << other;
      }
    }
    ASSERT_TRUE(player.run(std::string("set ") + property + " b true"));
    ASSERT_FALSE(host.lineWhere(allOffered).is_null()) << property;
  }
}

// PlayPause fails on a player that cannot pause: it is sent Play while it does
// not play, and offered no toggle while it plays.
TEST_F(ScriptedPlayers, ToggleOfAPlayerThatCannotPause) {
  Scripted player(bus, "scripted", {"tracks 3", "set CanPause b false"});
  ASSERT_TRUE(player.ready());
  Host host(bus);
  json shown = host.lineWithTitle("Track 0");
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["canPause"], false);
  EXPECT_EQ(shown["canPlay"], true);

  host.play("toggle");
  json answer = outcome(host);
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(answer["sent"], true);
  EXPECT_EQ(player.callsSoFar(), std::vector<std::string>{"call Play"});
  EXPECT_EQ(bus.property("org.mpris.MediaPlayer2.scripted", "PlaybackStatus"), "s \"Playing\"");

  ASSERT_FALSE(host.lineWhere([](const json& o) { return o.value("isPlaying", false); }).is_null());
  host.play("toggle");
  answer = outcome(host);
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(answer["sent"], false);
  EXPECT_EQ(player.callsSoFar(), std::vector<std::string>{"call Play"});
}

// A player that answers no Position read: its Seeked signal alone says where it is.
TEST_F(ScriptedPlayers, SeekedSignalSetsThePublishedPosition) {
  Scripted player(bus, "scripted", {"tracks 3", "position none"});
  ASSERT_TRUE(player.ready());
  Host host(bus);
  json shown = host.lineWithTitle("Track 0");
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["isPlaying"], false);
  ASSERT_TRUE(player.run("seeked 12500000"));
  json moved = host.lineWhere(
      [](const json& o) { return o.value("kMRMediaRemoteNowPlayingInfoElapsedTime", 0.0) > 0.001; });
  ASSERT_FALSE(moved.is_null());
  // Paused: the position is frozen where the signal put it.
  EXPECT_NEAR(moved["kMRMediaRemoteNowPlayingInfoElapsedTime"].get<double>(), 12.5, 0.001);
}

// The up-next list holds exactly what the player's track list holds after the
// current track, up to the 20 a queue shows.
TEST_F(ScriptedPlayers, LongTrackListsAreReadToTheirEnd) {
  struct Case {
    int tracks;
    size_t upNext;
  } cases[] = {{2, 1}, {5, 4}, {20, 19}, {21, 20}, {22, 20}, {40, 20}};
  for (const auto& c : cases) {
    const std::string name = "scripted.instance" + std::to_string(c.tracks);
    Scripted player(bus, name, {"tracks " + std::to_string(c.tracks), "set PlaybackStatus s Playing"});
    ASSERT_TRUE(player.ready());
    Host host(bus);
    json shown = host.lineWhere([&](const json& o) {
      return o.value("kMRMediaRemoteNowPlayingInfoTitle", "") == "Track 0" &&
             o.value("pid", 0) == player.pid();
    });
    ASSERT_FALSE(shown.is_null()) << c.tracks;
    host.send("queue " + std::string(kRequestForList) + "\n");
    json queue = host.lineWhere([](const json& o) { return o.value("queueRequest", "") == kRequestForList; });
    ASSERT_FALSE(queue.is_null()) << c.tracks;
    ASSERT_EQ(queue.value("queueAvailable", false), true) << c.tracks;
    ASSERT_EQ(queue["queueItems"].size(), c.upNext) << c.tracks;
    for (size_t i = 0; i < c.upNext; ++i) {
      EXPECT_EQ(queue["queueItems"][i]["title"], "Track " + std::to_string(i + 1)) << c.tracks;
      EXPECT_EQ(queue["queueItems"][i]["offset"], i + 1) << c.tracks;
    }
  }
}

// The list changes between the host's look at it and the player being told to
// move: the entry at the shown place is another one now, so nothing is played.
TEST_F(ScriptedPlayers, QueueItemIsPlayedOnlyWhileStillAtItsPlace) {
  Scripted player(bus, "scripted", {"tracks 5", "set PlaybackStatus s Playing"});
  ASSERT_TRUE(player.ready());
  Host host(bus);
  ASSERT_FALSE(host.lineWithTitle("Track 0").is_null());
  host.send("queue " + std::string(kRequestForList) + "\n");
  json queue = host.lineWhere([](const json& o) {
    return o.value("queueRequest", "") == kRequestForList && o.value("queueAvailable", false);
  });
  ASSERT_FALSE(queue.is_null());
  ASSERT_EQ(queue["queueItems"].size(), 4u);
  ASSERT_EQ(queue["queueItems"][1]["title"], "Track 2");
  auto queuePlay = [&](const json& shown, size_t index) {
    host.send("queue-play " + std::string(kRequestForList) + " " + std::to_string(player.pid()) + " " +
              std::to_string(index + 1) + " " + base64(shown["currentIdentifier"].get<std::string>()) + " " +
              base64(shown["queueItems"][index]["id"].get<std::string>()) + "\n");
    return host.lineWhere([](const json& o) { return o.value("queueAction", "") == kRequestForList; }, 10);
  };

  // Track 1 leaves the list just after the host's own check has read it.
  ASSERT_TRUE(player.run("remove-after-read 1"));
  json refused = queuePlay(queue, 1);
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused["queueActionOK"], false);
  const auto calls = player.callsSoFar();
  EXPECT_TRUE(has(calls, "removed"));
  for (const auto& call : calls) EXPECT_EQ(call.rfind("call GoTo", 0), std::string::npos) << call;
  EXPECT_NE(bus.property("org.mpris.MediaPlayer2.scripted", "Metadata").find("Track 0"), std::string::npos);

  // The list as it is now: Track 3 is second, and playing it works.
  host.send("queue " + std::string(kRequestForList) + "\n");
  json now = host.lineWhere([](const json& o) {
    return o.value("queueRequest", "") == kRequestForList && o.value("queueAvailable", false) &&
           o["queueItems"].size() == 3;
  });
  ASSERT_FALSE(now.is_null());
  ASSERT_EQ(now["queueItems"][1]["title"], "Track 3");
  json played = queuePlay(now, 1);
  ASSERT_FALSE(played.is_null());
  EXPECT_EQ(played["queueActionOK"], true);
  EXPECT_TRUE(has(player.callsSoFar(), "call GoTo /track/3"));
}

// A player named with an instance suffix of any form is known by its own name.
TEST_F(ScriptedPlayers, InstanceSuffixIsNotPartOfTheIdentifier) {
  Scripted player(bus, "scripted.instance_a-1", {"tracks 1"});
  ASSERT_TRUE(player.ready());
  Host host(bus);
  json shown = host.lineWithTitle("Track 0");
  ASSERT_FALSE(shown.is_null());
  ASSERT_EQ(shown["sources"].size(), 1u);
  EXPECT_EQ(shown["sources"][0]["bundleIdentifier"], "scripted");
  EXPECT_EQ(shown["displayID"], "scripted");
}

// A misbehaving player beside mpv costs at most the bounded waits: mpv's track
// is still published, and every line is well-formed.
class RoughPlayerBesideMpv : public MprisEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(RoughPlayerBesideMpv, MpvStaysVisible) {
  auto player = mpv(bus, {track("one.flac")});
  Child rough({ROUGH_PLAYER, GetParam()}, bus.environment());
  Host host(bus);
  json seen = host.lineWhere(
      [&](const json& o) {
        if (!o.contains("sources")) return false;
        for (const auto& s : o["sources"]) {
          if (s.value("pid", 0) == player->pid() && s.value("hasTrack", false)) return true;
        }
        return false;
      },
      10);
  ASSERT_FALSE(seen.is_null()) << GetParam();
  for (const auto& s : seen["sources"]) {
    // Nothing the rough player sent shows up except a well-formed track of its own.
    if (s.value("pid", 0) == rough.pid()) {
      EXPECT_EQ(std::string(GetParam()), "flood");
    }
  }
  // Still answering commands afterwards.
  host.send("source " + std::to_string(player->pid()) + " bXB2\n");
  json chosen = host.lineWithTitle("First Song", 10);
  ASSERT_FALSE(chosen.is_null()) << GetParam();
  EXPECT_EQ(chosen["pid"], player->pid());
}

INSTANTIATE_TEST_SUITE_P(Modes, RoughPlayerBesideMpv,
                         ::testing::Values("hang", "vanish", "wrong-types", "flood", "huge"));

}  // namespace
}  // namespace mpris_test
