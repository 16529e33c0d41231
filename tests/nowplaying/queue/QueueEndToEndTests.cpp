// End-to-end runs of the up-next queue in watch mode against the simulated media
// world, on virtual time.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>

#include "platform/foundation/Base64.h"
#include "platform/workspace/NotificationCenter.h"
#include "tests/nowplaying/front/WatchSession.h"
#include "tests/platform/imageio/TestPictures.h"

using namespace oxmere;

using namespace std::chrono_literals;

namespace {

using namespace nowplaying_test;
using json = nlohmann::json;
using World = WatchSession;
using Host = WatchSession;

constexpr const char* kQueueFunction = "MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync";
constexpr const char* kQueueChanged = "kMRMediaRemoteNowPlayingPlaybackQueueDidChangeNotification";
const std::string R = "11111111-2222-3333-4444-555555555555";
const std::string S = "66666666-7777-8888-9999-AAAAAAAAAAAA";
const json kAllCommands = {0, 1, 2, 4, 5, 24, 131};

// Music, the system client, playing the first of `items`; `player` keys replace the
// player's defaults.
json music(json items, json player = json::object()) {
  json defaults = {{"state", "playing"},
                   {"items", std::move(items)},
                   {"current", 0},
                   {"rate", 1.0},
                   {"commands", kAllCommands}};
  defaults.update(player);
  return {{"applications",
           {{{"pid", 501},
             {"bundleIdentifier", "com.apple.Music"},
             {"name", "Music"},
             {"systemMediaApplication", true},
             {"player", defaults}}}},
          {"systemClient", 501}};
}

json entry(const std::string& id, const std::optional<imageio_test::Bytes>& artwork = std::nullopt) {
  json item = {{"id", id}, {"title", "Title " + id}};
  if (artwork) item["artwork"] = {{"$data", platform::foundation::Base64::encode(*artwork)}};
  return item;
}

// Items with small real pictures.
json pictured(const std::vector<std::string>& ids) {
  static const imageio_test::Bytes picture = imageio_test::jpeg(120, 80);
  json items = json::array();
  for (const auto& id : ids) items.push_back(entry(id, picture));
  return items;
}

auto forRequest(const std::string& request) {
  return [request](const json& o) { return o.is_object() && o.value("queueRequest", "") == request; };
}

bool hasCovers(const json& o) {
  if (o.contains("currentArtworkBase64")) return true;
  for (const auto& item : o.value("queueItems", json::array()))
    if (item.contains("artworkBase64")) return true;
  return false;
}

std::vector<std::string> ids(const json& o) {
  std::vector<std::string> out;
  for (const auto& item : o.value("queueItems", json::array())) out.push_back(item.value("id", ""));
  return out;
}

std::string b64(const std::string& text) {
  return platform::foundation::Base64::encode(std::string_view(text));
}

// How many times the world received command `number`.
int commandCount(World& world, int number) {
  int n = 0;
  for (const auto& c : world.commands()) n += c.value("command", -1) == number;
  return n;
}

// How often the world was asked for `function`.
int calls(World& world, const char* function) { return world.calls(function); }

// Whether a line for `request` was written so far, with covers when `covered`.
bool wrote(World& world, const std::string& request, bool covered = false) {
  for (const auto& line : world.written())
    if (forRequest(request)(line) && (!covered || hasCovers(line))) return true;
  return false;
}

// The lines written until one passes `stop` (included, last); ends early, without such
// a line, after `timeout` of virtual time.
template <typename F>
std::vector<json> linesUntil(Host& host, F stop,
                             platform::foundation::Duration timeout = platform::foundation::Duration(5)) {
  std::vector<json> lines;
  host.lineWhere(
      [&](const json& o) {
        lines.push_back(o);
        return stop(o);
      },
      timeout);
  return lines;
}

// A world and a watching host that has published its first now-playing object.
struct Session : WatchSession {
  World& world = *this;
  Host& host = *this;
  explicit Session(const json& scenario) : WatchSession(scenario) {
    EXPECT_TRUE(lineWhere([](const json& o) { return o.contains("playbackRevision"); }, 15s).is_object());
  }
  // Starts observing `request`; its plain queue object.
  json queue(const std::string& request) {
    send("queue " + request + "\n");
    return lineWhere(forRequest(request), 10s);
  }
  // Starts observing `request` and waits for its plain object and its cover pass.
  json queueWithCovers(const std::string& request) {
    json plain = queue(request);
    EXPECT_TRUE(plain.is_object());
    json covered = lineWhere(forRequest(request));
    EXPECT_TRUE(covered.is_object());
    EXPECT_TRUE(waitForCalls(kQueueFunction, 2));
    return covered;
  }
};

TEST(QueueEndToEnd, PublishesAndPlaysAnItem) {
  World world(music(
      {{{"id", "A"}, {"title", "One"}}, {{"id", "B"}, {"title", "Two"}}, {{"id", "C"}, {"title", "Three"}}}));
  Host& host = world;
  ASSERT_TRUE(host.lineWhere([](const json& o) { return o.contains("playbackRevision"); }).is_object());
  const std::string request = "11111111-2222-3333-4444-555555555555";
  host.send("queue " + request + "\n");
  json queue = host.lineWhere([&](const json& o) { return o.value("queueRequest", "") == request; });
  ASSERT_TRUE(queue.is_object());
  EXPECT_EQ(queue["queueAvailable"], true);
  EXPECT_EQ(queue["currentIdentifier"], "A");
  ASSERT_EQ(queue["queueItems"].size(), 2u);
  EXPECT_EQ(queue["queueCanPlay"], true);

  // A list that shifted since it was shown is refused without sending.
  host.send("queue-play " + request + " 501 1 " + b64("A") + " " + b64("C") + "\n");
  json refused = host.lineWhere([&](const json& o) { return o.contains("queueAction"); });
  EXPECT_EQ(refused["queueActionOK"], false);
  EXPECT_EQ(commandCount(world, 131), 0);

  host.send("queue-play " + request + " 501 2 " + b64("A") + " " + b64("C") + "\n");
  json played = host.lineWhere([&](const json& o) { return o.contains("queueAction"); });
  EXPECT_EQ(played["queueAction"], request);
  EXPECT_EQ(played["queueActionOK"], true);
  EXPECT_EQ(commandCount(world, 131), 1);
}

TEST(QueueEndToEnd, RepublishesAFreshObjectOnQueueAndTrackChanges) {
  struct Case {
    std::string name;
    json suppress;
    json change;
    std::string current;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"queue-change notification",
       json::array(),
       {{"command", "post"}, {"name", kQueueChanged}},
       "A",
       {"B", "C"}},
      {"queue changed",
       json::array(),
       {{"command", "queue"}, {"pid", 501}, {"items", {entry("A"), entry("X"), entry("Y")}}, {"current", 0}},
       "A",
       {"X", "Y"}},
      {"track changed without a queue notification",
       json::array({kQueueChanged}),
       {{"command", "queue"}, {"pid", 501}, {"items", {entry("A"), entry("B"), entry("C")}}, {"current", 1}},
       "B",
       {"C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json scenario = music({entry("A"), entry("B"), entry("C")});
    scenario["suppressNotifications"] = c.suppress;
    Session session(scenario);
    EXPECT_FALSE(hasCovers(session.queueWithCovers(R))) << "no pictures, no cover keys";
    ASSERT_EQ(session.world.request(c.change)["ok"], true);
    json fresh = session.host.lineWhere(forRequest(R));
    ASSERT_TRUE(fresh.is_object());
    EXPECT_EQ(fresh["queueAvailable"], true);
    EXPECT_EQ(fresh["currentIdentifier"], c.current);
    EXPECT_EQ(ids(fresh), c.items);
    EXPECT_GE(calls(session.world, kQueueFunction), 3) << "read again";
    if (!c.suppress.empty()) {
      auto posted = session.world.request({{"command", "notifications"}})["notifications"];
      EXPECT_EQ(std::count(posted.begin(), posted.end(), kQueueChanged), 0);
    }
  }
}

TEST(QueueEndToEnd, SwitchingBeforeTheFirstReadEndsWritesNothingForTheOldRequest) {
  Session session(music({entry("A"), entry("B")}));
  ASSERT_EQ(session.world.request({{"command", "function"}, {"name", kQueueFunction}, {"delay", 0.4}})["ok"],
            true);
  session.meanwhile(0.1s, [&] {
    EXPECT_EQ(calls(session.world, kQueueFunction), 1) << "R's read under way";
    EXPECT_FALSE(wrote(session.world, R)) << "R's read not answered yet";
    session.host.send("queue " + S + "\n");
  });
  session.host.send("queue " + R + "\n");
  // The switch waits for R's read on the queue's own serial queue, so by S's first
  // object R's read has ended.
  auto lines = linesUntil(session.host, forRequest(S));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("queueAvailable", false), true);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), forRequest(R)), 0);
  EXPECT_EQ(calls(session.world, kQueueFunction), 2) << "R's read ran to its end";
}

