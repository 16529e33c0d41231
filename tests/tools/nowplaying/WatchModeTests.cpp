// End-to-end runs of the host process against the simulated media world: the world is
// set up by a scenario file and steered through its control socket while the host
// reads, watches and publishes.
#include <gtest/gtest.h>

#include <regex>

#include "tests/tools/nowplaying/HostWorld.h"

namespace {

using namespace nowplaying_test;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The rate stays 1.0 and the command list the same whatever the state, so a "paused" player
// differs from a playing one in its state alone.
json music(int pid, const std::string& bundle, const std::string& name, const json& track,
           const std::string& state = "playing") {
  return {{"pid", pid},
          {"bundleIdentifier", bundle},
          {"name", name},
          {"player", {{"state", state}, {"track", track}, {"rate", 1.0}, {"commands", {0, 1, 2, 4, 5, 24}}}}};
}

// Both players are playing and 501 is the system client. The order matters: tests reach 501's
// track as applications[0] and expect 502 as sources[1]. Neither track has artwork; tests that
// need some add it to their copy.
json twoPlayers() {
  return {{"applications",
           {music(501, "com.apple.Music", "Music", {{"id", "A"}, {"title", "First Song"}, {"artist", "X"}}),
            music(502, "com.spotify.client", "Spotify", {{"id", "S1"}, {"title", "Other Song"}})}},
          {"systemClient", 501}};
}

// A missing title gives an empty string, so a comparison fails instead of throwing. value() itself
// throws on json that is not an object, so a line has to be known to be an object before it comes
// here.
std::string title(const json& object) {
  return object.value("kMRMediaRemoteNowPlayingInfoTitle", std::string());
}

// The same name serves for counting calls and for delaying them, so the burst test counts exactly
// the calls it holds up.
constexpr const char* kInfoForPlayer = "MRMediaRemoteGetNowPlayingInfoForPlayer";

json postInfoChange() {
  return {{"command", "post"}, {"name", "kMRMediaRemoteNowPlayingInfoDidChangeNotification"}};
}

// How often the world was asked for a player's info.
int infoCalls(const World& world) {
  // The counts are keyed by function name; a name missing from them counts as 0.
  return world.request({{"command", "calls"}})["calls"].value(kInfoForPlayer, 0);
}

TEST(NowPlayingGetTest, PrintsTheSystemsCurrentTrack) {
  World world(twoPlayers());
  Host host(world, "get");
  json object = host.line();
  ASSERT_TRUE(object.is_object());
  EXPECT_EQ(title(object), "First Song");
  EXPECT_EQ(object["kMRMediaRemoteNowPlayingInfoArtist"], "X");
  EXPECT_EQ(object["pid"], 501);
  EXPECT_EQ(object["displayID"], "com.apple.Music");
  EXPECT_EQ(object["isPlaying"], true);
  // Watch mode adds sources and playbackRevision to its lines; the single line of get has to stay
  // without them.
  for (const char* key : {"sources", "playbackRevision", "artworkUnchanged", "itemIdentifier"}) {
    EXPECT_FALSE(object.contains(key)) << key;
  }
  EXPECT_EQ(host.wait(), 0);
}

// The revision stands for the track and not for the read: it has to survive a new read caused by
// the other player and change as soon as 501 plays something else.
TEST(NowPlayingWatchTest, PublishesAtOnceAndAfterEachChange) {
  World world(twoPlayers());
  Host host(world, "watch");
  json first = host.line();
  ASSERT_TRUE(first.is_object()) << "published at once";
  EXPECT_EQ(title(first), "First Song");
  EXPECT_EQ(first["pid"], 501);
  EXPECT_EQ(first["sourceIsAutomatic"], true);
  EXPECT_EQ(first["sources"].size(), 2u);
  EXPECT_EQ(first["canSkipNext"], true);
  // Asserted, not just expected, because get<std::string>() below throws on any other type.
  ASSERT_TRUE(first["playbackRevision"].is_string());
  EXPECT_TRUE(std::regex_match(first["playbackRevision"].get<std::string>(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));

  // The other player pauses: a new read of the same track keeps the revision, and the
  // listed source shows the pause.
  ASSERT_EQ(world.request({{"command", "pause"}, {"pid", 502}})["ok"], true);
  json same = host.line();
  ASSERT_TRUE(same.is_object());
  EXPECT_EQ(same["pid"], 501);
  EXPECT_EQ(same["playbackRevision"], first["playbackRevision"]);
  EXPECT_EQ(same["sources"][1]["isPlaying"], false);

  // A new track: a new revision.
  ASSERT_EQ(world.request(
                {{"command", "track"}, {"pid", 501}, {"track", {{"id", "B"}, {"title", "Second"}}}})["ok"],
            true);
  json second = host.lineWhere([](const json& o) { return title(o) == "Second"; });
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second["playbackRevision"], first["playbackRevision"]);

  // Closing the input is the regular way to end watch mode, hence status 0.
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
}

// Reads are counted in two ways: by the lines the host prints and by the info calls the world
// receives. The lines alone would miss a read that printed nothing.
TEST(NowPlayingWatchTest, BurstOfNotificationsGivesOneRead) {
  World world(twoPlayers());
  Host host(world, "watch");
  ASSERT_TRUE(host.line().is_object());
  ASSERT_TRUE(host.line(0.4).is_null()) << "nothing more without a change";
  // Taken only after 0.4 seconds of silence, so calls belonging to the first read are not counted
  // later.
  const int atStart = infoCalls(world);

  // A read follows its notification after the debounce, never sooner.
  const auto start = Clock::now();
  ASSERT_EQ(world.requests({postInfoChange()}).size(), 1u);
  ASSERT_TRUE(host.line(2).is_object());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(110)) << "debounced";
  // What one read costs is measured, not assumed, so the totals below hold however many players
  // are asked. With atStart 4 and perRead 3, the held read is under way at 4 + 2 * 3 = 10 calls
  // and the test has to end at 4 + 3 * 3 = 13.
  const int perRead = infoCalls(world) - atStart;
  ASSERT_GT(perRead, 0);

