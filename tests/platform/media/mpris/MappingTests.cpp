/*
 * Checks the functions that turn what MPRIS players publish into media state, mostly with tables
 * of inputs and expected results. Small builders make property values by hand, so no bus is
 * needed. Metadata becomes a track and its info dictionary, capabilities become enabled commands
 * and method names, and signals move a player's position and its place in the choice of system
 * player. Bus names, track list windows, artwork URLs and desktop entries are covered as well, the
 * artwork against real files in a temporary directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/media/FrameworkObjects.h"
#include "platform/media/mpris/Directory.h"
#include "platform/media/mpris/Mapping.h"
#include "platform/workspace/xdg/DesktopEntry.h"

namespace oxmere::platform::media::mpris {
namespace {

namespace fs = std::filesystem;

// Like the builders below, sets the kind together with the one field that belongs to it. The
// wrong-type tests rely on the kind alone deciding how a value is read.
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

// Artists are joined with a comma and a space, and the empty one is skipped rather than leaving a
// gap. The length is in microseconds, so 40'500'000 reads as 40.5 seconds.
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

// A value of the wrong kind is dropped, not converted: the number 7 does not become the title "7".
// The artist list holds no string at all, so it gives no artist instead of an empty one.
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
  // An empty track gives no dictionary at all, so callers must handle the missing result.
  EXPECT_FALSE(infoDictionary(t, {}, std::nullopt));
  // These lengths have the right type, but zero and negative values still count as no duration.
  for (int64_t length : {0, -5})
    EXPECT_FALSE(trackFromMetadata(dict({{"mpris:length", num(length)}})).duration);
}

// mpv reuses one track id per playlist slot: the URL tells the tracks apart.
TEST(MprisMetadata, ContentItemIdentifierFollowsTheUrl) {
  // The track id is the same for each URL, so a difference between identifiers can only come from
  // the URL.
  auto id = [](const char* url) {
    return trackFromMetadata(dict({{"mpris:trackid", str("/0")}, {"xesam:url", str(url)}}))
        .contentItemIdentifier();
  };
  EXPECT_NE(id("file:///a.flac"), id("file:///b.flac"));
  EXPECT_EQ(id("file:///a.flac"), id("file:///a.flac"));
  // A title alone identifies nothing: without a track id or URL there is no identifier.
  EXPECT_FALSE(trackFromMetadata(dict({{"xesam:title", str("x")}})).contentItemIdentifier());
}

// The track is 10 seconds long, so 25 elapsed reads as 10 and -3 as 0. NaN needs its own handling,
// because it compares false with both bounds and would pass through an ordinary clamp; it reads as
// 0.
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

// Null stands for a property the player does not have. That, a value of the wrong kind and an
// unknown name all give 0, and matching is case-sensitive, so "playing" is unknown.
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
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    dir = fs::temp_directory_path() / ("mpris-art-" + std::to_string(::getpid()));
    fs::create_directories(dir / "a dir");
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // a test reads them.
    std::ofstream(dir / "cover one.png") << "PNGDATA";
    // Nothing opens the writing end, so an ordinary blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    int fd = ::open((dir / "huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file to one byte over the limit without writing that much data.
    ASSERT_EQ(::ftruncate(fd, kMaximumArtworkBytes + 1), 0);
    ::close(fd);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Leaves the name unescaped, so "cover one.png" puts a raw space in the URL. The table expects
  // that to load just as the %20 form does.
  std::string url(const std::string& name) { return "file://" + (dir / name).string(); }
  fs::path dir;
};

TEST_F(MprisArtwork, OnlyLocalRegularFilesAndDataWithinTheLimit) {
  // Each accepted URL must yield exactly these seven bytes, whether read from the file, decoded
  // from base64 or percent-decoded, where %44 is the letter D. The rejected data URLs have a
  // malformed payload or no comma to start one.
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
    // Guards the dereference: a mismatch in the check above is reported but does not stop the
    // loop.
    if (bytes) {
      EXPECT_EQ(*bytes, png) << c.url;
    }
  }
}

// An id must be a valid D-Bus object path: a leading slash, no empty element, no trailing slash,
// and only letters, digits and underscores between slashes. The NoTrack path is well formed but is
// the MPRIS way of saying there is no track, so it is refused too.
TEST(MprisTrackId, OnlyObjectPathsThatNameATrack) {
  EXPECT_TRUE(usableTrackId("/org/mpris/MediaPlayer2/Track/1"));
  EXPECT_TRUE(usableTrackId("/0"));
  for (const char* id : {"", "0", "/org/mpris/MediaPlayer2/TrackList/NoTrack", "/a//b", "/a-b", "/a/"}) {
    EXPECT_FALSE(usableTrackId(id)) << id;
  }
}

Value flag(bool b) {
  Value v(Value::Kind::Bool);
  v.boolean = b;
  return v;
}

// A player's capabilities as its Player properties say them.
Value capabilities(bool control, bool play, bool pause, bool next, bool previous, bool seek) {
  return dict({{"CanControl", flag(control)},
               {"CanPlay", flag(play)},
               {"CanPause", flag(pause)},
               {"CanGoNext", flag(next)},
               {"CanGoPrevious", flag(previous)},
               {"CanSeek", flag(seek)}});
}

// The same numbers that the playback status test expects for these three names.
constexpr uint32_t kPlaying = 1, kPaused = 2, kStopped = 3;

// Each command follows its own capability, and a player that cannot be
// controlled is offered nothing whatever its other properties say.
TEST(MprisCommands, EachCommandFollowsItsOwnCapability) {
  // Positions here match the columns of `enabled`, so the two must change together. Command 3,
  // stop, is left out and checked on its own below.
  const int32_t commands[] = {0, 1, 2, 4, 5, 24, 131};
  struct Case {
    const char* player;
    Value properties;
    // The state matters for toggle. While playing, toggle needs the ability to pause; while paused
    // or stopped, it needs the ability to play. So a player that can only play is offered toggle
    // when paused but not when playing, and one that can only pause is offered it the other way
    // round.
    uint32_t state;
    // Decides the queue item column, yet cannot override a missing CanControl: the "no control"
    // cases set it and still expect false.
    bool trackList;
    std::vector<bool> enabled;  // play, pause, toggle, next, previous, seek, queue item
  } cases[] = {
      {"everything",
       capabilities(true, true, true, true, true, true),
       kPaused,
       true,
       {true, true, true, true, true, true, true}},
      {"no control",
       capabilities(false, true, true, true, true, true),
       kPaused,
       true,
       {false, false, false, false, false, false, false}},
      {"no control, playing",
       capabilities(false, true, true, true, true, true),
       kPlaying,
       true,
       {false, false, false, false, false, false, false}},
      {"CanControl missing",
       dict({{"CanPlay", flag(true)}, {"CanPause", flag(true)}}),
       kPaused,
       false,
       {false, false, false, false, false, false, false}},
      {"next only",
       capabilities(true, false, false, true, false, false),
       kPaused,
       false,
       {false, false, false, true, false, false, false}},
      {"previous only",
       capabilities(true, false, false, false, true, false),
       kPaused,
       false,
       {false, false, false, false, true, false, false}},
      {"seek only",
       capabilities(true, false, false, false, false, true),
       kPaused,
       false,
       {false, false, false, false, false, true, false}},
      {"cannot pause, paused",
       capabilities(true, true, false, false, false, false),
       kPaused,
       false,
       {true, false, true, false, false, false, false}},
      {"cannot pause, playing",
       capabilities(true, true, false, false, false, false),
       kPlaying,
       false,
       {true, false, false, false, false, false, false}},
      {"cannot play, playing",
       capabilities(true, false, true, false, false, false),
       kPlaying,
       false,
       {false, true, true, false, false, false, false}},
      {"cannot play, stopped",
       capabilities(true, false, true, false, false, false),
       kStopped,
       false,
       {false, true, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < std::size(commands); ++i) {
      EXPECT_EQ(commandEnabled(c.properties, c.state, c.trackList, commands[i]), c.enabled[i])
          << c.player << ", command " << commands[i];
    }
    EXPECT_FALSE(commandEnabled(c.properties, c.state, c.trackList, 3)) << c.player;  // stop: not offered
  }
}

// What is sent for each transport command: never PlayPause to a player that
// cannot pause, nothing at all to one that cannot be controlled.
TEST(MprisCommands, TransportMethodsSentToThePlayer) {
  struct Case {
    const char* player;
    Value properties;
    uint32_t state;
    // Null means nothing is sent. Toggle becomes PlayPause when the player can pause; otherwise it
    // becomes Play if paused or stopped, and nothing if already playing, since Play would not stop
    // it.
    std::vector<const char*> methods;  // play, pause, toggle, next, previous
  } cases[] = {
      {"everything, playing",
       capabilities(true, true, true, true, true, true),
       kPlaying,
       {"Play", "Pause", "PlayPause", "Next", "Previous"}},
      {"everything, paused",
       capabilities(true, true, true, true, true, true),
       kPaused,
       {"Play", "Pause", "PlayPause", "Next", "Previous"}},
      {"no control",
       capabilities(false, true, true, true, true, true),
       kPaused,
       {nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"cannot pause, paused",
       capabilities(true, true, false, true, true, true),
       kPaused,
       {"Play", nullptr, "Play", "Next", "Previous"}},
      {"cannot pause, stopped",
       capabilities(true, true, false, false, false, false),
       kStopped,
       {"Play", nullptr, "Play", nullptr, nullptr}},
      {"cannot pause, playing",
       capabilities(true, true, false, false, false, false),
       kPlaying,
       {"Play", nullptr, nullptr, nullptr, nullptr}},
  };
  const int32_t commands[] = {0, 1, 2, 4, 5};
  for (const auto& c : cases) {
    for (size_t i = 0; i < std::size(commands); ++i) {
      const char* method = transportMethod(c.properties, c.state, commands[i]);
      // Converted to strings because comparing two char pointers would compare addresses. Null is
      // replaced first, as a std::string cannot be built from it.
      EXPECT_EQ(method ? std::string(method) : "none", c.methods[i] ? std::string(c.methods[i]) : "none")
          << c.player << ", command " << commands[i];
      // Ties the two functions together: a command is enabled exactly when there is a method to
      // send for it. A rule changed in one must change in the other. The track list flag is false
      // since none of these five commands uses it.
      EXPECT_EQ(method != nullptr, commandEnabled(c.properties, c.state, false, commands[i]))
          << c.player << ", command " << commands[i];
    }
  }
}

// The MPRIS prefix goes first, then a last component that begins with "instance" and has at least
// one more character. That is why "foo.instances" becomes "foo", while "foo.instance1.bar" stays
// whole because the component is not last. "instance5" has no name before it and is kept. A name
// without the prefix gives an empty identity.
TEST(MprisBusName, InstanceSuffixesAreDropped) {
  struct Case {
    const char* name;
    const char* identity;
  } cases[] = {{"org.mpris.MediaPlayer2.mpv", "mpv"},
               {"org.mpris.MediaPlayer2.vlc.instance7389", "vlc"},
               {"org.mpris.MediaPlayer2.mpv.instance_a-1", "mpv"},
               {"org.mpris.MediaPlayer2.chromium.instanceX", "chromium"},
               {"org.mpris.MediaPlayer2.org.gnome.Music", "org.gnome.Music"},
               {"org.mpris.MediaPlayer2.foo.instance", "foo.instance"},  // nothing after it
               {"org.mpris.MediaPlayer2.instance5", "instance5"},        // the player's own name
               {"org.mpris.MediaPlayer2.foo.instance1.bar", "foo.instance1.bar"},
               {"org.mpris.MediaPlayer2.foo.instances", "foo"},
               {"org.mpris.MediaPlayer2.foo.myinstance2", "foo.myinstance2"},
               {"com.example.Player", ""}};
  for (const auto& c : cases) EXPECT_EQ(busNameIdentity(c.name), c.identity) << c.name;
}

// The up-next window of a long track list: exactly the entries the list holds
// after the current one, never one past its end.
TEST(MprisTrackList, UpNextReadsToTheEndAndNoFurther) {
  std::vector<std::string> list;
  for (int i = 0; i < 40; ++i) list.push_back("/t/" + std::to_string(i));
  struct Case {
    const char* current;
    // `first` is an offset from the current track: 0 is the track itself and 1 the one after it.
    // From /t/10, offset 29 lands on /t/39, the last of the 40 entries, so asking for five returns
    // one; offset 30 returns none.
    size_t first, count;
    size_t expected;
    const char* firstId;
  } cases[] = {
      {"/t/0", 1, 100, 39, "/t/1"},                                    // the whole rest of the list
      {"/t/0", 1, 39, 39, "/t/1"},                                     // exactly the rest
      {"/t/0", 1, 38, 38, "/t/1"},                                     // one short of the end
      {"/t/10", 1, 1000, 29, "/t/11"},                                 // from the middle
      {"/t/10", 0, 2, 2, "/t/10"},                                     // the current track itself first
      {"/t/10", 5, 3, 3, "/t/15"},     {"/t/39", 1, 10, 0, nullptr},   // the last track: nothing up next
      {"/t/38", 1, 10, 1, "/t/39"},    {"/t/10", 30, 5, 0, nullptr},   // past the end
      {"/t/10", 29, 5, 1, "/t/39"},    {"/t/99", 1, 10, 0, nullptr}};  // current track not in the list
  for (const auto& c : cases) {
    auto up = upNextTracks(list, c.current, c.first, c.count);
    EXPECT_EQ(up.size(), c.expected) << c.current << " from " << c.first << " count " << c.count;
    // A wrong size is reported without stopping the loop, so the emptiness check keeps front()
    // from being called on an empty result.
    if (c.firstId && !up.empty()) {
      EXPECT_EQ(up.front(), c.firstId);
      // Consecutive entries of the list, in order.
      auto at = std::find(list.begin(), list.end(), up.front()) - list.begin();
      for (size_t i = 0; i < up.size(); ++i) EXPECT_EQ(up[i], list[at + i]);
    }
  }
}

Value status(const char* text) { return dict({{"PlaybackStatus", str(text)}}); }

// Times are offsets from one fixed base, so the expected positions depend only on the differences
// between them.
foundation::Date at(double seconds) { return foundation::Date{1000 + seconds}; }

// The position a player's state reads as, from what it signals.
TEST(MprisPlayerState, PositionFollowsSeekedAndPlaybackStatus) {
  uint64_t sequence = 0;
  std::set<std::string> notes;
  Player p;
  applyPlayerProperties(p, status("Playing"), at(0), sequence, notes);

  // Seeked carries microseconds.
  applySeeked(p, 12'500'000, at(1));
  EXPECT_DOUBLE_EQ(p.elapsedAt(at(1)), 12.5);
  EXPECT_DOUBLE_EQ(p.elapsedAt(at(3)), 14.5);  // carried forward while playing

  // Pausing has to fold in the two seconds played since the seek. Otherwise the position would
  // fall back to 12.5 instead of holding at 14.5.
  applyPlayerProperties(p, status("Paused"), at(3), sequence, notes);
  EXPECT_DOUBLE_EQ(p.elapsedAt(at(10)), 14.5);
  EXPECT_EQ(p.playbackAt(at(10)).rate, 0.0);
  // Resuming restarts the count at second 10, so second 11 reads 14.5 + 1. Counting the seven
  // paused seconds as well would give 22.5.
  applyPlayerProperties(p, status("Playing"), at(10), sequence, notes);
  EXPECT_DOUBLE_EQ(p.elapsedAt(at(11)), 15.5);  // paused to playing: from where it paused

  // Stopped, then playing again: the track starts over.
  applyPlayerProperties(p, status("Stopped"), at(12), sequence, notes);
  // Unlike a pause, a stop forgets the position, so the count begins at 0 from second 20.
  applyPlayerProperties(p, status("Playing"), at(20), sequence, notes);
  EXPECT_DOUBLE_EQ(p.elapsedAt(at(20)), 0.0);
  EXPECT_DOUBLE_EQ(p.elapsedAt(at(22)), 2.0);

  applySeeked(p, -5, at(23));  // never before the track's start
  EXPECT_DOUBLE_EQ(p.elapsedAt(at(23)), 0.0);
}

// The system's player is the one that went to Playing most recently, whatever
// order the players are kept in and whichever was heard from last.
TEST(MprisPlayerState, SystemPlayerIsTheMostRecentToPlay) {
  std::map<std::string, Player> players;
  // One counter shared by all the players, so that their starts can be put in order against each
  // other.
  uint64_t sequence = 0;
  std::set<std::string> notes;
  for (const char* name :
       {"org.mpris.MediaPlayer2.a", "org.mpris.MediaPlayer2.b", "org.mpris.MediaPlayer2.c"}) {
    Player& p = players[name];
    p.name = name;
    p.loaded = true;
    p.track.title = std::string("Song of ") + name;
  }
  // Map elements stay where they are, so these references remain valid and the chosen player can
  // be compared by address.
  auto& a = players["org.mpris.MediaPlayer2.a"];
  auto& b = players["org.mpris.MediaPlayer2.b"];
  auto& c = players["org.mpris.MediaPlayer2.c"];
  EXPECT_EQ(chooseSystemClient(players), &a);  // none heard from: the first with a track
  c.active = 5;
  EXPECT_EQ(chooseSystemClient(players), &c);  // nothing played yet: heard from last

  applyPlayerProperties(b, status("Playing"), at(0), sequence, notes);
  applyPlayerProperties(a, status("Playing"), at(1), sequence, notes);
  EXPECT_EQ(chooseSystemClient(players), &a);
  c.active = 99;  // signs of life do not count once something has played
  // Pausing does not give up the place: `a` remains the choice until another player starts.
  applyPlayerProperties(a, status("Paused"), at(2), sequence, notes);
  EXPECT_EQ(chooseSystemClient(players), &a);  // still the last to start playing
  // The pause in between makes the next Playing a fresh start, which moves `b` ahead of `a`.
  applyPlayerProperties(b, status("Paused"), at(3), sequence, notes);
  applyPlayerProperties(b, status("Playing"), at(4), sequence, notes);
  EXPECT_EQ(chooseSystemClient(players), &b);
  applyPlayerProperties(b, status("Playing"), at(5), sequence, notes);  // repeated: no change of order
  applyPlayerProperties(a, status("Playing"), at(6), sequence, notes);
  EXPECT_EQ(chooseSystemClient(players), &a);
  a.loaded = false;  // gone (or not yet loaded): the one before it
  EXPECT_EQ(chooseSystemClient(players), &b);
}

// The common players' own entries, and programs that play sound without being players.
TEST(XdgDesktopEntry, MusicPlayersByCategory) {
  // Music alone is enough, and so is audio together with Player. A browser is refused even when it
  // lists both Audio and Player, and AudioVideo without Player, as in the editor, does not
  // qualify.
  struct Case {
    const char* program;
    const char* categories;
    bool music;
  } cases[] = {{"mpv", "AudioVideo;Audio;Video;Player;TV;", true},
               {"VLC", "AudioVideo;Player;Recorder;", true},
               {"Rhythmbox", "GNOME;GTK;AudioVideo;Audio;Player;", true},
               {"Totem", "GTK;GNOME;AudioVideo;Player;Video;", true},
               {"Spotify", "Audio;Music;Player;AudioVideo;", true},
               {"a music library", "Music;", true},
               {"Firefox", "GNOME;GTK;Network;WebBrowser;", false},
               {"a browser filed under audio", "Network;WebBrowser;Audio;Player;", false},
               {"a video editor", "AudioVideo;Video;AudioVideoEditing;", false},
               {"a chat program", "Network;InstantMessaging;Chat;", false},
               {"a game", "Game;ArcadeGame;", false},
               {"no categories", "", false}};
  for (const auto& c : cases) {
    // The second group carries its own Categories=Music, so a parser that ignored group boundaries
    // could take it for the entry's category and get the false cases wrong.
    auto entry = workspace::xdg::parseDesktopEntry(std::string("[Desktop Entry]\nName=Player\nCategories=") +
                                                       c.categories + "\n[Other]\nCategories=Music\n",
                                                   "player", "/p");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "Player");
    EXPECT_EQ(entry->isMusicPlayer(), c.music) << c.program << ": " << c.categories;
  }
  // Keys with no [Desktop Entry] group above them do not make an entry.
  EXPECT_FALSE(workspace::xdg::parseDesktopEntry("Name=x\n", "x", "/p"));
}

// A player supplies this id and it is used to look up a file, so path separators, a leading dot,
// spaces and line breaks are refused. Dots, underscores and hyphens inside a name are allowed, as
// real ids use them.
TEST(XdgDesktopEntry, IdsFromPlayersNeverLeaveTheApplicationsDirectory) {
  for (const char* id : {"mpv", "org.videolan.VLC", "my_player-2"})
    EXPECT_TRUE(workspace::xdg::validDesktopId(id)) << id;
  for (const char* id : {"", "../../etc/passwd", "a/b", ".hidden", "a b", "x\n"}) {
    EXPECT_FALSE(workspace::xdg::validDesktopId(id)) << id;
  }
  EXPECT_FALSE(workspace::xdg::findDesktopEntry("../../etc/passwd"));
}

}  // namespace
}  // namespace oxmere::platform::media::mpris
