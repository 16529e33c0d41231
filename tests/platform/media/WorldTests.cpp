// Scenario files, control requests, and the media-world tool driving a world in
// another process through its control socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "MediaTesting.h"
#include "platform/media/world/ControlServer.h"
#include "platform/media/world/MediaWorld.h"
#include "tests/support/Wait.h"

using namespace oxmere;

using namespace std::chrono_literals;

using nlohmann::json;
using platform::media::ControlServer;
using platform::media::MediaWorld;
namespace objc = platform::objc;

namespace {

// Most world tests start from this scenario and rely on its numbers: 501 plays at rate 2.0 with
// items A and B, 602 has no player, and two functions have behaviours. Applying it also removes
// the class MRClient from the run time, so a test that needs that class has to look it up before
// applying.
const json kScenario = json::parse(R"({
  "applications": [
    {"pid": 501, "bundleIdentifier": "com.apple.Music", "name": "Music",
     "category": "public.app-category.music", "systemMediaApplication": true,
     "player": {"state": "playing", "elapsed": 30, "rate": 2.0,
                "items": [{"id": "A", "title": "One", "artist": "X", "duration": 180, "artwork": "AAEC"},
                          {"id": "B", "title": "Two", "artwork": {"size": 5, "byte": 7}}],
                "commands": [0, 1, {"command": 4, "enabled": false}],
                "info": {"kMRMediaRemoteNowPlayingInfoAlbum": 12, "kMRMediaRemoteNowPlayingInfoArtist": null,
                         "extra": {"$date": 100.5}},
                "replies": {"1": {"status": 0, "results": [3, 0]}},
                "commandDelay": 0.5, "queueFault": "skipCurrent"}},
    {"pid": 602, "bundleIdentifier": null, "name": "Helper",
     "infoPlist": {"CFBundleIdentifier": "com.example.helper", "LSApplicationCategoryType": 3}}
  ],
  "systemClient": 501,
  "clients": [{"pid": 501, "displayName": "Music"}],
  "functions": {"MRMediaRemoteGetNowPlayingInfoForPlayer": {"delay": 1.5, "artworkDelay": 2},
                "MRMediaRemoteGetNowPlayingClient": {"never": true}},
  "runtime": [{"class": "MRClient", "remove": true}],
  "suppressNotifications": ["kMRMediaRemoteNowPlayingInfoDidChangeNotification"]
})");

// The world is one shared object for the whole process. Resetting it on both sides of each test
// keeps state from an earlier test out, and leaves nothing behind for the tests that use the
// shared world without this fixture.
class World : public ::testing::Test {
 protected:
  void SetUp() override { world.reset(); }
  void TearDown() override { world.reset(); }
  MediaWorld& world = MediaWorld::shared();
};

