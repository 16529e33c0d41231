// One-shot commands and the status-bar form against real players on a private
// session bus.
#include <cmath>

#include "tests/support/RunProgram.h"
#include "tests/support/Wait.h"
#include "tests/tools/nowplaying/mpris/MprisSession.h"

namespace mpris_test {
namespace {

// Tests pass this name to `bus.property` to read mpv's state from mpv itself, so the host's effect
// is judged without relying on the host's own output.
constexpr char kMpv[] = "org.mpris.MediaPlayer2.mpv";

// `words` is taken by value because the host's path is put in front of it: {"seek", "12"} runs as
// the host followed by those two arguments.
testsupport::Outcome nowplaying(const PrivateBus& bus, std::vector<std::string> words) {
  words.insert(words.begin(), NOWPLAYING_HOST);
  // Kept in a named local because `runProgram` takes its address.
  const auto environment = bus.environment();
  return testsupport::runProgram(words, false, &environment);
}

// Polls about every 20 ms for up to 5 s. A player may publish its new state some time after the
// command has exited, so reading the state once could miss it.
bool becomes(const std::function<bool()>& condition) {
  return testsupport::waitUntil(condition, std::chrono::milliseconds(5000), std::chrono::milliseconds(20));
}

// GoogleTest builds a new fixture for each test, so each starts on an empty bus. The player
// returned by `playingMpv` is a local of the test body and is therefore stopped before the bus it
// is connected to.
class OneShotOnMpv : public ::testing::Test {
 protected:
  // The `PrivateBus` constructor reports no error itself; an empty address is the sign of failure.
  // A fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
  // mpv with its first track loaded and playing.
  std::unique_ptr<Child> playingMpv(std::vector<std::string> files) {
    auto player = mpv(bus, std::move(files));
    // Status and title are both awaited, since either may appear before the other. The title is
    // fixed, so `files` must begin with one.flac. EXPECT is used because ASSERT needs a function
    // returning void.
    EXPECT_TRUE(becomes([&] {
      return bus.property(kMpv, "PlaybackStatus") == "s \"Playing\"" &&
             bus.property(kMpv, "Metadata").find("First Song") != std::string::npos;
    })) << "mpv did not start playing";
    return player;
  }
  // Searches busctl's text for the title. If busctl fails the text is empty and the answer is
  // false, so polling simply goes on.
  bool showsTitle(const char* title) const {
    return bus.property(kMpv, "Metadata").find(title) != std::string::npos;
  }
  PrivateBus bus;
};

TEST_F(OneShotOnMpv, EachCommandTakesEffect) {
  auto player = playingMpv({track("one.flac"), track("two.flac")});
  auto status = [&] { return bus.property(kMpv, "PlaybackStatus"); };
  // The order matters, because each step starts where the one before left the player. `toggle`
  // gives Paused because `play` came before it, and `next` needs the second file. "+5" counts from
  // the 12 s just reached, hence 17; both positions fit in the 40 s of two.flac.
  struct Step {
    std::vector<std::string> words;
    std::function<bool()> effect;
  } steps[] = {
      {{"pause"}, [&] { return status() == "s \"Paused\""; }},
      {{"pause"}, [&] { return status() == "s \"Paused\""; }},  // nothing to do: still a success
      {{"play"}, [&] { return status() == "s \"Playing\""; }},
      {{"toggle"}, [&] { return status() == "s \"Paused\""; }},
      {{"next"}, [&] { return showsTitle("Second Song"); }},
      {{"seek", "12"}, [&] { return std::abs(bus.positionSeconds(kMpv) - 12) < 0.3; }},
      {{"seek", "+5"}, [&] { return std::abs(bus.positionSeconds(kMpv) - 17) < 0.5; }},
      {{"previous"}, [&] { return showsTitle("First Song"); }},
  };
  for (const auto& step : steps) {
    const auto run = nowplaying(bus, step.words);
    EXPECT_EQ(run.status, 0) << step.words[0] << ": " << run.err;
    // A command that succeeds prints nothing on standard output.
    EXPECT_EQ(run.out, "") << step.words[0];
    EXPECT_TRUE(becomes(step.effect)) << step.words[0] << " had no effect";
  }
}

// The checks of watch mode's command lines hold: a position past the track's end
// never reaches mpv.
TEST_F(OneShotOnMpv, ACommandTheChecksRefuseIsNotSent) {
  auto player = playingMpv({track("one.flac"), track("two.flac")});
  // Paused first so that the position stands still. In a playing track it would drift away from 10
  // before the last comparison.
  ASSERT_EQ(nowplaying(bus, {"pause"}).status, 0);
  ASSERT_EQ(nowplaying(bus, {"seek", "10"}).status, 0);
  // Waits until the first seek has landed, so that a late change cannot be mistaken for an effect
  // of the refused one.
  ASSERT_TRUE(becomes([&] { return std::abs(bus.positionSeconds(kMpv) - 10) < 0.3; }));

  // one.flac lasts 30 s, so 100 is past its end. A second file is queued, so if mpv did act on the
  // seek by moving on, the title check below would show it.
  const auto run = nowplaying(bus, {"seek", "100"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("not sent"), std::string::npos) << run.err;
  EXPECT_NEAR(bus.positionSeconds(kMpv), 10, 0.3);
  EXPECT_TRUE(showsTitle("First Song"));
}

// No player is started here. The messages are compared whole, with their newline, and naming a
// player changes the wording: the name then appears in quotes.
TEST_F(OneShotOnMpv, RefusedCleanlyWhenNothingPlays) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {{{"toggle"}, "nowplaying: nothing playing\n"},
               {{"next"}, "nowplaying: nothing playing\n"},
               {{"seek", "+5"}, "nowplaying: nothing playing\n"},
               {{"--player", "mpv", "next"}, "nowplaying: no player named \"mpv\" has a track\n"}};
  for (const auto& c : cases) {
    const auto run = nowplaying(bus, c.words);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.message);
  }
}

TEST_F(OneShotOnMpv, ThePlayerOptionNamesThePlayer) {
  auto player = playingMpv({track("one.flac"), track("two.flac")});
  // mpv is playing, yet naming another player must fail rather than fall back to mpv, so the title
  // has to stay the same.
  const auto elsewhere = nowplaying(bus, {"--player", "vlc", "next"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err, "nowplaying: no player named \"vlc\" has a track\n");
  EXPECT_TRUE(showsTitle("First Song"));

  // Capitals on purpose: the name matches whatever its case.
  const auto aimed = nowplaying(bus, {"--player", "MPV", "next"});
  EXPECT_EQ(aimed.status, 0) << aimed.err;
  EXPECT_TRUE(becomes([&] { return showsTitle("Second Song"); }));
}

// The player quits while the command waits for its answer: the command is reported
// not sent, with status 1, whichever command it was.
TEST(OneShotScripted, APlayerThatQuitsMidCommandIsReportedNotSent) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"toggle"}, {"next"}, {"seek", "5"}}) {
    // The bus and player are made anew for each command, because the player quits on the first one
    // it gets.
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    // Playing, with two tracks, so that `toggle`, `next` and `seek` all have something to act on.
    Scripted player(bus, "scripted", {"tracks 2", "set PlaybackStatus s Playing", "vanish-on-command"});
    ASSERT_TRUE(player.ready());
    const auto run = nowplaying(bus, words);
    EXPECT_EQ(run.status, 1) << words[0] << ": " << run.err;
    EXPECT_EQ(run.out, "") << words[0];
    EXPECT_NE(run.err.find("not sent"), std::string::npos) << words[0] << ": " << run.err;
    // Status 1 alone could also mean that the host refused the command before sending it. An empty
    // answer from busctl shows that the player is gone, so the command did get there.
    EXPECT_EQ(bus.property("org.mpris.MediaPlayer2.scripted", "PlaybackStatus"), "")
        << words[0] << ": the command reached the player, which quit";
  }
}

