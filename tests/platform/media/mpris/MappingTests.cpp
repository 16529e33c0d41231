#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/media/FrameworkObjects.h"
#include "platform/media/mpris/Mapping.h"
#include "platform/workspace/xdg/DesktopEntry.h"

namespace platform::media::mpris {
namespace {

namespace fs = std::filesystem;

Value str(std::string s) {
  Value v(Value::Kind::String);
  v.text = std::move(s);
  return v;
}
Value num(int64_t n) {
  Value v(Value::Kind::Int);
  v.integer = n;
  return v;
}
Value list(std::vector<Value> items) {
  Value v(Value::Kind::Array);
  v.items = std::move(items);
  return v;
}
Value dict(std::map<std::string, Value> entries) {
  Value v(Value::Kind::Dict);
  v.entries = std::move(entries);
  return v;
}

TEST(MprisMetadata, ReadsWhatMpvPublishes) {
  Track t = trackFromMetadata(dict({{"mpris:trackid", str("/1")},
                                    {"xesam:title", str("Song")},
                                    {"xesam:artist", list({str("Alice"), str(""), str("Bob")})},
                                    {"xesam:album", str("Album")},
                                    {"mpris:length", num(40'500'000)},
                                    {"xesam:url", str("file:///music/a.flac")}}));
  EXPECT_EQ(t.title, "Song");
  EXPECT_EQ(t.artist, "Alice, Bob");
  EXPECT_EQ(t.album, "Album");
  ASSERT_TRUE(t.duration);
  EXPECT_DOUBLE_EQ(*t.duration, 40.5);
  EXPECT_EQ(t.trackId, "/1");
}

TEST(MprisMetadata, WrongTypesAndEmptyValuesReadAsAbsent) {
  Track t = trackFromMetadata(dict({{"xesam:title", num(7)},
                                    {"xesam:artist", list({num(1), list({})})},
                                    {"xesam:album", str("")},
                                    {"mpris:length", str("forty")},
                                    {"mpris:trackid", list({})}}));
  EXPECT_FALSE(t.title);
  EXPECT_FALSE(t.artist);
  EXPECT_FALSE(t.album);
  EXPECT_FALSE(t.duration);
  EXPECT_FALSE(t.trackId);
  EXPECT_TRUE(t.empty());
  EXPECT_FALSE(infoDictionary(t, {}, std::nullopt));
  for (int64_t length : {0, -5})
    EXPECT_FALSE(trackFromMetadata(dict({{"mpris:length", num(length)}})).duration);
}

// mpv reuses one track id per playlist slot: the URL tells the tracks apart.
TEST(MprisMetadata, ContentItemIdentifierFollowsTheUrl) {
  auto id = [](const char* url) {
    return trackFromMetadata(dict({{"mpris:trackid", str("/0")}, {"xesam:url", str(url)}}))
        .contentItemIdentifier();
  };
  EXPECT_NE(id("file:///a.flac"), id("file:///b.flac"));
  EXPECT_EQ(id("file:///a.flac"), id("file:///a.flac"));
  EXPECT_FALSE(trackFromMetadata(dict({{"xesam:title", str("x")}})).contentItemIdentifier());
}

TEST(MprisMetadata, InfoKeepsElapsedWithinTheTrack) {
  Track t = trackFromMetadata(dict({{"xesam:title", str("Song")}, {"mpris:length", num(10'000'000)}}));
  struct Case {
    double elapsed, expected;
  } cases[] = {{-3, 0}, {4, 4}, {25, 10}, {std::nan(""), 0}};
  for (const auto& c : cases) {
    auto info = infoDictionary(t, {c.elapsed, foundation::Date{}, 0}, std::nullopt);
    ASSERT_TRUE(info);
    EXPECT_EQ(objc::numericValue(info->objectForKey(names::kInfoElapsedTime)), c.expected) << c.elapsed;
  }
}

TEST(MprisMetadata, PlaybackStatusNames) {
  EXPECT_EQ(playbackStateFrom(nullptr), 0u);
  Value wrong = num(1);
  EXPECT_EQ(playbackStateFrom(&wrong), 0u);
  for (auto [name, state] : {std::pair{"Playing", 1u}, {"Paused", 2u}, {"Stopped", 3u}, {"playing", 0u}}) {
    Value v = str(name);
    EXPECT_EQ(playbackStateFrom(&v), state) << name;
  }
}

class MprisArtwork : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("mpris-art-" + std::to_string(::getpid()));
    fs::create_directories(dir / "a dir");
    std::ofstream(dir / "cover one.png") << "PNGDATA";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    int fd = ::open((dir / "huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kMaximumArtworkBytes + 1), 0);
    ::close(fd);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string url(const std::string& name) { return "file://" + (dir / name).string(); }
  fs::path dir;
};

TEST_F(MprisArtwork, OnlyLocalRegularFilesAndDataWithinTheLimit) {
  const std::vector<uint8_t> png = {'P', 'N', 'G', 'D', 'A', 'T', 'A'};
  struct Case {
    std::string url;
    bool found;
  } cases[] = {
      {"file://" + (dir / "cover%20one.png").string(), true},
      {"file://localhost" + (dir / "cover%20one.png").string(), true},
      {url("cover one.png"), true},
      {url("a dir"), false},
      {url("fifo"), false},  // must not block either
      {url("huge"), false},
      {url("missing.png"), false},
      {"http://example.invalid/cover.png", false},
      {"https://example.invalid/cover.png", false},
      {"data:image/png;base64,UE5HREFUQQ==", true},
      {"data:,PNG%44ATA", true},
      {"data:image/png;base64,!!!", false},
      {"data:image/png;base64", false},
      {"file://%zz", false},
  };
  for (const auto& c : cases) {
    auto bytes = loadArtwork(c.url);
    EXPECT_EQ(bytes.has_value(), c.found) << c.url;
    if (bytes) {
      EXPECT_EQ(*bytes, png) << c.url;
    }
  }
}

TEST(MprisTrackId, OnlyObjectPathsThatNameATrack) {
  EXPECT_TRUE(usableTrackId("/org/mpris/MediaPlayer2/Track/1"));
  EXPECT_TRUE(usableTrackId("/0"));
  for (const char* id : {"", "0", "/org/mpris/MediaPlayer2/TrackList/NoTrack", "/a//b", "/a-b", "/a/"}) {
    EXPECT_FALSE(usableTrackId(id)) << id;
  }
}

TEST(XdgDesktopEntry, MusicPlayersByCategory) {
  struct Case {
    const char* categories;
    bool music;
  } cases[] = {{"AudioVideo;Audio;Video;Player;TV;", false},
               {"AudioVideo;Audio;Player;", true},
               {"Music;", true},
               {"Video;", false},
               {"", false}};
  for (const auto& c : cases) {
    auto entry = workspace::xdg::parseDesktopEntry(std::string("[Desktop Entry]\nName=Player\nCategories=") +
                                                       c.categories + "\n[Other]\nCategories=Music\n",
                                                   "player", "/p");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "Player");
    EXPECT_EQ(entry->isMusicPlayer(), c.music) << c.categories;
  }
  EXPECT_FALSE(workspace::xdg::parseDesktopEntry("Name=x\n", "x", "/p"));
}

TEST(XdgDesktopEntry, IdsFromPlayersNeverLeaveTheApplicationsDirectory) {
  for (const char* id : {"mpv", "org.videolan.VLC", "my_player-2"})
    EXPECT_TRUE(workspace::xdg::validDesktopId(id)) << id;
  for (const char* id : {"", "../../etc/passwd", "a/b", ".hidden", "a b", "x\n"}) {
    EXPECT_FALSE(workspace::xdg::validDesktopId(id)) << id;
  }
  EXPECT_FALSE(workspace::xdg::findDesktopEntry("../../etc/passwd"));
}

}  // namespace
}  // namespace platform::media::mpris
