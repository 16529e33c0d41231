// The real host on a private session bus with real mpv players.
#include <cmath>

#include "tests/platform/imageio/TestPictures.h"
#include "tests/tools/nowplaying/mpris/MprisSession.h"

namespace mpris_test {
namespace {

constexpr char kMpv[] = "org.mpris.MediaPlayer2.mpv";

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
  ASSERT_FALSE(host.lineWhere([](const json& o) { return o.value("isPlaying", true) == false; }).is_null());
  EXPECT_EQ(bus.property(kMpv, "PlaybackStatus"), "s \"Paused\"");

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
// info wait runs out, one error line, exit status 1. Never a hang.
TEST_F(MprisEndToEnd, LosingTheBusEndsWatchMode) {
  auto player = mpv(bus, {track("one.flac")});
  Host host(bus);
  ASSERT_FALSE(host.lineWithTitle("First Song").is_null());
  bus.stop(SIGKILL);
  std::vector<std::string> lines;
  // The debounce, the choice of player and the 2 s info wait, with room to spare.
  auto status = host.exitStatus(8, lines);
  ASSERT_TRUE(status.has_value()) << "the host still runs after the bus is gone";
  EXPECT_EQ(*status, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(json::parse(lines.back(), nullptr, false), json({{"error", "metadata timeout"}}));
  for (const auto& line : lines) EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded()) << line;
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
