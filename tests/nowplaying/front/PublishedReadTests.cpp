// What watch mode publishes about the shown player, against the simulated media
// world on virtual time: covers, capabilities and the identifier shown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/foundation/Base64.h"
#include "tests/nowplaying/front/WatchSession.h"

using namespace oxmere;

using namespace std::chrono_literals;

namespace {

using namespace nowplaying_test;
using json = nlohmann::json;

std::string base64(const std::vector<uint8_t>& bytes) { return platform::foundation::Base64::encode(bytes); }

json item(const std::string& id, const std::vector<uint8_t>& artwork) {
  return {{"id", id}, {"title", "Title " + id}, {"artwork", {{"$data", base64(artwork)}}}};
}

json musicApp(json player, const json& extra = json::object()) {
  json app = {{"pid", 501},
              {"bundleIdentifier", "org.example.player"},
              {"name", "Player"},
              {"category", "public.app-category.music"},
              {"player", std::move(player)}};
  app.update(extra);
  return app;
}

json playing(json items, json commands = {0, 1, 2, 4, 5, 24}) {
  return {{"state", "playing"},
          {"items", std::move(items)},
          {"current", 0},
          {"rate", 1.0},
          {"commands", std::move(commands)}};
}

auto titled(const std::string& title) {
  return [title](const json& o) { return o.value("kMRMediaRemoteNowPlayingInfoTitle", "") == title; };
}

// Two covers of the same length that differ in one byte are two pictures; the
// same bytes again are marked unchanged.
TEST(PublishedRead, ACoverOfTheSameLengthIsSentInFull) {
  std::vector<uint8_t> first(300, 0x11), second(300, 0x11);
  second[150] = 0x22;
  const std::vector<uint8_t> again = second;
  WatchSession session({{"applications", {musicApp(playing({item("A", first)}))}}, {"systemClient", 501}});
  json a = session.lineWhere(titled("Title A"));
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(a.value("artworkBase64", ""), base64(first));

  session.request({{"command", "track"}, {"pid", 501}, {"track", item("B", second)}});
  json b = session.lineWhere(titled("Title B"));
  ASSERT_TRUE(b.is_object());
  EXPECT_FALSE(b.contains("artworkUnchanged"));
  EXPECT_EQ(b.value("artworkBase64", ""), base64(second));

  session.request({{"command", "track"}, {"pid", 501}, {"track", item("C", again)}});
  json c = session.lineWhere(titled("Title C"));
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c.value("artworkUnchanged", false), true);
  EXPECT_FALSE(c.contains("artworkBase64"));
}

// Each skip direction follows its own command.
TEST(PublishedRead, EachSkipFollowsItsOwnCommand) {
  struct Case {
    bool next, previous;
  } cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (const auto& c : cases) {
    json commands = {
        0, 1, 2, 24, {{"command", 4}, {"enabled", c.next}}, {{"command", 5}, {"enabled", c.previous}}};
    WatchSession session(
        {{"applications", {musicApp(playing({item("A", {1, 2, 3})}, commands))}}, {"systemClient", 501}});
    json line = session.lineWhere([](const json& o) { return o.contains("canSkipNext"); });
    ASSERT_TRUE(line.is_object()) << c.next << c.previous;
    EXPECT_EQ(line["canSkipNext"], c.next) << "next " << c.next << ", previous " << c.previous;
    EXPECT_EQ(line["canSkipPrevious"], c.previous) << "next " << c.next << ", previous " << c.previous;
  }
}

// A player hosted inside another application is shown under the application's
// identifier; one of its own under its own.
TEST(PublishedRead, AHostedPlayerIsShownUnderItsParentApplication) {
  struct Case {
    json parent;
    std::string displayID;
  } cases[] = {{"org.example.browser", "org.example.browser"}, {nullptr, "org.example.player"}};
  for (const auto& c : cases) {
    WatchSession session({{"applications",
                           {musicApp(playing({item("A", {1, 2, 3})}),
                                     {{"parentBundleIdentifier", c.parent}, {"clientDisplayName", "Page"}})}},
                          {"systemClient", 501}});
    json line = session.lineWhere(titled("Title A"));
    ASSERT_TRUE(line.is_object()) << c.displayID;
    EXPECT_EQ(line["pid"], 501);
    EXPECT_EQ(line["displayID"], c.displayID);
  }
}

// A watch read whose info does not come in time says so and asks for status 1; it
// publishes nothing after that, whatever the exit action does.
TEST(PublishedRead, AMetadataTimeoutAsksToEndWithStatusOne) {
  WatchSession session(
      {{"applications", {musicApp(playing({item("A", {1, 2, 3})}))}}, {"systemClient", 501}});
  // Only the watch read asks for artwork, so selection still finds the player.
  session.request(
      {{"command", "function"}, {"name", "MRMediaRemoteGetNowPlayingInfoForPlayer"}, {"artworkDelay", 5.0}});
  json timeout = session.lineWhere([](const json& o) { return o.contains("error"); });
  EXPECT_EQ(timeout, json({{"error", "metadata timeout"}}));
  EXPECT_EQ(session.exitStatus(), 1);
  EXPECT_TRUE(session.lineWhere([](const json&) { return true; }, 1s).is_null())
      << "nothing after the timeout";
}

// Two runtimes in one process, watching the same world: each has its own output,
// player choice and playback revisions.
TEST(PublishedRead, TwoSessionsInOneProcessKeepTheirOwnState) {
  json other =
      musicApp(playing({item("P", {4, 5, 6})}), {{"pid", 502}, {"bundleIdentifier", "org.example.other"}});
  WatchSession first(
      {{"applications", {musicApp(playing({item("A", {1, 2, 3})})), other}}, {"systemClient", 501}});
  OutputLines lines;
  ExitRecord exits;
  NowPlayingRuntime second(testEnvironment(first.scheduler, lines, exits, OXMERE_MEDIA_REMOTE));
  ASSERT_TRUE(startWatching(second));
  const auto shown = [](int pid) {
    return [pid](const json& o) { return o.contains("playbackRevision") && o.value("pid", 0) == pid; };
  };
  ASSERT_TRUE(first.lineWhere(shown(501)).is_object());
  first.scheduler.runUntil([&] { return !lines.matching(shown(501)).empty(); }, 5s);
  ASSERT_EQ(lines.matching(shown(501)).size(), 1u) << "the second session publishes on its own list";

  first.send("source 502 " + platform::foundation::Base64::encode(std::string_view("org.example.other")) +
             "\n");
  const json chosen = first.lineWhere(shown(502));
  ASSERT_TRUE(chosen.is_object()) << "the first session shows its choice";
  EXPECT_EQ(chosen["sourceIsAutomatic"], false);

  // A change both hear: each reads again; the second still shows the system's player,
  // chosen automatically, the first stays on its choice.
  first.request({{"command", "track"}, {"pid", 501}, {"track", item("B", {7, 8, 9})}});
  EXPECT_TRUE(first.lineWhere(shown(502)).is_object()) << "the first session reads again too";
  first.scheduler.runUntil([&] { return !lines.matching(titled("Title B")).empty(); }, 5s);
  const auto seen = lines.matching(titled("Title B"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["pid"], 501);
  EXPECT_EQ(seen[0]["sourceIsAutomatic"], true);
  EXPECT_NE(seen[0]["playbackRevision"], chosen["playbackRevision"]);
  for (const auto& line : first.written())
    EXPECT_NE(line.value("kMRMediaRemoteNowPlayingInfoTitle", ""), "Title B")
        << "the first session stays on its choice";
  EXPECT_FALSE(exits.status());
}

}  // namespace