// Two players of different names: the named one is chosen first. A player that is
// not a music application takes commands only while it is the system's current
// player (on MPRIS the one playing, of those the one that started last), as
// commands from the application do: a paused player is not resumed while another
// plays.
TEST(OneShotTwoPlayers, ThePlayerOptionChoosesAmongThem) {
  // VLC runs as user 65534 below, not as the test's own user, so the bus has to admit other users.
  PrivateBus bus(true);
  ASSERT_FALSE(bus.address().empty());
  const fs::path home = tracks() / "vlc-home";
  fs::create_directories(home);
  // Giving a directory to another user needs root's rights, and so does `setpriv` below. VLC can
  // then write its settings here; the directory lies under `tracks()` and is removed with it.
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  Child vlc({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "cvlc", "-I", "dummy",
             "--control", "dbus", "--aout", "adummy", "--no-video", track("three.flac")},
            bus.environment({"HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(),
                             "XDG_CACHE_HOME=" + home.string(), "XDG_DATA_HOME=" + home.string(),
                             "XDG_RUNTIME_DIR=" + home.string()}));
  const std::string kVlc = "org.mpris.MediaPlayer2.vlc";
  auto status = [&](const std::string& name) { return bus.property(name, "PlaybackStatus"); };
  // Starts paused, which leaves VLC as the one player that is playing.
  auto paused = mpv(bus, {track("one.flac")}, true);
  ASSERT_TRUE(becomes([&] {
    return status(kVlc) == "s \"Playing\"" && status(kMpv) == "s \"Paused\"" &&
           bus.property(kMpv, "Metadata").find("First Song") != std::string::npos;
  }));

  // Both players are checked after each step, so a command that reaches the wrong one is noticed.
  // The first row expects the starting states, which hold at once; there the exit status carries
  // the test.
  struct Step {
    const char* player;
    const char* command;
    int exitStatus;
    const char* vlcStatus;
    const char* mpvStatus;
  } steps[] = {
      {"mpv", "play", 1, "Playing", "Paused"},  // chosen, but not the current player: refused
      {"vlc", "pause", 0, "Paused", "Paused"},  // the one playing: current
  };
  for (const auto& step : steps) {
    const auto environment = bus.environment();
    const auto run = testsupport::runProgram({NOWPLAYING_HOST, "--player", step.player, step.command}, false,
                                             &environment);
    EXPECT_EQ(run.status, step.exitStatus) << step.player << " " << step.command << ": " << run.err;
    EXPECT_TRUE(becomes([&] {
      // Rebuilds busctl's form of a string, so Playing is compared as s "Playing".
      return status(kVlc) == std::string("s \"") + step.vlcStatus + "\"" &&
             status(kMpv) == std::string("s \"") + step.mpvStatus + "\"";
    })) << step.player
        << " " << step.command;
  }
}