TEST(QueueEndToEnd, NotificationStormDuringAReadCausesExactlyOneMoreRead) {
  // Only the playing item: no cover pass, so every read of the queue is a plain one.
  Session session(music({entry("A")}));
  ASSERT_EQ(session.world.request({{"command", "function"}, {"name", kQueueFunction}, {"delay", 0.6}})["ok"],
            true);
  session.meanwhile(0.1s, [&] {
    EXPECT_EQ(calls(session.world, kQueueFunction), 1) << "first read under way";
    EXPECT_FALSE(wrote(session.world, R)) << "first read not answered yet";
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(session.world.request({{"command", "post"}, {"name", kQueueChanged}})["posted"], true);
    EXPECT_EQ(session.world.request({{"command", "function"}, {"name", kQueueFunction}})["ok"], true);
  });
  session.host.send("queue " + R + "\n");
  for (int read = 0; read < 2; ++read) {
    json object = session.host.lineWhere(forRequest(R));
    ASSERT_TRUE(object.is_object()) << read;
    EXPECT_EQ(object["queueAvailable"], true);
    EXPECT_EQ(object["queueItems"], json::array());
  }
  EXPECT_TRUE(session.host.lineWhere(forRequest(R), 5s).is_null());
  EXPECT_EQ(calls(session.world, kQueueFunction), 2);
}

