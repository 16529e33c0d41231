// The media world seen through the framework stand-in, opened with dlopen and
// bound with dlsym as its callers do.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "MediaTesting.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/world/MediaWorld.h"
#include "platform/workspace/Workspace.h"
#include "tests/support/Wait.h"

using namespace oxmere;

using namespace std::chrono_literals;

using namespace media_testing;
using platform::dispatch::Queue;
using platform::media::FunctionBehaviour;
using platform::media::MediaApplication;
using platform::media::MediaItem;
using platform::media::MediaPlayer;
using platform::media::MediaWorld;
using platform::media::QueueFault;
using platform::media::RuntimeFault;
namespace ws = platform::workspace;
using objc::Ref;

namespace {

// Seven bytes, against two for the second item's artwork, so a byte count alone tells which item's
// image came back.
const std::vector<uint8_t> kArtwork = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};

MediaItem item(std::string id, std::string title, std::string artist = "Artist") {
  MediaItem i;
  i.identifier = std::move(id);
  i.title = std::move(title);
  i.artist = std::move(artist);
  return i;
}

// Drives the framework's functions against the one shared MediaWorld. Because that world outlives
// each test, it is reset both before and after. Registration for notifications survives reset(),
// so it has to be forgotten separately. Replies arrive asynchronously on a queue created for each
// test, and tests collect them in Box objects.
class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(framework().handle) << dlerror();
    world.reset();
    world.forgetRegistration();
    replies = Queue::create("com.oxmere.test.replies");
  }
  void TearDown() override {
    // The streamed front() is evaluated only when the check fails, that is when the list has an
    // entry, so it isn't called on an empty list.
    EXPECT_TRUE(objc::runtimeMisuses().empty()) << objc::runtimeMisuses().front();
    world.reset();
    world.forgetRegistration();
  }

  // Music (a system media application, playing, with a queue and artwork) and a
  // paused browser without content item identifiers.
  void launchTwoPlayers() {
    MediaApplication music;
    music.pid = 501;
    music.bundleIdentifier = "com.apple.Music";
    music.name = "Music";
    music.category = "public.app-category.music";
    music.systemMediaApplication = true;
    music.clientDisplayName = "Music";
    MediaPlayer p;
    // Three items, of which the first two have artwork and the third has none. Item A is current,
    // in state 1 (playing) at 12 seconds; later tests compare against these values.
    p.items = {item("A", "First"), item("B", "Second"), item("C", "Third")};
    p.items[0].album = "Album";
    p.items[0].duration = 215.5;
    p.items[0].artwork = kArtwork;
    p.items[1].artwork = std::vector<uint8_t>{9, 9};
    p.current = 0;
    p.playbackState = 1;
    p.elapsed = 12;
    // Pairs of command number and enabled flag. Command 5 is the one disabled entry, at index 4,
    // and tests rely on both facts.
    p.supportedCommands = {{0, true}, {1, true}, {2, true}, {4, true}, {5, false}, {24, true}, {131, true}};
    music.player = p;
    world.launch(music);

    MediaApplication browser;
    browser.pid = 602;
    browser.bundleIdentifier = "com.example.browser";
    browser.name = "Browser";
    browser.parentBundleIdentifier = "com.example.browser.parent";
    MediaPlayer b;
    b.items = {item("", "Clip", "Channel")};
    b.current = 0;
    // State 2 is paused. The browser also has no client display name but does have a parent
    // bundle, the opposite of Music, so the client list shows each optional field both present and
    // absent.
    b.playbackState = 2;
    browser.player = b;
    world.launch(browser);
  }

  // A reference to the shared world, not a copy: changes made here are what the framework's
  // functions answer from.
  MediaWorld& world = MediaWorld::shared();
  std::shared_ptr<Queue> replies;
};

TEST_F(Framework, ExportsTheFunctionsAndConstantsByName) {
  for (const char* name :
       {"MRMediaRemoteGetNowPlayingInfo", "MRMediaRemoteGetNowPlayingApplicationPID",
        "MRMediaRemoteGetNowPlayingApplicationDisplayID", "MRMediaRemoteGetNowPlayingApplicationIsPlaying",
        "MRMediaRemoteGetNowPlayingClient", "MRMediaRemoteGetNowPlayingClients",
        "MRNowPlayingClientGetProcessIdentifier", "MRNowPlayingClientGetDisplayName",
        "MRNowPlayingClientGetParentAppBundleIdentifier", "MRMediaRemoteGetNowPlayingInfoForPlayer",
        "MRNowPlayingArtworkCopyImageData", "MRMediaRemoteGetPlaybackStateForPlayer",
        "MRMediaRemoteGetSupportedCommandsForPlayer", "MRMediaRemoteCommandInfoGetCommand",
        "MRMediaRemoteCommandInfoGetEnabled", "MRMediaRemoteSendCommandToPlayer",
        "MRMediaRemoteRegisterForNowPlayingNotifications",
        "MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync"}) {
    EXPECT_TRUE(framework().has(name)) << name;
  }
  for (const char* name :
       {"kMRMediaRemoteOptionPlaybackPosition", "kMRMediaRemoteOptionNowPlayingContentItemID",
        "kMRMediaRemoteOptionContentItemID", "kMRMediaRemoteOptionPlaybackQueueOffset",
        "kMRMediaRemotePlayerPlaybackStateDidChangeNotification"}) {
    // Each exported constant holds its own name as its value, so one list serves for both the
    // lookup and the comparison.
    EXPECT_EQ(framework().constant(name), name);
  }
  // Loading the framework made its classes known.
  for (const char* name : {"MRPlayerPath", "MRClient", "MRPlaybackQueueRequest"}) {
    EXPECT_NE(objc::NSClassFromString(name), nullptr) << name;
  }
}