  // The next read is held at its artwork-asking info call, so a burst posted meanwhile
  // lands while it runs however slowly the burst is posted: it must come out as one
  // read after the held one.
  const json hold = {{"command", "function"}, {"name", kInfoForPlayer}, {"artworkDelay", 1.2}};
  ASSERT_EQ(world.request(hold)["ok"], true);
  ASSERT_EQ(world.requests({postInfoChange()}).size(), 1u);
  ASSERT_TRUE(world.waitForCalls(kInfoForPlayer, atStart + 2 * perRead)) << "held read under way";
  ASSERT_EQ(world.requests(std::vector<json>(8, postInfoChange())).size(), 8u);
  // The same command without artworkDelay, sent before the held line is awaited, so that the delay
  // is not meant for the read that answers the burst.
  ASSERT_EQ(world.request({{"command", "function"}, {"name", kInfoForPlayer}})["ok"], true);
  ASSERT_TRUE(host.line(3).is_object()) << "the held read";
  ASSERT_TRUE(host.line(3).is_object()) << "one read for the burst";
  EXPECT_TRUE(host.line(0.5).is_null()) << "exactly one read for the burst";
  // Three reads since atStart: the debounced one, the held one and the one for all eight posts. A
  // further read would show here even if it printed no line.
  EXPECT_EQ(infoCalls(world), atStart + 3 * perRead);
}