// The queue changes again while the read that follows a change is under way: that
// read answers as it was asked, and the list shown next is the newest, without
// waiting for another change. Only the queue's own notification is posted, so
// nothing else causes a new read.
TEST(QueueEndToEnd, AQueueChangeDuringAReadIsShownNext) {
  json scenario = music({entry("A"), entry("B")});
  scenario["suppressNotifications"] = {"kMRMediaRemoteNowPlayingInfoDidChangeNotification",
                                       "kMRMediaRemotePlayerNowPlayingInfoDidChangeNotification"};
  Session session(scenario);
  json first = session.queue(R);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(ids(first), std::vector<std::string>{"B"});

  auto setQueue = [&](json items) {
    return session.world
        .request({{"command", "queue"}, {"pid", 501}, {"items", std::move(items)}, {"current", 0}})
        .value("ok", false);
  };
  ASSERT_EQ(session.world.request({{"command", "function"}, {"name", kQueueFunction}, {"delay", 0.6}})["ok"],
            true);
  ASSERT_TRUE(setQueue({entry("A"), entry("C")}));
  session.meanwhile(0.3s, [&] { EXPECT_TRUE(setQueue({entry("A"), entry("D"), entry("E")})); });
  json changed = session.host.lineWhere(forRequest(R));
  ASSERT_TRUE(changed.is_object());
  EXPECT_EQ(ids(changed), std::vector<std::string>{"C"}) << "the read under way answers as it was asked";
  json next = session.host.lineWhere(forRequest(R));
  ASSERT_TRUE(next.is_object()) << "the change during the read was lost";
  EXPECT_EQ(ids(next), (std::vector<std::string>{"D", "E"}));
  for (json later; (later = session.host.lineWhere(forRequest(R), 5s)).is_object();)
    EXPECT_EQ(ids(later), (std::vector<std::string>{"D", "E"}));
}

// The queue's change notification is heard while a read of the queue is still held
// open: once that read has answered, the list is read again at once and shows the
// change, though no further notification comes. The held read finds only the playing
// item, so no cover pass follows it that could read the new list by chance.
TEST(QueueEndToEnd, AChangeHeardWhileAReadIsHeldIsShownOnceItAnswers) {
  json scenario = music({entry("A")});
  scenario["suppressNotifications"] = {"kMRMediaRemoteNowPlayingInfoDidChangeNotification",
                                       "kMRMediaRemotePlayerNowPlayingInfoDidChangeNotification"};
  Session session(scenario);
  ASSERT_EQ(session.queue(R)["queueItems"], json::array());
  const int readsBefore = calls(session.world, kQueueFunction);

  int heard = 0;
  struct Listener {
    std::shared_ptr<platform::workspace::NotificationCenter::Observer> observer;
    ~Listener() { platform::workspace::NotificationCenter::defaultCenter().removeObserver(observer); }
  } listener{platform::workspace::NotificationCenter::defaultCenter().addObserver(
      kQueueChanged, nullptr, nullptr, [&](const platform::workspace::Notification&) { ++heard; })};
  auto writtenForR = [&] {
    const auto written = session.world.written();
    return std::count_if(written.begin(), written.end(), forRequest(R));
  };
  // Reads are held for 1 s; a notification starts one.
  ASSERT_EQ(session.world.request({{"command", "function"}, {"name", kQueueFunction}, {"delay", 1.0}})["ok"],
            true);
  ASSERT_EQ(session.world.request({{"command", "post"}, {"name", kQueueChanged}})["posted"], true);
  session.meanwhile(0.3s, [&] {
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(calls(session.world, kQueueFunction), readsBefore + 1) << "a read under way";
    EXPECT_EQ(writtenForR(), 1) << "that read not answered yet";
    json change = {
        {"command", "queue"}, {"pid", 501}, {"items", {entry("A"), entry("D"), entry("E")}}, {"current", 0}};
    EXPECT_EQ(session.world.request(change)["ok"], true);
  });
  session.meanwhile(0.5s, [&] {
    EXPECT_EQ(heard, 2) << "the change heard";
    EXPECT_EQ(calls(session.world, kQueueFunction), readsBefore + 1) << "while the read is still held";
    EXPECT_EQ(writtenForR(), 1);
    // From here on nothing is posted, so only the change heard above can bring D and E.
    EXPECT_EQ(session.world.request({{"command", "function"}, {"name", kQueueFunction}})["ok"], true);
  });
  json held = session.host.lineWhere(forRequest(R));
  ASSERT_TRUE(held.is_object());
  EXPECT_EQ(held["queueItems"], json::array()) << "the held read answers as it was asked";
  json next = session.host.lineWhere(forRequest(R));
  ASSERT_TRUE(next.is_object()) << "the change heard during the read was lost";
  EXPECT_EQ(ids(next), (std::vector<std::string>{"D", "E"}));
  EXPECT_EQ(heard, 2);
}

TEST(QueueEndToEnd, AvailabilityOfShortAndOverlongLists) {
  struct Case {
    std::string name;
    json items;
    json player;
    bool available;
  };
  json many = json::array();
  for (int i = 0; i < 22; ++i) many.push_back(entry("I" + std::to_string(i)));
  const Case cases[] = {
      {"22 entries", many, {{"queueFault", "ignoreRange"}}, false},
      {"only the playing item", {entry("A")}, {{"commands", {0, 1, 131}}}, true},
      {"only the playing item, play-item unsupported", {entry("A")}, {{"commands", {0, 1}}}, false},
      {"only the playing item, play-item disabled",
       {entry("A")},
       {{"commands", {0, 1, {{"command", 131}, {"enabled", false}}}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(music(c.items, c.player));
    json object = session.queue(R);
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object["queueAvailable"], c.available);
    if (c.available) {
      EXPECT_EQ(object["currentIdentifier"], "A");
      EXPECT_EQ(object["queueItems"], json::array());
    } else {
      EXPECT_EQ(object, json({{"queueRequest", R}, {"queueAvailable", false}}));
    }
  }
}

TEST(QueueEndToEnd, QueueIsUnavailableOnceNothingIsShown) {
  struct Case {
    std::string name;
    json change;
  };
  const Case cases[] = {
      {"the player quits", {{"command", "quit"}, {"pid", 501}}},
      {"the player has no track any more",
       {{"command", "player"}, {"pid", 501}, {"player", {{"state", "stopped"}, {"items", json::array()}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No queue-change notification: the nothing-shown publication alone must do it.
    json scenario = music({entry("A"), entry("B")});
    scenario["suppressNotifications"] = {kQueueChanged};
    Session session(scenario);
    ASSERT_EQ(session.queueWithCovers(R)["queueAvailable"], true);
    ASSERT_EQ(session.world.request(c.change)["ok"], true);
    json object = session.host.lineWhere(forRequest(R));
    EXPECT_EQ(object, json({{"queueRequest", R}, {"queueAvailable", false}}));
  }
}

// The shown item is the same item only on the same player: when another player takes
// over with an item of the same identifier, the queue is read again from it.
TEST(QueueEndToEnd, AnotherPlayerWithTheSameItemIsReadAgain) {
  json scenario = music({entry("A"), entry("B")});
  scenario["suppressNotifications"] = {kQueueChanged};
  scenario["applications"].push_back({{"pid", 502},
                                      {"bundleIdentifier", "org.example.player"},
                                      {"name", "Player"},
                                      {"category", "public.app-category.music"},
                                      {"player",
                                       {{"state", "playing"},
                                        {"items", {entry("A"), entry("Q")}},
                                        {"current", 0},
                                        {"rate", 1.0},
                                        {"commands", kAllCommands}}}});
  Session session(scenario);
  json first = session.queueWithCovers(R);
  ASSERT_EQ(first["pid"], 501);
  ASSERT_EQ(session.world.request({{"command", "quit"}, {"pid", 501}})["ok"], true);
  json fresh = session.host.lineWhere(forRequest(R));
  ASSERT_TRUE(fresh.is_object());
  EXPECT_EQ(fresh["queueAvailable"], true);
  EXPECT_EQ(fresh["pid"], 502);
  EXPECT_EQ(fresh["currentIdentifier"], "A");
  EXPECT_EQ(ids(fresh), std::vector<std::string>{"Q"});
}

// A cover as published: standard Base64 of one JPEG of at most 96 px on its longer side
// and at most 65536 bytes. Its width and height.
std::pair<int, int> coverSize(const json& text) {
  if (!text.is_string()) return {0, 0};
  auto bytes = platform::foundation::Base64::decode(text.get<std::string>());
  if (!bytes || bytes->size() < 4) return {0, 0};
  EXPECT_LE(bytes->size(), 65536u);
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[1], 0xD8);
  EXPECT_EQ((*bytes)[bytes->size() - 2], 0xFF);
  EXPECT_EQ((*bytes)[bytes->size() - 1], 0xD9);
  auto decoded = imageio_test::decode(*bytes);
  if (!decoded) return {0, 0};
  EXPECT_TRUE(decoded->isJpeg);
  EXPECT_LE(std::max(decoded->width, decoded->height), 96);
  return {decoded->width, decoded->height};
}

TEST(QueueEndToEnd, CoversAreSmallJpegsOfPicturesUpToTwelveMebibytes) {
  const auto small = imageio_test::jpeg(40, 30);
  Session session(
      music({entry("A", imageio_test::jpeg(300, 200)), entry("B", imageio_test::jpeg(120, 400)),
             entry("C", imageio_test::png(200, 200)), entry("D", imageio_test::padded(small, 12582912)),
             entry("E", imageio_test::padded(small, 12582913)), entry("F"),
             entry("G", std::vector<uint8_t>(300, 7))}));
  json plain = session.queue(R);
  ASSERT_TRUE(plain.is_object());
  EXPECT_FALSE(hasCovers(plain));
  json covered = session.host.lineWhere(forRequest(R), 15s);
  ASSERT_TRUE(covered.is_object());
  ASSERT_EQ(ids(covered), (std::vector<std::string>{"B", "C", "D", "E", "F", "G"}));
  EXPECT_EQ(coverSize(covered["currentArtworkBase64"]), std::make_pair(96, 64));
  const auto& items = covered["queueItems"];
  EXPECT_EQ(coverSize(items[0]["artworkBase64"]).second, 96);
  EXPECT_EQ(coverSize(items[1]["artworkBase64"]), std::make_pair(96, 96));
  EXPECT_EQ(coverSize(items[2]["artworkBase64"]), std::make_pair(40, 30)) << "12582912 bytes; never enlarged";
  EXPECT_FALSE(items[3].contains("artworkBase64")) << "12582913 bytes are not decoded";
  EXPECT_FALSE(items[4].contains("artworkBase64")) << "no artwork";
  EXPECT_FALSE(items[5].contains("artworkBase64")) << "not a picture";
}

TEST(QueueEndToEnd, QueueStopDuringACoverPassWritesNothingMore) {
  Session session(music(pictured({"A", "B", "C"})));
  ASSERT_EQ(
      session.world.request({{"command", "function"}, {"name", kQueueFunction}, {"artworkDelay", 0.8}})["ok"],
      true);
  // The plain read is answered at once; the cover pass's own read is held for 0.8 s.
  session.meanwhile(0.4s, [&] {
    EXPECT_EQ(calls(session.world, kQueueFunction), 2) << "cover pass held";
    EXPECT_FALSE(wrote(session.world, R, true)) << "cover pass not answered yet";
    session.host.send("queue-stop\n");
    EXPECT_EQ(session.world.request({{"command", "function"}, {"name", kQueueFunction}})["ok"], true);
    // Cover passes run one at a time, so S's covers come only after R's held pass ended.
    session.host.send("queue " + S + "\n");
  });
  json plain = session.queue(R);
  ASSERT_TRUE(plain.is_object());
  EXPECT_FALSE(hasCovers(plain));
  auto lines = linesUntil(
      session.host, [](const json& o) { return forRequest(S)(o) && hasCovers(o); }, 6s);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(hasCovers(lines.back()));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), forRequest(R)), 0);
}

TEST(QueueEndToEnd, TwoQuickQueueChangesPublishOnlyTheLatestCoverPass) {
  Session session(music(pictured({"A", "B1", "C1"})));
  ASSERT_EQ(
      session.world.request({{"command", "function"}, {"name", kQueueFunction}, {"artworkDelay", 1.5}})["ok"],
      true);
  const std::vector<std::string> latest = {"B3", "C3"};
  auto latestPlain = [&](const json& o) { return forRequest(R)(o) && ids(o) == latest && !hasCovers(o); };
  // Both changes fall inside the first cover pass, held until 1.5 s.
  session.meanwhile(0.3s, [&] {
    EXPECT_EQ(calls(session.world, kQueueFunction), 2) << "first cover pass held";
    for (const char* suffix : {"2", "3"}) {
      json change = {{"command", "queue"},
                     {"pid", 501},
                     {"items", pictured({"A", std::string("B") + suffix, std::string("C") + suffix})},
                     {"current", 0}};
      EXPECT_EQ(session.world.request(change)["ok"], true);
    }
  });
  // The latest list is published plain while that pass is still held; only then do the
  // pictures come at once.
  session.meanwhile(1.0s, [&] {
    const auto written = session.world.written();
    EXPECT_TRUE(std::any_of(written.begin(), written.end(), latestPlain))
        << "the latest list published plain";
    EXPECT_FALSE(wrote(session.world, R, true)) << "first cover pass not answered yet";
    EXPECT_EQ(session.world.request({{"command", "function"}, {"name", kQueueFunction}})["ok"], true);
  });
  ASSERT_TRUE(session.queue(R).is_object());
  auto lines = linesUntil(session.host, latestPlain);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(ids(lines.back()), latest) << "the latest list published plain";
  // Cover passes run in order, the one for the latest list last; then nothing more.
  for (const auto& line : linesUntil(
           session.host, [](const json& o) { return hasCovers(o); }, 6s))
    lines.push_back(line);
  for (const auto& line : linesUntil(
           session.host, [](const json&) { return false; }, 5s))
    lines.push_back(line);
  std::vector<json> covered;
  for (const auto& line : lines)
    if (forRequest(R)(line) && hasCovers(line)) covered.push_back(line);
  ASSERT_EQ(covered.size(), 1u);
  EXPECT_EQ(ids(covered[0]), latest);
  EXPECT_TRUE(covered[0].contains("currentArtworkBase64"));
}

}  // namespace