// Titles as players send them: markup characters and text beyond ASCII.
TEST(StatusBarOnMpv, EscapesMarkupAndKeepsUnicode) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  const std::string file = (tracks() / "markup.flac").string();
  const std::string title = "Tom & Jerry <3 \"Live\"";
  const std::string artist = "Sigur Rós · 東京事変";
  // The tags stand between single quotes in the shell command, so neither may contain a single
  // quote.
  const std::string command = "sox -n -r 8000 -c 1 --comment 'TITLE=" + title +
                              "' --add-comment 'ARTIST=" + artist + "' '" + file +
                              "' synth 20 sine 440 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto player = mpv(bus, {file});
  // "Jerry" is a plain part of the title, so the search does not depend on how busctl prints
  // quotes or other special characters.
  ASSERT_TRUE(becomes([&] { return bus.property(kMpv, "Metadata").find("Jerry") != std::string::npos; }));

  // The one-shot form and the first line of the stream must give the same object.
  for (const char* mode : {"get", "watch-all"}) {
    Child host({NOWPLAYING_HOST, "--format", "json", "--text", "{title} / {artist}", mode}, bus.environment(),
               true);
    auto text = host.line(10);
    ASSERT_TRUE(text) << mode;
    const json object = json::parse(*text, nullptr, false);
    ASSERT_TRUE(object.is_object()) << *text;
    // Compared after JSON parsing, so JSON's own escapes are already undone and what remains is
    // the markup escaping: & has become &amp; once, and < has become &lt;.
    EXPECT_EQ(object["text"], "Tom &amp; Jerry &lt;3 &quot;Live&quot; / Sigur Rós · 東京事変") << mode;
    EXPECT_EQ(object["class"], "playing") << mode;
    EXPECT_EQ(object["alt"], "mpv") << mode;
  }
}

}  // namespace
}  // namespace mpris_test