TEST_F(Framework, AnswersForTheSystemClientOnTheCallersQueue) {
  auto getInfo =
      framework().function<MRMediaRemoteGetNowPlayingInfoFunction>("MRMediaRemoteGetNowPlayingInfo");
  auto getPID = framework().function<MRMediaRemoteGetNowPlayingApplicationPIDFunction>(
      "MRMediaRemoteGetNowPlayingApplicationPID");
  auto getDisplayID = framework().function<MRMediaRemoteGetNowPlayingApplicationDisplayIDFunction>(
      "MRMediaRemoteGetNowPlayingApplicationDisplayID");
  auto getIsPlaying = framework().function<MRMediaRemoteGetNowPlayingApplicationIsPlayingFunction>(
      "MRMediaRemoteGetNowPlayingApplicationIsPlaying");

  // The callbacks in ask() hold references to these boxes, so an Answers object has to live until
  // its replies have arrived.
  struct Answers {
    Box<Ref<objc::NSObject>> info;
    Box<int32_t> pid;
    Box<Ref<objc::NSObject>> displayID;
    Box<bool> playing;
    Box<bool> onQueue;
  };
  auto ask = [&](Answers& a) {
    getInfo(replies, [&](MRObject info) {
      // Set before info, so once info has arrived the queue check is recorded too. It proves that
      // the callback runs on the queue that the caller passed.
      a.onQueue.set(replies->isCurrent());
      // The object is read after the callback has returned, so the callback takes its own
      // reference to it.
      a.info.set(Ref<objc::NSObject>::retain(info));
    });
    getPID(replies, [&](int32_t pid) { a.pid.set(pid); });
    getDisplayID(replies, [&](MRObject id) { a.displayID.set(Ref<objc::NSObject>::retain(id)); });
    getIsPlaying(replies, [&](bool playing) { a.playing.set(playing); });
  };

  Answers nothing;
  ask(nothing);
  // wait() gives nullopt when no reply comes in time, and that doesn't equal a null Ref. The
  // comparison therefore demands a reply whose object is null, not silence.
  EXPECT_EQ(nothing.info.wait(), Ref<objc::NSObject>());
  EXPECT_EQ(nothing.pid.wait(), 0);
  EXPECT_EQ(nothing.displayID.wait(), Ref<objc::NSObject>());
  EXPECT_EQ(nothing.playing.wait(), false);

  launchTwoPlayers();
  // Launching players doesn't choose the system client; these functions answer for whichever pid
  // is set here.
  world.setSystemClient(501);
  Answers music;
  ask(music);
  auto info = music.info.wait();
  // The first half rules out a missing reply, the second a null dictionary.
  ASSERT_TRUE(info && *info);
  auto* d = objc::as<objc::NSDictionary>(*info);
  ASSERT_TRUE(d);
  EXPECT_EQ(music.onQueue.wait(), true);
  EXPECT_EQ(objc::stringValue(d->objectForKey("kMRMediaRemoteNowPlayingInfoTitle")), "First");
  EXPECT_EQ(objc::stringValue(d->objectForKey("kMRMediaRemoteNowPlayingInfoArtist")), "Artist");
  EXPECT_EQ(objc::stringValue(d->objectForKey("kMRMediaRemoteNowPlayingInfoAlbum")), "Album");
  EXPECT_EQ(objc::numericValue(d->objectForKey("kMRMediaRemoteNowPlayingInfoDuration")), 215.5);
  EXPECT_EQ(objc::numericValue(d->objectForKey("kMRMediaRemoteNowPlayingInfoElapsedTime")), 12.0);
  // launchTwoPlayers sets neither a rate nor a timestamp, yet the answer for a playing player must
  // contain both.
  EXPECT_EQ(objc::numericValue(d->objectForKey("kMRMediaRemoteNowPlayingInfoPlaybackRate")), 1.0);
  EXPECT_TRUE(objc::as<objc::NSDate>(d->objectForKey("kMRMediaRemoteNowPlayingInfoTimestamp")));
  EXPECT_EQ(objc::stringValue(d->objectForKey("kMRMediaRemoteNowPlayingInfoContentItemIdentifier")), "A");
  // For the system client the artwork is part of the dictionary, unlike the per-player call tested
  // below, which hands it over separately.
  auto* artwork = objc::as<objc::NSData>(d->objectForKey("kMRMediaRemoteNowPlayingInfoArtworkData"));
  ASSERT_TRUE(artwork);
  EXPECT_EQ(artwork->bytes(), kArtwork);
  EXPECT_EQ(music.pid.wait(), 501);
  EXPECT_EQ(objc::stringValue(music.displayID.wait()->get()), "com.apple.Music");
  EXPECT_EQ(music.playing.wait(), true);
}

TEST_F(Framework, ReportsClientsWithTheirDetails) {
  auto getClient =
      framework().function<MRMediaRemoteGetNowPlayingClientFunction>("MRMediaRemoteGetNowPlayingClient");
  auto getClients =
      framework().function<MRMediaRemoteGetNowPlayingClientsFunction>("MRMediaRemoteGetNowPlayingClients");
  auto pidOf = framework().function<MRNowPlayingClientGetProcessIdentifierFunction>(
      "MRNowPlayingClientGetProcessIdentifier");
  auto nameOf =
      framework().function<MRNowPlayingClientGetDisplayNameFunction>("MRNowPlayingClientGetDisplayName");
  auto parentOf = framework().function<MRNowPlayingClientGetParentAppBundleIdentifierFunction>(
      "MRNowPlayingClientGetParentAppBundleIdentifier");
  launchTwoPlayers();

  // Both players are running at this point, but no system client has been set, so the answer must
  // be a null client.
  Box<Ref<objc::NSObject>> none;
  getClient(replies, [&](MRObject c) { none.set(Ref<objc::NSObject>::retain(c)); });
  EXPECT_EQ(none.wait(), Ref<objc::NSObject>());

  world.setSystemClient(602);
  Box<int32_t> system;
  // The pid is read while the callback holds the client, so only a number leaves the callback and
  // no reference is needed.
  getClient(replies, [&](MRObject c) { system.set(pidOf(c)); });
  EXPECT_EQ(system.wait(), 602);

  struct Seen {
    int32_t pid;
    std::optional<std::string> name, parent;
    bool operator==(const Seen&) const = default;
  };
  // Fetches the client list and copies each client's details into plain values inside the
  // callback, so that whole lists can be compared in one step.
  auto list = [&] {
    Box<std::vector<Seen>> seen;
    getClients(replies, [&](MRObject clients) {
      std::vector<Seen> out;
      for (const auto& c : objc::as<objc::NSArray>(clients)->objects()) {
        out.push_back(
            {pidOf(c.get()), objc::stringValue(nameOf(c.get())), objc::stringValue(parentOf(c.get()))});
      }
      seen.set(out);
    });
    // If no reply comes, the result is a single entry with pid -1. No expected list contains it,
    // so a timeout shows up as a mismatch.
    return seen.wait().value_or(std::vector<Seen>{{-1, {}, {}}});
  };
  // Clients come in launch order. Music has a display name and no parent; the browser has a parent
  // and no display name, and the missing value must read as absent, not as an empty string.
  EXPECT_EQ(list(), (std::vector<Seen>{{501, "Music", std::nullopt},
                                       {602, std::nullopt, "com.example.browser.parent"}}));

  // An explicit list may repeat pids and name processes that do not exist.
  world.setClients(std::vector<platform::media::MediaClientSpec>{
      {602, "Tab", std::nullopt}, {602, "Tab 2", "p"}, {9, {}, {}}});
  EXPECT_EQ(list(), (std::vector<Seen>{
                        {602, "Tab", std::nullopt}, {602, "Tab 2", "p"}, {9, std::nullopt, std::nullopt}}));
  // An object of another class must give pid 0.
  EXPECT_EQ(pidOf(objc::string("not a client").get()), 0);
}