// A picture equal to the one of the previous read is replaced by a mark. The comparison reaches
// back one read only, so a read that had nothing to encode makes the next one send the picture
// again.
TEST(NowPlayingWatchTest, ArtworkIsSentOnceThenMarkedUnchanged) {
#ifdef NOWPLAYING_SANITIZED
  GTEST_SKIP() << "depends on timing that sanitized builds do not keep";
#endif
  json scenario = twoPlayers();
  // The largest size that is still encoded. Base64 turns 3 bytes into 4 characters, so 12582912 /
  // 3 * 4 = 16777216 characters are expected below, without padding.
  scenario["applications"][0]["player"]["track"]["artwork"] = {{"size", 12582912}, {"byte", 7}};
  World world(scenario);
  Host host(world, "watch");
  json first = host.line(8);
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(first.contains("artworkBase64")) << "12582912 bytes are encoded";
  EXPECT_EQ(first["artworkBase64"].get<std::string>().size(), 16777216u);

  ASSERT_EQ(world.request(
                {{"command", "post"}, {"name", "kMRMediaRemoteNowPlayingInfoDidChangeNotification"}})["ok"],
            true);
  json again = host.line(8);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["artworkUnchanged"], true);
  EXPECT_FALSE(again.contains("artworkBase64"));

  // One byte more is never encoded; a read without artwork then a read with it sends
  // it in full again.
  ASSERT_EQ(
      world.request(
          {{"command", "track"},
           {"pid", 501},
           {"track",
            {{"id", "A"}, {"title", "First Song"}, {"artwork", {{"size", 12582913}, {"byte", 7}}}}}})["ok"],
      true);
  json big = host.lineWhere([](const json&) { return true; }, 8);
  ASSERT_TRUE(big.is_object());
  EXPECT_FALSE(big.contains("artworkBase64"));
  EXPECT_FALSE(big.contains("artworkUnchanged"));
  ASSERT_EQ(
      world.request(
          {{"command", "track"},
           {"pid", 501},
           {"track",
            {{"id", "A"}, {"title", "First Song"}, {"artwork", {{"size", 12582912}, {"byte", 7}}}}}})["ok"],
      true);
  // Either key ends the wait. Waiting for artworkBase64 alone would pass over a line wrongly
  // marked unchanged; this way such a line is caught and fails the comparison below.
  json full = host.lineWhere(
      [](const json& o) { return o.contains("artworkBase64") || o.contains("artworkUnchanged"); }, 8);
  ASSERT_TRUE(full.is_object());
  EXPECT_EQ(full["artworkBase64"], first["artworkBase64"]) << "the previous read had no encodable artwork";
}

// Here the read in between belongs to another track with no artwork at all, where the test above
// uses a picture that is too large. Going back to track A must not produce the unchanged mark,
// although A's picture was sent before.
TEST(NowPlayingWatchTest, ArtworkIsSentInFullAgainAfterAReadWithoutArtwork) {
  const json artworkA = {{"size", 64}, {"byte", 65}};
  json scenario = twoPlayers();
  scenario["applications"][0]["player"]["track"]["artwork"] = artworkA;
  World world(scenario);
  Host host(world, "watch");
  json first = host.line();
  ASSERT_TRUE(first.is_object());
  const json sentA = first["artworkBase64"];
  ASSERT_TRUE(sentA.is_string());

  // ASSERT_EQ needs a function returning void and leaves only this lambda: after a failed request
  // the failure is recorded, but the test goes on to its next line.
  const auto setTrack = [&](const json& track) {
    ASSERT_EQ(world.request({{"command", "track"}, {"pid", 501}, {"track", track}})["ok"], true);
  };
  setTrack({{"id", "B"}, {"title", "No Picture"}});
  json bare = host.lineWhere([](const json& o) { return title(o) == "No Picture"; });
  ASSERT_TRUE(bare.is_object());
  EXPECT_FALSE(bare.contains("artworkBase64"));
  EXPECT_FALSE(bare.contains("artworkUnchanged"));

  setTrack({{"id", "A"}, {"title", "First Song"}, {"artwork", artworkA}});
  json again = host.lineWhere([](const json& o) { return title(o) == "First Song"; });
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["artworkBase64"], sentA) << "the read before had no artwork to compare with";
  EXPECT_FALSE(again.contains("artworkUnchanged"));
}

TEST(NowPlayingWatchTest, AnyApplicationQuittingRefreshes) {
  // An application without a player: its quit posts only the workspace's notification.
  json scenario = twoPlayers();
  scenario["applications"].push_back(
      {{"pid", 700}, {"bundleIdentifier", "org.example.editor"}, {"name", "Editor"}});
  World world(scenario);
  Host host(world, "watch");
  ASSERT_TRUE(host.line().is_object());
  ASSERT_TRUE(host.line(0.4).is_null()) << "nothing more without a change";
  // Asks the world anew at each call, so the counts before and after the quit can be compared.
  const auto posted = [&] { return world.request({{"command", "notifications"}})["notifications"].size(); };
  const size_t before = posted();
  ASSERT_EQ(world.request({{"command", "quit"}, {"pid", 700}})["ok"], true);
  json after = host.line(3);
  ASSERT_TRUE(after.is_object()) << "the quit caused a read";
  EXPECT_EQ(after["pid"], 501);
  // An equal count shows that the read was started by the quit itself and not by a now-playing
  // notification sent along with it.
  EXPECT_EQ(posted(), before) << "no framework notification was involved";

  // With every player gone nothing is shown, and nothing of the last track is left.
  ASSERT_EQ(world.requests({{{"command", "quit"}, {"pid", 501}}, {{"command", "quit"}, {"pid", 502}}}).size(),
            2u);
  // The two quits may be seen by separate reads, and a line between them can still show 502. Only
  // a line without a pid is the final state.
  json empty = host.lineWhere([](const json& o) { return !o.contains("pid"); });
  // The whole object is compared, so any key left over from the last track, such as a title or a
  // revision, makes this fail.
  EXPECT_EQ(empty, json({{"sources", json::array()}, {"sourceIsAutomatic", true}, {"isPlaying", false}}));
}