TEST_F(World, LoadsEveryPartOfAScenario) {
  ASSERT_TRUE(media_testing::framework().handle);  // its classes are what the scenario changes
  ASSERT_NE(objc::NSClassFromString("MRClient"), nullptr);
  world.applyScenario(kScenario);
  auto music = world.application(501);
  ASSERT_TRUE(music && music->player);
  const auto& p = *music->player;
  // State 1 is what "playing" becomes; a paused player reports 2, as the play and pause tests
  // below show.
  EXPECT_EQ(p.playbackState, 1u);
  EXPECT_EQ(p.items.size(), 2u);
  // The two artwork forms: the text "AAEC" is base64 for the bytes 0, 1, 2, while {"size": 5,
  // "byte": 7} generates five bytes of value 7.
  EXPECT_EQ(p.items[0].artwork, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(p.items[1].artwork, std::vector<uint8_t>(5, 7));
  ASSERT_TRUE(p.supportedCommands);
  // Commands may be bare numbers or objects, mixed in one list. The first two entries are numbers
  // and the third is the object that switches command 4 off.
  EXPECT_EQ(p.supportedCommands->size(), 3u);
  EXPECT_FALSE((*p.supportedCommands)[2].enabled);
  EXPECT_EQ(p.replies.at(1).results, (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(p.commandDelay, 0.5s);
  EXPECT_EQ(world.systemClient(), 501);

  // Overrides replace keys with values of any type, or remove them.
  auto info = world.nowPlayingInfo(501, false);
  ASSERT_TRUE(info);
  // The override puts a number under the album key, and it must come back as a number rather than
  // be turned into text or refused.
  EXPECT_TRUE(objc::isEqual(info->objectForKey("kMRMediaRemoteNowPlayingInfoAlbum"), objc::number(12).get()));
  // Item A has the artist "X", so a null here shows that the override took the key out, not that
  // there was nothing to report.
  EXPECT_EQ(info->objectForKey("kMRMediaRemoteNowPlayingInfoArtist"), nullptr);
  EXPECT_TRUE(objc::isEqual(info->objectForKey("extra"), objc::date({100.5}).get()));
  EXPECT_EQ(objc::numericValue(info->objectForKey("kMRMediaRemoteNowPlayingInfoPlaybackRate")), 2.0);

  auto helper = world.application(602);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->bundleIdentifier, std::nullopt);
  // The explicit null leaves the identifier itself empty, and the resolved one then comes from
  // CFBundleIdentifier in the scenario's infoPlist.
  EXPECT_EQ(helper->resolvedBundleIdentifier(), "com.example.helper");
  // The same lookup succeeded at the top of the test, so the class is gone because of the
  // scenario's "runtime" entry.
  EXPECT_EQ(objc::NSClassFromString("MRClient"), nullptr);

  auto state = world.state();
  EXPECT_EQ(state["systemClient"], 501);
  // The state reports a picture by its size instead of its bytes: 3 for the decoded "AAEC".
  EXPECT_EQ(state["applications"][0]["player"]["items"][0]["artwork"]["size"], 3);
  EXPECT_EQ(state["functions"]["MRMediaRemoteGetNowPlayingInfoForPlayer"]["artworkDelay"], 2.0);
}

// A read hands out the item's picture itself, as a framework gives its client one copy
// of a picture: no further copy per read or per hop.
TEST_F(World, ReadsShareTheItemsPictureBytes) {
  world.applyScenario(kScenario);
  const char* key = "kMRMediaRemoteNowPlayingInfoArtworkData";
  auto first = world.nowPlayingInfo(501, true);
  auto second = world.nowPlayingInfo(501, true);
  ASSERT_TRUE(first && second);
  auto* a = objc::as<objc::NSData>(first->objectForKey(key));
  auto* b = objc::as<objc::NSData>(second->objectForKey(key));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes(), (std::vector<uint8_t>{0, 1, 2}));
  // Addresses are compared because equal contents would also come from a copy. Both infos are
  // still alive here, so two separate buffers could not have the same address.
  EXPECT_EQ(a->bytes().data(), b->bytes().data());
  EXPECT_EQ(a->bytes().data(), world.application(501)->player->items[0].artwork->data());
}

// Generated pictures are prepared page by page before they are filled: every byte must
// still be there, whatever the sizes and alignment of the pages.
TEST(GeneratedPicture, HoldsExactlyTheRequestedBytes) {
  // The sizes cover nothing, a single byte, one byte less and one byte more than 4096, and
  // 2097155, which is three bytes past 2 MiB, so that the last stretch is a partial page.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4097}, size_t{(2u << 20) + 3}}) {
    SCOPED_TRACE(size);
    const auto bytes = platform::media::filledBytes(size, 0xA5);
    ASSERT_EQ(bytes.size(), size);
    // The size is already known to be right, so a count equal to it means that no byte has another
    // value.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xA5), static_cast<std::ptrdiff_t>(size));
  }
}

// Several cases pair a well-formed application with a fault in a later section, such as "runtime"
// or "functions". Applying sections as they are read would leave pid 1 behind, which the check on
// pids() would catch. The world is not reset between cases, so a leftover would also show in the
// cases after it.
TEST_F(World, RefusesMalformedScenariosWithoutChangingAnything) {
  const char* bad[] = {
      R"([])",
      R"({"applications": {}})",
      R"({"unknown": 1})",
      R"({"applications": [{"pid": "501"}]})",
      R"({"applications": [{"pid": 1}, {"pid": 1}]})",
      R"({"applications": [{"pid": 1, "player": {"state": "dancing"}}]})",
      R"({"applications": [{"pid": 1, "player": {"items": [{"id": "A"}], "current": 3}}]})",
      R"({"applications": [{"pid": 1, "player": {"items": [{"artwork": "not base64!"}]}}]})",
      R"({"applications": [{"pid": 1, "player": {"items": [{"artwork": {"size": 1e12}}]}}]})",
      R"({"applications": [{"pid": 1, "player": {"queueFault": "sometimes"}}]})",
      R"({"applications": [{"pid": 1}], "runtime": [{"class": "MRClient"}]})",
      R"({"applications": [{"pid": 1}], "functions": {"MRMediaRemoteGetNowPlayingInfo": {"delay": -1}}})",
      R"({"applications": [{"pid": 1}], "functions": {"MRMediaRemoteGetNowPlayingInfo": {"artworkDelay": -1}}})",
      R"({"applications": [{"pid": 1}], "functions": {"MRMediaRemoteGetNowPlayingInfo": {"artworkDelay": "1"}}})",
      R"({"applications": [{"pid": 1, "player": {"info": {"k": {"$data": 5}}}}]})",
  };
  for (const char* text : bad) {
    // Each text has to be valid JSON. A syntax error would make json::parse throw its own
    // exception type, which is not std::invalid_argument, and the case would fail for the wrong
    // reason.
    EXPECT_THROW(world.applyScenario(json::parse(text)), std::invalid_argument) << text;
    EXPECT_TRUE(world.pids().empty()) << text;
  }
}