TEST_F(Framework, AnswersPerPlayerThroughPlayerPaths) {
  auto infoFor = framework().function<MRMediaRemoteGetNowPlayingInfoForPlayerFunction>(
      "MRMediaRemoteGetNowPlayingInfoForPlayer");
  auto copyImage =
      framework().function<MRNowPlayingArtworkCopyImageDataFunction>("MRNowPlayingArtworkCopyImageData");
  auto stateFor = framework().function<MRMediaRemoteGetPlaybackStateForPlayerFunction>(
      "MRMediaRemoteGetPlaybackStateForPlayer");
  auto commandsFor = framework().function<MRMediaRemoteGetSupportedCommandsForPlayerFunction>(
      "MRMediaRemoteGetSupportedCommandsForPlayer");
  auto commandOf =
      framework().function<MRMediaRemoteCommandInfoGetCommandFunction>("MRMediaRemoteCommandInfoGetCommand");
  auto enabledOf =
      framework().function<MRMediaRemoteCommandInfoGetEnabledFunction>("MRMediaRemoteCommandInfoGetEnabled");
  launchTwoPlayers();
  auto music = playerPath("com.apple.Music", 501);
  auto browser = playerPath("com.example.browser", 602);
  // Pid 501 is running, but under another bundle identifier. The queries below must treat this
  // path as unknown, so a matching pid alone is not enough.
  auto wrongBundle = playerPath("com.example.other", 501);
  ASSERT_TRUE(music && browser && wrongBundle);

  Box<std::pair<Ref<objc::NSObject>, Ref<objc::NSObject>>> withArtwork, withoutArtwork, wrong;
  // Makes a callback that stores both arguments in the given box. It captures the box by
  // reference, so the box must outlive the reply, as the three above do by being waited for.
  auto keep = [](auto& box) {
    return [&box](MRObject info, MRObject artwork) {
      box.set({Ref<objc::NSObject>::retain(info), Ref<objc::NSObject>::retain(artwork)});
    };
  };
  infoFor(music.get(), true, replies, keep(withArtwork));
  infoFor(music.get(), false, replies, keep(withoutArtwork));
  infoFor(wrongBundle.get(), true, replies, keep(wrong));
  auto [info, artwork] = *withArtwork.wait();
  ASSERT_TRUE(objc::as<objc::NSDictionary>(info));
  // The per-player call passes artwork as its own second argument and must leave it out of the
  // dictionary.
  EXPECT_EQ(objc::as<objc::NSDictionary>(info)->objectForKey("kMRMediaRemoteNowPlayingInfoArtworkData"),
            nullptr);
  // A function with Copy in its name returns a reference that the caller owns. adopt takes that
  // one over, whereas retain would add another and leak the image.
  Ref<objc::NSObject> image = Ref<objc::NSObject>::adopt(copyImage(artwork.get()));
  ASSERT_TRUE(objc::as<objc::NSData>(image));
  EXPECT_EQ(objc::as<objc::NSData>(image)->bytes(), kArtwork);
  // With the flag false the artwork argument is null, although the item has artwork.
  EXPECT_EQ(withoutArtwork.wait()->second, Ref<objc::NSObject>());
  EXPECT_EQ(wrong.wait()->first, Ref<objc::NSObject>());
  EXPECT_EQ(copyImage(nullptr), nullptr);

  // One box per path, so the three replies may arrive in any order. Expected are 1 for playing, 2
  // for paused and 0 for a path that names no player.
  Box<uint32_t> playing, paused, unknown;
  stateFor(music.get(), replies, [&](uint32_t s) { playing.set(s); });
  stateFor(browser.get(), replies, [&](uint32_t s) { paused.set(s); });
  stateFor(wrongBundle.get(), replies, [&](uint32_t s) { unknown.set(s); });
  EXPECT_EQ(playing.wait(), 1u);
  EXPECT_EQ(paused.wait(), 2u);
  EXPECT_EQ(unknown.wait(), 0u);

  // Command details are read inside the callback and stored as plain pairs of number and enabled
  // flag.
  Box<std::vector<std::pair<int32_t, bool>>> commands;
  commandsFor(music.get(), replies, [&](MRObject list) {
    std::vector<std::pair<int32_t, bool>> out;
    for (const auto& c : objc::as<objc::NSArray>(list)->objects())
      out.push_back({commandOf(c.get()), enabledOf(c.get())});
    commands.set(out);
  });
  auto seen = commands.wait();
  ASSERT_TRUE(seen);
  // All seven commands are listed, the disabled one included; index 4 must be command 5 with its
  // flag false.
  EXPECT_EQ(seen->size(), 7u);
  EXPECT_EQ((*seen)[4], (std::pair<int32_t, bool>{5, false}));

  // The path's getters answer from the world's application flags.
  EXPECT_TRUE(objc::msgSend<bool>(music.get(), "isSystemMediaApplication"));
  EXPECT_FALSE(objc::msgSend<bool>(music.get(), "isSystemPodcastsApplication"));
  EXPECT_FALSE(objc::msgSend<bool>(browser.get(), "isSystemMediaApplication"));
  // Copies are new objects naming the same player.
  auto copy = objc::msgSend<Ref<objc::NSObject>>(music.get(), "copy");
  // The references differ because the copy is another object; the state query below then shows
  // that it still leads to the Music player.
  EXPECT_NE(copy, music);
  Box<uint32_t> copied;
  stateFor(copy.get(), replies, [&](uint32_t s) { copied.set(s); });
  EXPECT_EQ(copied.wait(), 1u);
}

// Each of a path's system-application getters reads its own flag of the application.
TEST_F(Framework, PathsAnswerEachSystemApplicationFlagOnItsOwn) {
  const char* const getters[] = {"isSystemMediaApplication", "isSystemPodcastsApplication",
                                 "isSystemBooksApplication"};
  // Pointers to members, kept in the same order as the getters, so that index i names a flag and
  // the getter meant to read it.
  bool MediaApplication::*const flags[] = {&MediaApplication::systemMediaApplication,
                                           &MediaApplication::systemPodcastsApplication,
                                           &MediaApplication::systemBooksApplication};
  for (int i = 0; i < 3; ++i) {
    MediaApplication app;
    app.pid = 700 + i;
    app.bundleIdentifier = "com.example.app" + std::to_string(i);
    // Sets one flag and leaves the other two at their defaults. The inner loop then expects true
    // only where i equals j: for application 1 just isSystemPodcastsApplication may answer true. A
    // getter reading the wrong flag fails on two applications.
    app.*flags[i] = true;
    world.launch(app);
    auto path = playerPath(*app.bundleIdentifier, app.pid);
    ASSERT_TRUE(path);
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(objc::msgSend<bool>(path.get(), getters[j]), i == j) << getters[j] << " of " << i;
  }
}