// Both players keep playing, so the new system client is the only thing that changes. It causes a
// new line but must not move the display away from 501.
TEST(NowPlayingWatchTest, ShownPlayerStaysWhenTheSystemClientChanges) {
  World world(twoPlayers());
  Host host(world, "watch");
  ASSERT_EQ(host.line()["pid"], 501);
  ASSERT_EQ(world.request({{"command", "client"}, {"pid", 502}})["ok"], true);
  json next = host.line();
  ASSERT_TRUE(next.is_object());
  EXPECT_EQ(next["pid"], 501) << "the previous pid wins among playing music players";
}

TEST(NowPlayingWatchTest, WatchAllLetsABrowserBeChosen) {
  // The browser is playing and is the system client, while the music player is paused. So 501 can
  // be shown in plain watch mode only because it is a music application.
  json scenario = {{"applications",
                    {music(501, "com.apple.Music", "Music", {{"title", "Paused Song"}}, "paused"),
                     music(610, "org.example.browser", "Browser", {{"title", "A Video"}})}},
                   {"systemClient", 610}};
  {
    // The block ends this pair before the second one starts. The host is declared last and
    // therefore destroyed first, while its world still exists.
    World world(scenario);
    Host host(world, "watch");
    EXPECT_EQ(host.line()["pid"], 501) << "music first without watch-all";
  }
  World world(scenario);
  Host host(world, "watch-all");
  json object = host.line();
  EXPECT_EQ(object["pid"], 610);
  EXPECT_EQ(title(object), "A Video");
}

TEST(NowPlayingWatchTest, ChosenPlayerQuittingIsDroppedAtTheNextRead) {
  World world(twoPlayers());
  Host host(world, "watch");
  ASSERT_EQ(host.line()["pid"], 501);
  host.send("source " + std::to_string(502) + " Y29tLnNwb3RpZnkuY2xpZW50\n");
  json chosen = host.line();
  ASSERT_TRUE(chosen.is_object());
  EXPECT_EQ(chosen["pid"], 502);
  EXPECT_EQ(chosen["selectedPID"], 502);
  ASSERT_EQ(world.request({{"command", "quit"}, {"pid", 502}})["ok"], true);
  // Lines that still carry the choice are passed over; a line without sourceIsAutomatic counts as
  // one of them.
  json after = host.lineWhere([](const json& o) { return o.value("sourceIsAutomatic", false); });
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["pid"], 501);
  EXPECT_FALSE(after.contains("selectedPID")) << "the choice is gone, not only overruled";
  EXPECT_EQ(after["sources"].size(), 1u);
}

// A title of one blank counts as no title. The choice is not dropped at once, which gives a player
// between two tracks time to deliver its next title.
TEST(NowPlayingWatchTest, ChosenPlayerWithoutTitleIsReleasedAfterFiveSeconds) {
  World world(twoPlayers());
  Host host(world, "watch");
  ASSERT_EQ(host.line()["pid"], 501);
  host.send("source 502 Y29tLnNwb3RpZnkuY2xpZW50\n");
  ASSERT_EQ(host.line()["pid"], 502);
  // Taken before the title is blanked, so the measured time cannot come out shorter than the
  // countdown. The bound of 4900 ms leaves 100 ms of tolerance below the five seconds.
  const auto start = Clock::now();
  ASSERT_EQ(
      world.request({{"command", "track"}, {"pid", 502}, {"track", {{"id", "S2"}, {"title", " "}}}})["ok"],
      true);
  json counting = host.line();
  ASSERT_TRUE(counting.is_object());
  EXPECT_EQ(counting["selectedPID"], 502) << "kept while the countdown runs";
  // The limit of 8 seconds has to exceed the countdown, or the wait would end before the release.
  json released = host.lineWhere([](const json& o) { return o.value("sourceIsAutomatic", false); }, 8);
  ASSERT_TRUE(released.is_object());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(released["pid"], 501);
  EXPECT_FALSE(released.contains("selectedPID"));
  EXPECT_EQ(released["sources"].size(), 1u) << "the untitled player is no longer listed";
}