// A misspelt key at any depth is refused with its name, rather than dropped so that the
// scenario quietly runs without it.
TEST_F(World, RefusesUnknownKeysNamingThem) {
  // The second text is looked for inside the exception's message. It holds the misspelt key and
  // usually the kind of object it was found in, so a message that names the key at the wrong level
  // fails too. A player's "track" is reported as an item, like the entries of "items".
  const struct {
    const char* scenario;
    const char* named;
  } cases[] = {
      {R"({"applications": [{"pid": 1, "bundleIdentifer": "com.example"}]})",
       "\"bundleIdentifer\" in an application"},
      {R"({"applications": [{"pid": 1, "player": {"state": "playing", "elapsd": 3}}]})",
       "\"elapsd\" in a player"},
      {R"({"applications": [{"pid": 1, "player": {"items": [{"id": "A", "titel": "T"}]}}]})",
       "\"titel\" in an item"},
      {R"({"applications": [{"pid": 1, "player": {"track": {"artists": "X"}}}]})", "\"artists\" in an item"},
      {R"({"applications": [{"pid": 1, "player": {"track": {"artwork": {"size": 4, "bytes": 1}}}}]})",
       "\"bytes\" in artwork"},
      {R"({"applications": [{"pid": 1, "player": {"commands": [{"command": 4, "enable": false}]}}]})",
       "\"enable\" in a command"},
      {R"({"applications": [{"pid": 1, "player": {"replies": {"4": {"status": 0, "result": []}}}}]})",
       "\"result\" in a reply"},
      {R"({"applications": [{"pid": 1}], "clients": [{"pid": 1, "name": "X"}]})", "\"name\" in a client"},
      {R"({"applications": [{"pid": 1}], "functions": {"MRMediaRemoteGetNowPlayingInfo": {"dealy": 1}}})",
       "\"dealy\" in a function behaviour"},
      {R"({"applications": [{"pid": 1}], "functions": {"MRMediaRemoteGetNowPlayingInfos": {"delay": 1}}})",
       "unknown function \"MRMediaRemoteGetNowPlayingInfos\""},
      {R"({"applications": [{"pid": 1}], "runtime": [{"class": "MRClient", "removed": true}]})",
       "\"removed\" in a run-time change"},
  };
  for (const auto& c : cases) {
    try {
      world.applyScenario(json::parse(c.scenario));
      // Reached only when the scenario was accepted. An exception of another type is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << "accepted " << c.scenario;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    EXPECT_TRUE(world.pids().empty()) << c.scenario;
  }
}

// The same holds for control requests, where a typo used to answer {"ok": true}.
TEST_F(World, ControlRequestsRefuseUnknownKeysAndFunctionNames) {
  world.applyScenario(kScenario);
  const struct {
    // In these brace lists a list made up of pairs that each start with a string becomes a JSON
    // object, so {{"command", "function"}, {"delay", 1}} is one object with two keys.
    json request;
    const char* named;
  } cases[] = {
      {{{"command", "function"}, {"name", "MRMediaRemoteGetNowPlayingInfoForPlayr"}, {"delay", 1}},
       "unknown function \"MRMediaRemoteGetNowPlayingInfoForPlayr\""},
      {{{"command", "function"}, {"name", "MRMediaRemoteGetNowPlayingInfo"}, {"nevr", true}}, "\"nevr\""},
      {{{"command", "track"}, {"pid", 501}, {"track", {{"id", "Z"}, {"tilte", "T"}}}},
       "\"tilte\" in an item"},
      {{{"command", "launch"}, {"application", {{"name", "Radio"}, {"plaer", json::object()}}}},
       "\"plaer\" in an application"},
      {{{"command", "runtime"}, {"class", "MRClient"}, {"remove", true}, {"classmethod", true}},
       "\"classmethod\""},
  };
  for (const auto& c : cases) {
    // Requests go straight to the handler, without a socket, so a failure here lies in how a
    // request is read or carried out and not in the transport.
    json answer = ControlServer::handle(world, c.request);
    EXPECT_EQ(answer["ok"], false) << c.request;
    EXPECT_NE(answer.value("error", "").find(c.named), std::string::npos) << answer;
  }
  // The scenario gave behaviours to two functions, and MRMediaRemoteGetNowPlayingInfo is not one
  // of them. If the request with "nevr" had been half applied, there would be three.
  EXPECT_EQ(world.state()["functions"].size(), 2u) << "a refused behaviour changed nothing";
  EXPECT_EQ(world.application(501)->player->items.size(), 2u);
  // The same function with the key spelt correctly is accepted, so the refusal above was about the
  // key and not about the name.
  EXPECT_EQ(ControlServer::handle(
                world,
                {{"command", "function"}, {"name", "MRMediaRemoteGetNowPlayingInfo"}, {"never", true}})["ok"],
            true);
}

TEST_F(World, CarriesOutControlRequests) {
  // The steps run in order on one world that starts empty, and later ones build on earlier ones:
  // 700 has to be launched before it can play or seek, and its quit comes last so that no
  // application is left for the check after the loop. A step inserted after the quit would find no
  // pid 700.
  struct Step {
    json request;
    bool ok;
  };
  const Step steps[] = {
      {{{"command", "launch"}, {"application", {{"pid", 700}, {"bundleIdentifier", "com.spotify.client"}}}},
       true},
      {{{"command", "launch"}, {"application", {{"pid", 700}}}}, false},  // pid taken
      {{{"command", "track"}, {"pid", 700}, {"track", {{"id", "T"}, {"title", "Song"}}}}, true},
      {{{"command", "play"}, {"pid", 700}}, true},
      {{{"command", "seek"}, {"pid", 700}, {"position", 10}}, true},
      {{{"command", "queue"},
        {"pid", 700},
        {"items", json::array({{{"id", "Q1"}}, {{"id", "Q2"}}})},
        {"current", 1}},
       true},
      {{{"command", "client"}, {"pid", 700}}, true},
      {{{"command", "function"}, {"name", "MRMediaRemoteGetNowPlayingInfo"}, {"delay", 0.5}}, true},
      {{{"command", "runtime"}, {"class", "MRPlayerPath"}, {"selector", "setPlayer:"}, {"remove", true}},
       true},
      {{{"command", "post"}, {"name", "kMRMediaRemoteNowPlayingInfoDidChangeNotification"}}, true},
      {{{"command", "pause"}, {"pid", 1}}, false},
      {{{"command", "seek"}, {"pid", 700}}, false},
      {{{"command", "dance"}}, false},
      {json::array(), false},
      {{{"command", "wait"}, {"function", "MRMediaRemoteGetNowPlayingInfo"}, {"timeout", 0}}, true},
      {{{"command", "wait"}, {"timeout", 0}}, false},  // neither a function nor a command
      {{{"command", "wait"}, {"commandNumber", 1.5}}, false},
      {{{"command", "wait"}, {"commandNumber", 4}, {"timeout", 61}}, false},
      {{{"command", "quit"}, {"pid", 700}}, true},
  };
  for (const auto& step : steps) {
    json answer = ControlServer::handle(world, step.request);
    EXPECT_EQ(answer["ok"], step.ok) << step.request.dump() << " -> " << answer.dump();
    // A refusal has to give its reason as text, not merely answer with "ok" false.
    if (!step.ok) {
      EXPECT_TRUE(answer["error"].is_string());
    }
  }
  EXPECT_TRUE(world.pids().empty());
  EXPECT_EQ(ControlServer::handle(world, {{"command", "state"}})["state"]["applications"].size(), 0u);
  // "ok" and "reached" are separate: a wait that runs out is still a request carried out. With a
  // timeout of 0 and no command 4 so far, it is answered with "ok" true, as in the table above,
  // and "reached" false.
  EXPECT_EQ(
      ControlServer::handle(world, {{"command", "wait"}, {"commandNumber", 4}, {"timeout", 0}})["reached"],
      false);
}

// Every request the socket knows, sent bare: those that need nothing more are carried
// out, the others name what they miss, with the request's own name in the text.
TEST_F(World, EveryRequestIsKnownAndNamesWhatItMisses) {
  const struct {
    const char* command;
    const char* error;  // null: carried out
  } cases[] = {
      {"scenario", "\"scenario\" needs \"scenario\""},
      {"reset", nullptr},
      {"launch", "\"launch\" needs \"application\""},
      {"quit", "\"quit\" needs \"pid\""},
      {"player", "\"player\" needs \"pid\""},
      {"settings", "\"settings\" needs \"settings\""},
      {"track", "\"track\" needs \"track\""},
      {"queue", "\"queue\" needs \"items\""},
      {"play", "\"play\" needs \"pid\""},
      {"pause", "\"pause\" needs \"pid\""},
      {"seek", "\"seek\" needs \"position\""},
      {"client", nullptr},
      {"clients", nullptr},
      {"function", "\"function\" needs \"name\""},
      {"runtime", "a run-time change needs \"class\""},
      {"post", "\"post\" needs \"name\""},
      {"state", nullptr},
      {"commands", nullptr},
      {"notifications", nullptr},
      {"calls", nullptr},
      {"wait", "\"wait\" needs \"function\" or \"commandNumber\""},
      {"", "a request needs \"command\""},
      {"Play", "unknown command \"Play\""},
  };
  for (const auto& c : cases) {
    // The empty name stands for a request without any "command" key, because the table has no
    // other way to express that.
    const json request = *c.command ? json{{"command", c.command}} : json::object();
    const json expected = c.error ? json{{"ok", false}, {"error", c.error}} : json{{"ok", true}};
    const json answer = ControlServer::handle(world, request);
    if (c.error) {
      // A refusal is compared as a whole, so it may hold nothing besides "ok" and "error".
      // Successful answers can carry data of their own, such as the state, and there only "ok" is
      // checked.
      EXPECT_EQ(answer, expected) << request;
    } else {
      EXPECT_EQ(answer.value("ok", false), true) << request << " -> " << answer;
    }
  }
}

TEST_F(World, PlayAndPauseRequestsReachThePlayerTheyName) {
  world.applyScenario(kScenario);
  // Asks the world again on each call, so every check sees the state after the request just made.
  // Pausing comes first because the scenario starts out playing; that way both requests change
  // something.
  auto state = [&] { return world.application(501)->player->playbackState; };
  EXPECT_EQ(ControlServer::handle(world, {{"command", "pause"}, {"pid", 501}}), json({{"ok", true}}));
  EXPECT_EQ(state(), 2u);
  EXPECT_EQ(ControlServer::handle(world, {{"command", "play"}, {"pid", 501}}), json({{"ok", true}}));
  EXPECT_EQ(state(), 1u);
}

double reportedRate(MediaWorld& world, int32_t pid) {
  auto info = world.nowPlayingInfo(pid, false);
  auto rate = info ? objc::numericValue(info->objectForKey("kMRMediaRemoteNowPlayingInfoPlaybackRate"))
                   : std::nullopt;
  // -1 stands for no info or no numeric rate. It has to differ from 0, which is a real answer from
  // a paused player.
  return rate.value_or(-1);
}

TEST_F(World, APausedPlayerKeepsReportingItsRateOnlyWhenSetTo) {
  // With the setting off, the reported rate goes 2.0, 0.0, 2.0 over play, pause and play. With it
  // on, it stays at 2.0 throughout, although the playback state still changes to 2 on pause.
  for (bool keeps : {false, true}) {
    SCOPED_TRACE(keeps);
    world.reset();
    // The extra pair of braces around the application makes "applications" an array with one
    // object in it, which is the form a scenario needs.
    world.applyScenario({{"applications",
                          {{{"pid", 501},
                            {"bundleIdentifier", "com.apple.Music"},
                            {"player",
                             {{"state", "playing"},
                              {"rate", 2.0},
                              {"keepsRateWhenPaused", keeps},
                              {"track", {{"title", "T"}}}}}}}}});
    EXPECT_EQ(reportedRate(world, 501), 2.0);
    world.pause(501);
    EXPECT_EQ(world.application(501)->player->playbackState, 2u);
    EXPECT_EQ(reportedRate(world, 501), keeps ? 2.0 : 0.0);
    world.play(501);
    EXPECT_EQ(reportedRate(world, 501), 2.0);
  }
}

TEST_F(World, SettingsRequestChangesOnlyTheSettingsItNames) {
  world.applyScenario(kScenario);
  auto settings = [&](int32_t pid, const json& values) {
    return ControlServer::handle(world, {{"command", "settings"}, {"pid", pid}, {"settings", values}});
  };
  EXPECT_EQ(settings(501, {{"keepsRateWhenPaused", true}})["ok"], true);
  // The request named a single key, so the values checked from this copy onwards must still be
  // those of kScenario: rate 2.0, delay 0.5 s, two items and the skipCurrent fault.
  auto p = *world.application(501)->player;
  EXPECT_TRUE(p.keepsRateWhenPaused);
  EXPECT_EQ(p.playingRate, 2.0);
  EXPECT_EQ(p.commandDelay, 0.5s);
  EXPECT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.queueFault, platform::media::QueueFault::skipCurrent);

  // The third case joins a valid change with a delay that is refused. If keys were applied one at
  // a time, keepsRateWhenPaused would already be false when the delay failed, and the check after
  // the loop would see it.
  const std::pair<int32_t, json> refused[] = {
      {501, {{"bogus", 1}}},
      {501, {{"rate", "fast"}}},
      {501, {{"keepsRateWhenPaused", false}, {"commandDelay", -1}}},
      {501, json::array()},
      {602, {{"rate", 1}}},  // an application without a player
      {999, {{"rate", 1}}},
  };
  for (const auto& [pid, values] : refused) {
    json answer = settings(pid, values);
    EXPECT_EQ(answer["ok"], false) << values.dump();
    EXPECT_TRUE(answer["error"].is_string());
  }
  EXPECT_TRUE(world.application(501)->player->keepsRateWhenPaused) << "a refused request changes nothing";
  EXPECT_EQ(world.application(501)->player->playingRate, 2.0);
}

// A connection to the control socket at `path`; -1 when the world does not take it
// within a few seconds (its backlog stays full).
int connectTo(const std::string& path, double seconds = 3) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Close-on-exec keeps the connection out of programs started later from this process. An
  // inherited copy would hold the connection open after the test had closed its own.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds a connect that waits for room in the backlog.
  const timeval limit{static_cast<time_t>(seconds), static_cast<suseconds_t>(std::fmod(seconds, 1) * 1e6)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The send timeout also limits a connect on this kind of socket. For seconds = 0.2 it is 0 whole
  // seconds plus the fraction times a million, about 200000 microseconds.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request on `fd` and returns the answer line, or null when none comes
// within `seconds` (or the world closed the connection first).
json ask(int fd, const json& request, double seconds = 2) {
  // Accepts the -1 of a failed connectTo, so callers can pass its result on without a check and
  // simply get null.
  if (fd < 0) return nullptr;
  // The newline ends the request. dump() escapes line breaks inside strings, so none can occur
  // earlier in the line. The result of the send is ignored: MSG_NOSIGNAL turns a closed connection
  // into an error instead of a signal, and the reading below then notices it.
  const std::string line = request.dump() + "\n";
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (buffer.find('\n') == std::string::npos) {
    // The time left is worked out anew for each piece, so an answer arriving in many small parts
    // cannot stretch the wait beyond the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The test for zero or less has to come before poll, which takes a negative timeout to mean
    // waiting without limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return nullptr;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  // Parsing without exceptions gives a discarded value for malformed text. That is neither null
  // nor an object, which is why callers test is_object() before reading fields.
  return json::parse(buffer.substr(0, buffer.find('\n')), nullptr, false);
}

// Whether a fresh connection is answered within `seconds`, trying again while the
// world is still letting go of earlier connections.
bool answersAgain(const std::string& path, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connectTo(path);
    // The short limit lets a connection that is taken but not answered give way to a new attempt.
    // An answer with "ok" false, such as a refusal for too many connections, also leads to another
    // try. The overall deadline is checked between attempts, so the last one may finish after it.
    const json answer = ask(fd, {{"command", "calls"}}, 0.5);
    if (fd >= 0) ::close(fd);
    if (answer.is_object() && answer.value("ok", false)) return true;
  }
  return false;
}

size_t threadCount() {
  // Linux lists one directory per thread of the process here, and a default-constructed iterator
  // marks the end.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

TEST(ControlServer, ServesABoundedNumberOfConnectionsAndRefusesTheRest) {
  auto dir = std::filesystem::temp_directory_path() / ("media-world-bound-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "world.sock").string();
  ASSERT_TRUE(ControlServer::start(MediaWorld::shared(), path));
  // The server runs in this same process, so its threads appear in this count. It is taken after
  // start() so that the limit checked below concerns what the connections add.
  const size_t threadsBefore = threadCount();

  constexpr int kOpened = 300;
  std::vector<int> held;
  // All connections are opened before the first request is sent, so that they compete for places
  // at the same time. Asking and closing one by one would never reach the limit.
  for (int i = 0; i < kOpened; ++i) held.push_back(connectTo(path));
  int answered = 0, refused = 0;
  for (int fd : held) {
    const json answer = ask(fd, {{"command", "calls"}});
    if (answer.is_object() && answer.value("ok", false)) {
      ++answered;
    } else {
      // A refused connection may be closed before its answer can be read, and ask() then returns
      // null. That counts as refused too; the text is checked only when an answer did arrive.
      ++refused;
      if (answer.is_object()) {
        EXPECT_EQ(answer["error"], "too many connections");
      }
    }
  }
  EXPECT_EQ(answered, ControlServer::kMaximumConnections) << "the first ones are served while held";
  EXPECT_EQ(refused, kOpened - ControlServer::kMaximumConnections);
  // Allows one thread for each served connection and two more. A thread for each of the 300 opened
  // connections would go past this.
  EXPECT_LE(threadCount(), threadsBefore + ControlServer::kMaximumConnections + 2);

  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(answersAgain(path, 5));
  std::filesystem::remove_all(dir);
}

// Runs the tool with arguments and returns (exit status, standard output).
std::pair<int, std::string> runTool(const std::string& socket, const std::string& arguments) {
  // The arguments are inserted into a shell command as they are, so callers put JSON in single
  // quotes themselves. Error output is dropped, which leaves only the tool's answer to parse.
  std::string command =
      std::string(OXMERE_MEDIA_WORLD_TOOL) + " --socket '" + socket + "' " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  // -1 marks a tool that was ended by a signal, which keeps it apart from the exit codes 0, 1 and
  // 2 that the tests expect.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(MediaWorldTool, DrivesAWorldInAnotherProcessThroughItsSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("media-world-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string scenario = (dir / "scenario.json").string();
  const std::string socket = (dir / "world.sock").string();
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the child can read it.
  std::ofstream(scenario) << kScenario.dump();

  // The pipe becomes the child's standard input and works as its lifetime: the child serves for as
  // long as the parent keeps the writing end open.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    // The child has to give up its own copy of the writing end. Otherwise it would keep its input
    // open itself and would never see it end when the parent closes the other copy.
    close(input[1]);
    setenv("OXMERE_MEDIA_WORLD", scenario.c_str(), 1);
    setenv("OXMERE_MEDIA_WORLD_SOCKET", socket.c_str(), 1);
    freopen("/dev/null", "w", stdout);
    execl(OXMERE_MEDIA_WORLD_TOOL, "media-world", "serve", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers or flushing the
    // buffers that the child inherited from the test process.
    _exit(127);
  }
  close(input[0]);
  struct stat st {};
  testsupport::waitUntil([&] { return stat(socket.c_str(), &st) == 0; });
  // Also covers the case where the wait gave up: st starts out zeroed, and a mode of 0 is not a
  // socket.
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With the socket taken from the environment, as the docs show, the tool reaches the
  // host's world and leaves its socket in place.
  const std::string fromEnvironment =
      "OXMERE_MEDIA_WORLD_SOCKET='" + socket + "' '" OXMERE_MEDIA_WORLD_TOOL "' state 2>/dev/null";
  FILE* viaEnvironment = popen(fromEnvironment.c_str(), "r");
  ASSERT_NE(viaEnvironment, nullptr);
  std::string environmentAnswer;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, viaEnvironment)) environmentAnswer.append(chunk, n);
  EXPECT_EQ(pclose(viaEnvironment), 0) << environmentAnswer;
  EXPECT_EQ(json::parse(environmentAnswer)["state"]["systemClient"], 501) << environmentAnswer;

  auto [status, out] = runTool(socket, "state");
  ASSERT_EQ(status, 0) << out;
  json state = json::parse(out)["state"];
  EXPECT_EQ(state["systemClient"], 501);  // the scenario file was loaded
  EXPECT_EQ(state["applications"].size(), 2u);

  auto launched =
      runTool(socket, R"('launch' '{"pid": 800, "bundleIdentifier": "com.example.radio", "name": "Radio"}')");
  EXPECT_EQ(launched.first, 0) << launched.second;
  EXPECT_EQ(json::parse(launched.second)["pid"], 800);
  EXPECT_EQ(runTool(socket, R"(track 800 '{"id": "R", "title": "News"}')").first, 0);
  EXPECT_EQ(runTool(socket, "play 800").first, 0);
  EXPECT_EQ(runTool(socket, R"(settings 800 '{"keepsRateWhenPaused": true}')").first, 0);
  // The exit codes tell two failures apart: 1 when the world refuses the request, as with this
  // unknown key or the absent pid 4242, and 2 when the tool does not know the command at all.
  EXPECT_EQ(runTool(socket, R"(settings 800 '{"keepsRate": true}')").first, 1);
  EXPECT_EQ(runTool(socket, "quit 602").first, 0);
  auto failed = runTool(socket, "pause 4242");
  EXPECT_EQ(failed.first, 1);
  // The refusal is still printed as JSON on standard output, so a script can read the reason as
  // well as the exit code.
  EXPECT_EQ(json::parse(failed.second)["ok"], false);
  EXPECT_EQ(runTool(socket, "bogus").first, 2);

  state = json::parse(runTool(socket, "state").second)["state"];
  // Two again, but not the same two: 800 was launched and 602 has quit.
  ASSERT_EQ(state["applications"].size(), 2u);
  EXPECT_EQ(state["applications"][1]["pid"], 800);
  EXPECT_EQ(state["applications"][1]["player"]["state"], 1);
  EXPECT_EQ(state["applications"][1]["player"]["info"]["kMRMediaRemoteNowPlayingInfoTitle"], "News");
  EXPECT_EQ(state["applications"][1]["player"]["keepsRateWhenPaused"], true);
  // A play request has gone through the control socket by now, yet this list is empty: control
  // requests are not counted among the commands it reports.
  EXPECT_EQ(json::parse(runTool(socket, "commands").second)["commands"].size(), 0u);

  EXPECT_EQ(runTool(socket, "function MRMediaRemoteGetNowPlayingInfoForPlayer --artwork-delay 0.25").first,
            0);
  EXPECT_EQ(runTool(socket, "function MRMediaRemoteGetNowPlayingInfoForPlayer --artwork-delay -1").first, 1);
  state = json::parse(runTool(socket, "state").second)["state"];
  // The accepted request replaced the scenario's whole behaviour for this function instead of
  // merging with it: "delay" was 1.5 and is now 0.0, although only the artwork delay was named.
  // The refused -1 left 0.25 in place.
  EXPECT_EQ(state["functions"]["MRMediaRemoteGetNowPlayingInfoForPlayer"], (json{{"delay", 0.0},
                                                                                 {"artworkDelay", 0.25},
                                                                                 {"never", false},
                                                                                 {"returnsFalse", false},
                                                                                 {"null", false}}));

  close(input[1]);  // the host ends with its input
  int childStatus = 0;
  ASSERT_EQ(waitpid(child, &childStatus, 0), child);
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0);
  std::filesystem::remove_all(dir);
}

TEST(MediaWorldTool, KeepsListeningAfterItRanOutOfDescriptors) {
  auto dir = std::filesystem::temp_directory_path() / ("media-world-fds-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string socket = (dir / "world.sock").string();
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for a dozen connections, well under the world's own limit.
    const rlimit few{20, 20};
    // The limit is set in the child alone and survives exec, so the world runs with at most 20
    // descriptors while the test keeps enough to open all 40 connections.
    setrlimit(RLIMIT_NOFILE, &few);
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    close(input[1]);
    // Values inherited from the environment of the test run are removed, so the world starts
    // without a scenario file and listens on the path given as an argument.
    unsetenv("OXMERE_MEDIA_WORLD");
    unsetenv("OXMERE_MEDIA_WORLD_SOCKET");
    freopen("/dev/null", "w", stdout);
    execl(OXMERE_MEDIA_WORLD_TOOL, "media-world", "--socket", socket.c_str(), "serve",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  // Serves as the wait for start-up: connecting fails until the child has created its socket, and
  // each failure leads to another attempt.
  ASSERT_TRUE(answersAgain(socket, 5)) << "the world listens";

  std::vector<int> held;
  // The short limit matters once the backlog is full, since each further connect then waits for
  // its whole timeout. Those entries are -1, which ask() and the closing loop both cope with.
  for (int i = 0; i < 40; ++i) held.push_back(connectTo(socket, 0.2));
  EXPECT_EQ(ask(held.front(), {{"command", "calls"}})["ok"], true);
  // The 31st connection cannot have been accepted by a process limited to 20 descriptors. It is
  // either waiting in the backlog or was never made, and both give null here.
  EXPECT_TRUE(ask(held[30], {{"command", "calls"}}, 0.5).is_null()) << "waits: no descriptor to take it";
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(answersAgain(socket, 5)) << "served again once descriptors are free";

  close(input[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::remove_all(dir);
}

TEST(MediaWorldTool, LeavesFilesThatAreNoSocketAlone) {
  auto dir = std::filesystem::temp_directory_path() / ("media-world-file-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "not-a-socket").string();
  std::ofstream(path) << "keep me";
  // A path that holds an ordinary file makes start() return false. The file is read back
  // afterwards because a server that cleared the path before binding would have destroyed it.
  EXPECT_FALSE(ControlServer::start(MediaWorld::shared(), path));
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  std::filesystem::remove_all(dir);
}

}  // namespace