// One command sent to a freshly launched Music player. The results are the handler statuses
// expected in the reply, and check inspects the application once the reply is in.
struct SendCase {
  const char* name;
  int32_t command;
  std::vector<std::pair<const char*, Ref<objc::NSObject>>> options;
  std::vector<int64_t> results;
  std::function<void(const MediaApplication&)> check;
};

TEST_F(Framework, SendsCommandsWithTheirEffectsAndReplies) {
  auto send =
      framework().function<MRMediaRemoteSendCommandToPlayerFunction>("MRMediaRemoteSendCommandToPlayer");
  // These strings must outlive the table below, because its option keys are pointers into them.
  const std::string itemOption = *framework().constant("kMRMediaRemoteOptionNowPlayingContentItemID");
  const std::string position = *framework().constant("kMRMediaRemoteOptionPlaybackPosition");
  const std::string offset = *framework().constant("kMRMediaRemoteOptionPlaybackQueueOffset");
  const std::string contentItem = *framework().constant("kMRMediaRemoteOptionContentItemID");
  auto playing = [](const MediaApplication& a) { return a.player->playbackState == 1; };
  // Looks up the current item's identifier; it needs a player with a current item, which
  // launchTwoPlayers provides.
  auto at = [](const MediaApplication& a) { return a.player->items[*a.player->current].identifier; };

  // Each case starts from Music playing item A at 12 seconds. The results show 0 for a command
  // carried out, 1 when the named item isn't the one found, and 2 for a command that is disabled
  // or lacks its position. With A at index 0, offset 2 reaches C and matches the identifier;
  // offset 1 reaches B, so asking for C there is refused and A stays current.
  const SendCase cases[] = {
      {"pause", 1, {}, {0}, [&](const MediaApplication& a) { EXPECT_FALSE(playing(a)); }},
      {"toggle", 2, {}, {0}, [&](const MediaApplication& a) { EXPECT_FALSE(playing(a)); }},
      {"play with the right item",
       0,
       {{itemOption.c_str(), objc::string("A")}},
       {0},
       [&](const MediaApplication& a) { EXPECT_TRUE(playing(a)); }},
      {"pause of another item",
       1,
       {{itemOption.c_str(), objc::string("B")}},
       {1},
       [&](const MediaApplication& a) { EXPECT_TRUE(playing(a)); }},
      {"next", 4, {}, {0}, [&](const MediaApplication& a) { EXPECT_EQ(at(a), "B"); }},
      {"previous is disabled", 5, {}, {2}, [&](const MediaApplication& a) { EXPECT_EQ(at(a), "A"); }},
      {"seek",
       24,
       {{position.c_str(), objc::number(42.5)}},
       {0},
       [&](const MediaApplication& a) { EXPECT_EQ(a.player->elapsed, 42.5); }},
      {"seek without a position",
       24,
       {},
       {2},
       [&](const MediaApplication& a) { EXPECT_EQ(a.player->elapsed, 12); }},
      {"play queue item",
       131,
       {{offset.c_str(), objc::number(2)}, {contentItem.c_str(), objc::string("C")}},
       {0},
       [&](const MediaApplication& a) { EXPECT_EQ(at(a), "C"); }},
      {"play queue item at a shifted offset",
       131,
       {{offset.c_str(), objc::number(1)}, {contentItem.c_str(), objc::string("C")}},
       {1},
       [&](const MediaApplication& a) { EXPECT_EQ(at(a), "A"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting over for each case keeps one command's effect from reaching the next, and makes the
    // count of one received command below valid.
    world.reset();
    launchTwoPlayers();
    auto path = playerPath("com.apple.Music", 501);
    auto options = objc::make<objc::NSDictionary>();
    for (const auto& [key, value] : c.options) options->setObject(value, key);
    Box<std::pair<uint32_t, Ref<objc::NSObject>>> reply;
    // A case without options passes null, not an empty dictionary, so both forms of the argument
    // are exercised.
    ASSERT_TRUE(send(c.command, options->count() ? options.get() : nullptr, path.get(), nullptr, replies,
                     [&](uint32_t status, MRObject results) {
                       reply.set({status, Ref<objc::NSObject>::retain(results)});
                     }));
    auto r = reply.wait();
    ASSERT_TRUE(r);
    // The overall status is 0 even when the player refuses the command; the refusal shows in the
    // results array.
    EXPECT_EQ(r->first, 0u);
    auto expected = objc::array();
    for (int64_t v : c.results) expected->addObject(objc::number(v));
    EXPECT_TRUE(objc::isEqual(r->second.get(), expected.get())) << r->second->description();
    c.check(*world.application(501));
    // Refused commands are recorded as well, so exactly one entry is expected in each case.
    auto received = world.receivedCommands();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].command, c.command);
    EXPECT_EQ(received[0].pid, 501);
  }
}

TEST_F(Framework, SendReportsUnknownPlayersOverridesAndLateEffects) {
  auto send =
      framework().function<MRMediaRemoteSendCommandToPlayerFunction>("MRMediaRemoteSendCommandToPlayer");
  launchTwoPlayers();
  // Sends without options and waits for the reply. Status 99 with null results stands for a reply
  // that never came; the expectations below don't accept that pair.
  auto reply = [&](const Ref<objc::NSObject>& path, int32_t command) {
    Box<std::pair<uint32_t, Ref<objc::NSObject>>> box;
    send(command, nullptr, path.get(), nullptr, replies, [&](uint32_t status, MRObject results) {
      box.set({status, Ref<objc::NSObject>::retain(results)});
    });
    return box.wait().value_or(std::pair<uint32_t, Ref<objc::NSObject>>{99, nullptr});
  };

  // The bundle identifier is right, but no process 999 was launched. That gives status 1 and no
  // results array, unlike a refusal by a player, which has status 0.
  auto unknown = reply(playerPath("com.apple.Music", 999), 0);
  EXPECT_EQ(unknown.first, 1u);
  EXPECT_EQ(unknown.second, Ref<objc::NSObject>());

  // Replaces the reply to command 4 with status 0 and two handler statuses, 3 and 0. Both must
  // come back, in that order.
  world.updatePlayer(501, [](MediaPlayer& p) { p.replies[4] = {0, std::vector<int64_t>{3, 0}}; });
  auto overridden = reply(playerPath("com.apple.Music", 501), 4);
  EXPECT_TRUE(objc::isEqual(overridden.second.get(), objc::array({objc::number(3), objc::number(0)}).get()));

  // A command that takes effect later: the reply comes at once, the change after the delay.
  world.updatePlayer(602, [](MediaPlayer& p) { p.commandDelay = 0.2s; });
  auto play = reply(playerPath("com.example.browser", 602), 0);
  EXPECT_TRUE(objc::isEqual(play.second.get(), objc::array({objc::number(0)}).get()));
  // Still paused just after the reply, because the 0.2 second delay has not run out. This read
  // must follow the reply directly, or the change could already have happened.
  EXPECT_EQ(world.application(602)->player->playbackState, 2u);
  EXPECT_TRUE(testsupport::waitUntil([&] { return world.application(602)->player->playbackState == 1; },
                                     std::chrono::seconds(2)));
}

TEST_F(Framework, WaitsWakeWhenACallOrCommandIsRecorded) {
  auto send =
      framework().function<MRMediaRemoteSendCommandToPlayerFunction>("MRMediaRemoteSendCommandToPlayer");
  launchTwoPlayers();
  // Shows first that the wait can time out, so the success below is due to the command sent from
  // the other thread.
  EXPECT_FALSE(world.waitForCommands(1, 1, 0.05s)) << "nothing sent yet";
  // Sends from a second thread because the main one blocks in waitForCommands. If the command is
  // recorded before the wait begins, the wait must succeed just the same.
  std::thread sender([&] {
    send(1, nullptr, playerPath("com.apple.Music", 501).get(), nullptr, replies, [](uint32_t, MRObject) {});
  });
  EXPECT_TRUE(world.waitForCommands(1, 1, 2s));
  EXPECT_TRUE(world.waitForCalls("MRMediaRemoteSendCommandToPlayer", 1, 2s));
  // One call was made, so waiting for a second has to time out; a call counted twice would be
  // caught here.
  EXPECT_FALSE(world.waitForCalls("MRMediaRemoteSendCommandToPlayer", 2, 0.05s));
  sender.join();
}

// Positional behaviour values are used in this order: a delay, no answer at all, a failing call,
// and an answer of null. Each function is given its own behaviour, so settings made earlier don't
// disturb the later checks.
TEST_F(Framework, FunctionsCanAnswerLateNeverOrFail) {
  auto stateFor = framework().function<MRMediaRemoteGetPlaybackStateForPlayerFunction>(
      "MRMediaRemoteGetPlaybackStateForPlayer");
  auto getClient =
      framework().function<MRMediaRemoteGetNowPlayingClientFunction>("MRMediaRemoteGetNowPlayingClient");
  auto send =
      framework().function<MRMediaRemoteSendCommandToPlayerFunction>("MRMediaRemoteSendCommandToPlayer");
  launchTwoPlayers();
  auto path = playerPath("com.apple.Music", 501);

  world.setFunctionBehaviour("MRMediaRemoteGetPlaybackStateForPlayer", {0.3s, false, false});
  Box<uint32_t> late;
  stateFor(path.get(), replies, [&](uint32_t s) { late.set(s); });
  // After 0.1 seconds the 0.3 second delay is still running, so nothing has arrived. The same box
  // is then waited on again, which works because a timeout leaves it usable.
  EXPECT_EQ(late.wait(0.1s), std::nullopt);
  EXPECT_EQ(late.wait(2.0s), 1u);

  world.setFunctionBehaviour("MRMediaRemoteGetNowPlayingClient", {0s, true, false});
  Box<bool> never;
  getClient(replies, [&](MRObject) { never.set(true); });
  // A timeout is the expected result here: nullopt means that the callback didn't run, unlike a
  // reply holding null.
  EXPECT_EQ(never.wait(0.3s), std::nullopt);

  auto getClients =
      framework().function<MRMediaRemoteGetNowPlayingClientsFunction>("MRMediaRemoteGetNowPlayingClients");
  world.setFunctionBehaviour("MRMediaRemoteGetNowPlayingClients", {0s, false, false, true});
  Box<Ref<objc::NSObject>> nullList;
  getClients(replies, [&](MRObject clients) { nullList.set(Ref<objc::NSObject>::retain(clients)); });
  // The callback does run this time, with a null list.
  EXPECT_EQ(nullList.wait(), Ref<objc::NSObject>());

  world.setFunctionBehaviour("MRMediaRemoteSendCommandToPlayer", {0s, false, true});
  Box<bool> called;
  // A failing send returns false to its caller. The call itself is still counted, but no command
  // is recorded and Music goes on playing, so the failure happens before the player is reached.
  EXPECT_FALSE(send(1, nullptr, path.get(), nullptr, replies, [&](uint32_t, MRObject) { called.set(true); }));
  EXPECT_TRUE(world.receivedCommands().empty());
  EXPECT_EQ(world.calls()["MRMediaRemoteSendCommandToPlayer"], 1);
  EXPECT_EQ(world.application(501)->player->playbackState, 1u);
}

// Contrasts with the failing send above: here the call succeeds and the player pauses, but the
// reply has status 0 and a null results object. A caller can't conclude from missing results that
// the command had no effect.
TEST_F(Framework, SendWithANullBehaviourLosesTheAnswerButReachesThePlayer) {
  auto send =
      framework().function<MRMediaRemoteSendCommandToPlayerFunction>("MRMediaRemoteSendCommandToPlayer");
  launchTwoPlayers();
  world.setFunctionBehaviour("MRMediaRemoteSendCommandToPlayer", {0s, false, false, true});
  Box<std::pair<uint32_t, Ref<objc::NSObject>>> reply;
  ASSERT_TRUE(send(1, nullptr, playerPath("com.apple.Music", 501).get(), nullptr, replies,
                   [&](uint32_t status, MRObject results) {
                     reply.set({status, Ref<objc::NSObject>::retain(results)});
                   }));
  auto answered = reply.wait();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->first, 0u);
  EXPECT_EQ(answered->second, Ref<objc::NSObject>()) << "no handler statuses";
  auto received = world.receivedCommands();
  ASSERT_EQ(received.size(), 1u);
  // The command log records the answer actually given, so it too has no results.
  EXPECT_EQ(received[0].reply.results, std::nullopt) << "logged as answered";
  EXPECT_EQ(world.application(501)->player->playbackState, 2u) << "the pause took effect";
}

// Builds and sends a queue request the way a careful caller does: every class
// and method looked up by name, encodings checked before calling.
Ref<objc::NSObject> queueRequest(bool artwork) {
  objc::Class* cls = objc::NSClassFromString("MRPlaybackQueueRequest");
  if (!cls) return nullptr;
  objc::SEL make = objc::NSSelectorFromString("defaultPlaybackQueueRequestWithRange:");
  objc::Method method = objc::class_getClassMethod(cls, make);
  // The range is passed by value, so the method must really take a structure of two 64-bit
  // unsigned integers. Calling an implementation through a mismatched signature is undefined.
  if (!method || objc::method_getTypeEncoding(method).find("{_NSRange=QQ}") == std::string::npos)
    return nullptr;
  // Asks for up to 21 items, starting at the playing one; the test with 30 items expects this
  // limit.
  auto request = objc::callImplementation<Ref<objc::NSObject>>(objc::method_getImplementation(method), cls,
                                                               make, objc::NSRange{0, 21});
  // Calls a setter after checking its encoding. The value's type is deduced from the argument, so
  // it has to agree with the encoding given: true goes with B, and 96.0 with d. A plain 96 would
  // be passed as an int to a method that expects a double.
  auto set = [&](const char* selector, const char* encoding, auto value) {
    objc::SEL sel = objc::NSSelectorFromString(selector);
    objc::Method m = objc::class_getInstanceMethod(objc::object_getClass(request.get()), sel);
    // rfind with position 0 finds a match at the very start or not at all, so this tests for a
    // prefix.
    if (!m || objc::method_getTypeEncoding(m).rfind(encoding, 0) != 0) return false;
    objc::callImplementation(objc::method_getImplementation(m), request.get(), sel, value);
    return true;
  };
  if (!set("setIncludeMetadata:", "v20@0:8B16", true) || !set("setIncludeInfo:", "v20@0:8B16", true))
    return nullptr;
  // Artwork is requested by giving it a size. Without these two calls the entries come back with
  // no image.
  if (artwork &&
      (!set("setArtworkWidth:", "v24@0:8d16", 96.0) || !set("setArtworkHeight:", "v24@0:8d16", 96.0))) {
    return nullptr;
  }
  return request;
}

// Optional fields keep a value that the queue didn't supply apart from one that is empty.
struct QueueEntry {
  std::optional<std::string> id, title, artist;
  std::optional<size_t> artworkBytes;
};

// Copies a queue object into plain values using its getters by name. The queue must not be null
// and has to answer contentItems with an array. Missing metadata or artwork leaves the matching
// fields unset, so tests can check for absence.
std::vector<QueueEntry> entriesOf(objc::NSObject* queue) {
  auto get = [](objc::NSObject* o, const char* s) {
    return objc::performSelector(o, objc::NSSelectorFromString(s));
  };
  std::vector<QueueEntry> out;
  // Holding the array in a local reference keeps it and its items alive through the loop.
  auto items = get(queue, "contentItems");
  for (const auto& entry : objc::as<objc::NSArray>(items)->objects()) {
    QueueEntry e;
    e.id = objc::stringValue(get(entry.get(), "identifier").get());
    if (auto metadata = get(entry.get(), "metadata")) {
      e.title = objc::stringValue(get(metadata.get(), "title").get());
      e.artist = objc::stringValue(get(metadata.get(), "trackArtistName").get());
    }
    if (auto artwork = get(entry.get(), "artwork")) {
      auto data = get(artwork.get(), "imageData");
      if (auto* d = objc::as<objc::NSData>(data)) e.artworkBytes = d->length();
    }
    out.push_back(e);
  }
  return out;
}

TEST_F(Framework, AnswersQueueRequestsBuiltThroughTheClassRuntime) {
  auto requestQueue = framework().function<MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSyncFunction>(
      "MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync");
  launchTwoPlayers();
  auto path = playerPath("com.apple.Music", 501);
  // Builds a new request for each call and returns the queue and the error together. A reply that
  // never comes gives two nulls, so the checks for a queue or an NSError fail on it.
  auto ask = [&](bool artwork) {
    Box<std::pair<Ref<objc::NSObject>, Ref<objc::NSObject>>> box;
    auto request = queueRequest(artwork);
    EXPECT_TRUE(request);
    requestQueue(request.get(), path.get(), replies, [&](MRObject queue, MRObject error) {
      box.set({Ref<objc::NSObject>::retain(queue), Ref<objc::NSObject>::retain(error)});
    });
    return box.wait().value_or(std::pair<Ref<objc::NSObject>, Ref<objc::NSObject>>{});
  };

  auto plain = ask(false);
  ASSERT_TRUE(plain.first);
  auto entries = entriesOf(plain.first.get());
  // The range asks for 21 items but the queue has three; a short queue is returned as it is.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "A");  // the playing item comes first
  EXPECT_EQ(entries[1].title, "Second");
  EXPECT_EQ(entries[1].artist, "Artist");
  EXPECT_EQ(entries[1].artworkBytes, std::nullopt);  // no artwork asked for

  auto covers = entriesOf(ask(true).first.get());
  // The same queue with artwork requested: seven bytes, two bytes, and nothing for the third item,
  // which has no image.
  EXPECT_EQ(covers[0].artworkBytes, kArtwork.size());
  EXPECT_EQ(covers[1].artworkBytes, 2u);
  EXPECT_EQ(covers[2].artworkBytes, std::nullopt);

  std::vector<MediaItem> many;
  // Thirty items, more than the 21 requested, so that the effect of the range becomes visible.
  for (int i = 0; i < 30; ++i) many.push_back(item("I" + std::to_string(i), "T"));
  world.setQueue(501, many, 0);
  EXPECT_EQ(entriesOf(ask(false).first.get()).size(), 21u);
  // Each fault replaces the previous one. Ignoring the range returns all 30 items, skipping the
  // current one makes I1 the first entry, and an error gives a null queue with an NSError.
  world.updatePlayer(501, [](MediaPlayer& p) { p.queueFault = QueueFault::ignoreRange; });
  EXPECT_EQ(entriesOf(ask(false).first.get()).size(), 30u);
  world.updatePlayer(501, [](MediaPlayer& p) { p.queueFault = QueueFault::skipCurrent; });
  EXPECT_EQ(entriesOf(ask(false).first.get())[0].id, "I1");
  world.updatePlayer(501, [](MediaPlayer& p) { p.queueFault = QueueFault::error; });
  auto failed = ask(false);
  EXPECT_EQ(failed.first, Ref<objc::NSObject>());
  EXPECT_TRUE(objc::as<objc::NSError>(failed.second));
}

TEST_F(Framework, ArtworkDelayHoldsOnlyCallsThatAskForArtwork) {
  auto infoFor = framework().function<MRMediaRemoteGetNowPlayingInfoForPlayerFunction>(
      "MRMediaRemoteGetNowPlayingInfoForPlayer");
  auto requestQueue = framework().function<MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSyncFunction>(
      "MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync");
  launchTwoPlayers();
  auto path = playerPath("com.apple.Music", 501);
  constexpr double hold = 0.4;
  world.setFunctionBehaviour("MRMediaRemoteGetNowPlayingInfoForPlayer",
                             FunctionBehaviour{.artworkDelay = platform::foundation::Duration(hold)});
  world.setFunctionBehaviour("MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync",
                             FunctionBehaviour{.artworkDelay = platform::foundation::Duration(hold)});

  // Replies in order of arrival, with their time since the calls.
  struct Arrivals {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, double>> list;
  };
  // Shared ownership, captured by value in note: if the wait below gives up and the test returns,
  // a late reply still writes to memory that exists.
  auto arrivals = std::make_shared<Arrivals>();
  // Taken before the first call, so a measured time can't be shorter than the delay that the reply
  // went through.
  const auto start = std::chrono::steady_clock::now();
  auto note = [arrivals, start](std::string what) {
    // The time is measured under the lock, so the list's order and its times agree.
    std::lock_guard lock(arrivals->mutex);
    arrivals->list.emplace_back(
        std::move(what), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    arrivals->arrived.notify_all();
  };
  // The calls that ask for artwork go first, yet answer last.
  infoFor(path.get(), true, replies, [note](MRObject info, MRObject art) {
    note(info && art ? "info with artwork" : "info with artwork missing");
  });
  requestQueue(queueRequest(true).get(), path.get(), replies,
               [note](MRObject queue, MRObject) { note(queue ? "queue with artwork" : "no queue"); });
  infoFor(path.get(), false, replies, [note](MRObject info, MRObject) { note(info ? "info" : "no info"); });
  requestQueue(queueRequest(false).get(), path.get(), replies,
               [note](MRObject queue, MRObject) { note(queue ? "queue" : "no queue"); });
  std::unique_lock lock(arrivals->mutex);
  // The lock is held again when the wait returns and stays held to the end of the test, so the
  // list can be read directly.
  ASSERT_TRUE(arrivals->arrived.wait_for(lock, std::chrono::seconds(3), [&] {
    return arrivals->list.size() == 4;
  })) << "replies missing";
  // The two functions may answer in either order within each pair, so the pairs are compared as
  // sets; what counts is that both plain replies precede both held ones.
  std::set<std::string> plain = {arrivals->list[0].first, arrivals->list[1].first};
  std::set<std::string> held = {arrivals->list[2].first, arrivals->list[3].first};
  EXPECT_EQ(plain, (std::set<std::string>{"info", "queue"}));
  EXPECT_EQ(held, (std::set<std::string>{"info with artwork", "queue with artwork"}));
  // Entry 2 is the earlier of the held replies, so entry 3 can't be under the delay either.
  EXPECT_GE(arrivals->list[2].second, hold);
  EXPECT_EQ(world.calls()["MRMediaRemoteGetNowPlayingInfoForPlayer"], 2);
}

TEST_F(Framework, PresentsMissingClassesMethodsAndWrongEncodingsUntilReset) {
  // The fields are the kind of fault, the class, the method, whether it is a class method, and the
  // replacement encoding; those that a fault doesn't need are left empty or false.
  world.applyRuntimeFault({RuntimeFault::Kind::removeClass, "MRClient", "", false, ""});
  world.applyRuntimeFault({RuntimeFault::Kind::removeMethod, "MRPlayerPath", "localPlayerPath", true, ""});
  // Claims that the setter takes a double. queueRequest looks for the prefix v20@0:8B16, finds
  // v24@0:8d16 and gives up without calling it.
  world.applyRuntimeFault({RuntimeFault::Kind::typeEncoding, "MRPlaybackQueueRequest",
                           "setIncludeMetadata:", false, "v24@0:8d16"});
  EXPECT_EQ(objc::NSClassFromString("MRClient"), nullptr);
  EXPECT_EQ(playerPath("com.apple.Music", 501), nullptr);
  EXPECT_EQ(objc::class_getClassMethod(objc::NSClassFromString("MRPlayerPath"),
                                       objc::NSSelectorFromString("localPlayerPath")),
            nullptr);
  EXPECT_EQ(queueRequest(false), nullptr);  // the careful caller refuses the encoding

  // The reset must undo the faults in the class runtime, which all tests share; one left in place
  // would break later tests.
  world.reset();
  EXPECT_NE(objc::NSClassFromString("MRClient"), nullptr);
  EXPECT_TRUE(queueRequest(false));
}

TEST_F(Framework, PostsNotificationsOnceRegistered) {
  auto registerFor = framework().function<MRMediaRemoteRegisterForNowPlayingNotificationsFunction>(
      "MRMediaRemoteRegisterForNowPlayingNotifications");
  auto& center = ws::NotificationCenter::defaultCenter();
  Box<bool> stateChanged, queueChanged;
  auto a = center.addObserver(*framework().constant("kMRMediaRemotePlayerPlaybackStateDidChangeNotification"),
                              nullptr, nullptr,
                              [&](const ws::Notification&) { stateChanged.set(replies->isCurrent()); });
  auto b = center.addObserver("kMRMediaRemoteNowPlayingPlaybackQueueDidChangeNotification", nullptr, nullptr,
                              [&](const ws::Notification&) { queueChanged.set(true); });
  launchTwoPlayers();
  // A real change of state before registration, to prove that nothing is posted without it. It
  // also leaves Music paused, so that play() below changes the state again.
  world.pause(501);
  EXPECT_TRUE(world.postedNotifications().empty());

  registerFor(replies);
  EXPECT_TRUE(world.notificationsRegistered());
  world.play(501);
  EXPECT_EQ(stateChanged.wait(), true);  // posted from the registration queue
  world.setQueue(501, {item("Z", "Other")}, 0);
  EXPECT_EQ(queueChanged.wait(), true);
  auto posted = world.postedNotifications();
  // These two have no observer, so they are looked for in the world's own record of what it
  // posted.
  for (const char* name : {"kMRMediaRemotePlayerIsPlayingDidChangeNotification",
                           "kMRMediaRemotePlayerNowPlayingInfoDidChangeNotification"}) {
    EXPECT_NE(std::find(posted.begin(), posted.end(), name), posted.end()) << name;
  }
  // The callbacks refer to the local boxes, so the observers must be removed before the boxes go
  // out of scope.
  center.removeObserver(a);
  center.removeObserver(b);
}

TEST_F(Framework, RegistrationSurvivesAResetThatTellsEveryPlayerLeft) {
  auto registerFor = framework().function<MRMediaRemoteRegisterForNowPlayingNotificationsFunction>(
      "MRMediaRemoteRegisterForNowPlayingNotifications");
  auto& center = ws::NotificationCenter::defaultCenter();
  std::mutex mutex;
  std::condition_variable arrived;
  // A multiset keeps repeats, so the number of times a name was posted can be counted.
  std::multiset<std::string> seen;
  std::vector<std::shared_ptr<ws::NotificationCenter::Observer>> observers;
  for (const char* name : {"kMRMediaRemoteNowPlayingApplicationClientStateDidChange",
                           "kMRMediaRemoteNowPlayingApplicationDidChangeNotification"}) {
    // The name is captured by value because the loop variable changes; the mutex, the condition
    // and the set are shared by reference.
    observers.push_back(center.addObserver(name, nullptr, nullptr, [&, name](const ws::Notification&) {
      std::lock_guard lock(mutex);
      seen.insert(name);
      arrived.notify_all();
    }));
  }
  // Waits for at least the given count, since one action may post the same name more than once.
  auto awaitSeen = [&](const char* name, size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(2), [&] { return seen.count(name) >= count; });
  };
  launchTwoPlayers();
  world.setSystemClient(501);
  // Registration comes after the players and the system client are set up, so the first
  // notifications heard are those caused by the reset.
  registerFor(replies);

  world.reset();
  EXPECT_TRUE(world.notificationsRegistered());
  EXPECT_TRUE(awaitSeen("kMRMediaRemoteNowPlayingApplicationClientStateDidChange", 1)) << "players left";
  EXPECT_TRUE(awaitSeen("kMRMediaRemoteNowPlayingApplicationDidChangeNotification", 1)) << "client left";
  launchTwoPlayers();
  EXPECT_TRUE(awaitSeen("kMRMediaRemoteNowPlayingApplicationClientStateDidChange", 2)) << "still heard";

  world.forgetRegistration();
  // Notifications posted earlier are still in the record, so the test compares sizes around the
  // pause instead of expecting an empty list.
  const size_t posted = world.postedNotifications().size();
  world.pause(501);
  EXPECT_EQ(world.postedNotifications().size(), posted) << "nothing posted once forgotten";
  for (auto& observer : observers) center.removeObserver(observer);
}

TEST_F(Framework, QuittingApplicationsLeaveTheWorkspace) {
  launchTwoPlayers();
  auto& workspace = ws::Workspace::shared();
  ASSERT_EQ(workspace.runningApplications().size(), 2u);
  // This reference keeps the application object usable after the quit, when the workspace no
  // longer finds it by pid.
  auto browser = workspace.runningApplication(602);
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->localizedName(), "Browser");
  auto bundle = ws::Bundle::bundleWithURL(*workspace.runningApplication(501)->bundleURL());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(objc::stringValue(bundle->objectForInfoDictionaryKey("LSApplicationCategoryType")),
            "public.app-category.music");

  // The callback below stores -1 if the notification carries no application, which keeps that case
  // apart from a notification that never arrives.
  Box<int32_t> terminated;
  auto observer = workspace.notificationCenter().addObserver(
      ws::NSWorkspaceDidTerminateApplicationNotification, nullptr, replies, [&](const ws::Notification& n) {
        auto* app = objc::as<ws::RunningApplication>(n.userInfo->objectForKey(ws::NSWorkspaceApplicationKey));
        terminated.set(app ? app->processIdentifier() : -1);
      });
  // Makes the browser the system client first, so that its quit also has to clear that role.
  world.setSystemClient(602);
  ASSERT_TRUE(world.quit(602));
  EXPECT_EQ(terminated.wait(), 602);
  EXPECT_TRUE(browser->isTerminated());
  EXPECT_EQ(workspace.runningApplication(602), nullptr);
  EXPECT_EQ(world.systemClient(), std::nullopt);
  workspace.notificationCenter().removeObserver(observer);

  // An application without a bundle identifier is known by its bundle's.
  MediaApplication helper;
  // Neither a pid nor a bundle identifier is set: launch() returns the pid, and the bundle's path
  // is derived from the name as /Applications/Helper.app.
  helper.name = "Helper";
  helper.infoPlist = objc::dictionary({{"CFBundleIdentifier", objc::string("com.example.helper")}});
  int32_t pid = world.launch(helper);
  // The running application must not borrow the identifier from its bundle;
  // resolvedBundleIdentifier() is what falls back to the info dictionary.
  EXPECT_FALSE(workspace.runningApplication(pid)->bundleIdentifier());
  EXPECT_EQ(ws::Bundle::bundleWithURL("/Applications/Helper.app")->bundleIdentifier(), "com.example.helper");
  EXPECT_EQ(world.application(pid)->resolvedBundleIdentifier(), "com.example.helper");
}

// Opens separately built libraries instead of the fixture's framework, so missing symbols are real
// lookup failures. Each absence is paired, where it matters, with a symbol that is still there.
TEST(FrameworkVariants, LackTheSymbolsTheyLeaveOut) {
  const std::string dir = OXMERE_MEDIA_REMOTE_VARIANTS;
  Library noQueue(dir + "/no-queue/MediaRemote");
  ASSERT_TRUE(noQueue.handle) << dlerror();
  EXPECT_FALSE(noQueue.has("MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync"));
  EXPECT_TRUE(noQueue.has("MRMediaRemoteGetNowPlayingInfoForPlayer"));

  Library noNotifications(dir + "/no-notifications/MediaRemote");
  // The library's other exports aren't checked here, only that the registration function can't be
  // found.
  EXPECT_FALSE(noNotifications.has("MRMediaRemoteRegisterForNowPlayingNotifications"));

  Library noPosition(dir + "/no-position-option/MediaRemote");
  EXPECT_FALSE(noPosition.has("kMRMediaRemoteOptionPlaybackPosition"));
  EXPECT_EQ(noPosition.constant("kMRMediaRemoteOptionNowPlayingContentItemID"),
            "kMRMediaRemoteOptionNowPlayingContentItemID");

  // The symbol exists but its value is null. Callers must tell this from a missing symbol: has()
  // is true while constant() gives nullopt.
  Library nullPosition(dir + "/null-position-option/MediaRemote");
  EXPECT_TRUE(nullPosition.has("kMRMediaRemoteOptionPlaybackPosition"));
  EXPECT_EQ(nullPosition.constant("kMRMediaRemoteOptionPlaybackPosition"), std::nullopt);

  // This library opens, so its handle is valid although the lookup fails; the missing path below
  // already fails when opened and leaves a null handle.
  Library empty(dir + "/empty/MediaRemote");
  ASSERT_TRUE(empty.handle);
  EXPECT_FALSE(empty.has("MRMediaRemoteGetNowPlayingInfo"));

  Library missing(dir + "/no-such-variant/MediaRemote");
  EXPECT_EQ(missing.handle, nullptr);
}

}  // namespace