TEST(NowPlayingWatchTest, MetadataTimeoutEndsWithStatusOne) {
  World world(twoPlayers());
  Host host(world, "watch");
  ASSERT_TRUE(host.line().is_object());
  // Player selection reads info without artwork and still gets it at once; the read
  // that follows asks for artwork and is held far beyond its limit.
  const json held = {{"command", "function"}, {"name", kInfoForPlayer}, {"artworkDelay", 30}};
  ASSERT_EQ(world.request(held)["ok"], true);
  ASSERT_EQ(world.requests({postInfoChange()}).size(), 1u);
  // The wait of 8 seconds is far shorter than the delay of 30, so this line can only come from the
  // host's own time limit and not from the late answer.
  EXPECT_EQ(host.line(8), json({{"error", "metadata timeout"}}));
  EXPECT_EQ(host.wait(), 1);
}

// A host that changes its standard input before it starts the real one: perl,
// which then execs the host with the mode appended.
std::vector<std::string> perlLauncher(const std::string& change) {
  // The change is a Perl expression that has to die by itself on failure. exec keeps the process
  // id and descriptor 0, so the host inherits the changed input and host.pid() still names it.
  return {"/usr/bin/perl", "-MFcntl", "-e", change + "; exec @ARGV or die \"exec: $!\""};
}

TEST(NowPlayingWatchTest, NonBlockingInputIsWaitedOnNotTakenForItsEnd) {
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is not installed";
  World world(twoPlayers());
  Host host(
      world, "watch", {},
      perlLauncher("fcntl(STDIN, F_SETFL, fcntl(STDIN, F_GETFL, 0) | O_NONBLOCK) or die \"fcntl: $!\""));
  ASSERT_TRUE(host.line().is_object()) << "watch mode runs";
  // The flag is on the pipe as the library sees it.
  std::ifstream info("/proc/" + std::to_string(host.pid()) + "/fdinfo/0");
  std::string key, flags;
  // Reads the file as pairs of name and value and stops with the value in flags. Without such an
  // entry the loop ends at the end of the file and the assertion below fails before stoi sees a
  // wrong text.
  while (info >> key >> flags && key != "flags:") {
  }
  ASSERT_EQ(key, "flags:");
  // The kernel prints the flags in octal, hence base 8; read as decimal, the number would have
  // other bits set.
  EXPECT_NE(std::stoi(flags, nullptr, 8) & O_NONBLOCK, 0);

  // Input arriving long after the host found none is still read and answered.
  host.send("garbage\n");
  // The answer to a line the host does not understand. It proves that the host went on reading
  // after it had found the pipe empty.
  EXPECT_EQ(host.line(), json({{"sent", false}}));
  host.closeInput();
  EXPECT_EQ(host.wait(), 0) << "a real end of input still ends it";
}

// A failed read must not pass for the end of input: that would give status 0, as in the tests that
// close the pipe.
TEST(NowPlayingWatchTest, UnreadableInputEndsWithStatusOne) {
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "perl is not installed";
  World world(twoPlayers());
  // A directory opens for reading but every read fails.
  Host host(world, "watch", {}, perlLauncher("open(STDIN, '<', '/') or die \"open: $!\""));
  EXPECT_EQ(host.wait(), 1);
}

// The garbage line is answered first, which shows that the input is being read. The end of input
// then follows the post directly, normally within the debounce, so a read is still due when the
// host has to end.
TEST(NowPlayingWatchTest, EndOfInputEndsWithStatusZeroAlsoWhileReadsAreScheduled) {
  World world(twoPlayers());
  Host host(world, "watch");
  ASSERT_TRUE(host.line().is_object());
  host.send("garbage\n");
  EXPECT_EQ(host.line(), json({{"sent", false}}));
  ASSERT_EQ(world.request(
                {{"command", "post"}, {"name", "kMRMediaRemoteNowPlayingInfoDidChangeNotification"}})["ok"],
            true);
  host.closeInput();
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace
