// Playing an up-next item in watch mode against the simulated media world, on
// virtual time: refusals that must not reach the player, the delayed check that the
// player really moved, and silence once the application has moved on.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Base64.h"
#include "tests/nowplaying/front/WatchSession.h"
#include "tests/nowplaying/queue/QueueScenario.h"

using namespace oxmere;

using namespace std::chrono_literals;

namespace {

using namespace nowplaying_test;
using namespace queue_scenario;
using json = nlohmann::json;
using World = WatchSession;
using Host = WatchSession;

std::string b64(const std::string& text) {
  return platform::foundation::Base64::encode(std::string_view(text));
}

const std::string other = "FFFFFFFF-0000-4000-8000-000000000001";
const std::string stopped = "0B1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string queuePlay(const std::string& requestID, int pid, int offset, const std::string& current,
                      const std::string& item) {
  return "queue-play " + requestID + " " + std::to_string(pid) + " " + std::to_string(offset) + " " +
         b64(current) + " " + b64(item) + "\n";
}

// Waits until the world has received a play-item command; that command.
json awaitPlayItem(World& w, platform::foundation::Duration timeout = platform::foundation::Duration(3)) {
  if (!w.waitForCommands(playItem, 1, timeout)) return json();
  return playItemCommands(w).front();
}

struct Refusal {
  const char* name;
  std::function<void(World&, Host&)> arrange;
  std::string line;
  std::string answeredRequest;
};

// Every refusal answers false and sends nothing to the player. One world and
// host for all rows; later rows change the world step by step.
TEST(QueuePlay, RefusalsAnswerFalseAndSendNothing) {
  WatchSession w(world());
  Host& host = w;
  json queue = startObserving(host);
  ASSERT_TRUE(queue.is_object());
  ASSERT_EQ(queue["queueCanPlay"], true);
  ASSERT_EQ(queue["queueItems"].size(), 2u);  // B at 1, C at 2

  const json shifted = items({"A", "X", "B", "C"});  // C moves to 3
  const std::string sendFunction = "MRMediaRemoteSendCommandToPlayer";
  auto nothing = [](World&, Host&) {};
  const std::vector<Refusal> rows = {
      {"another request", nothing, queuePlay(other, 501, 2, "A", "C"), other},
      {"stale pid", nothing, queuePlay(request, 502, 2, "A", "C"), request},
      {"offset differs", nothing, queuePlay(request, 501, 1, "A", "C"), request},
      {"playing item differs", nothing, queuePlay(request, 501, 2, "B", "C"), request},
      {"item not in the list", nothing, queuePlay(request, 501, 1, "A", "Z"), request},
      {"beyond the list", nothing, queuePlay(lower(request), 501, 3, "A", "D"), request},
      {"list shifted since shown",
       [&](World& world, Host& h) {
         ASSERT_EQ(
             world.request({{"command", "queue"}, {"pid", 501}, {"items", shifted}, {"current", 0}})["ok"],
             true);
         ASSERT_TRUE(h.lineWhere([](const json& o) {
                        return o.value("queueRequest", "") == request &&
                               o.value("queueItems", json()).size() == 3;
                      }).is_object());
       },
       queuePlay(request, 501, 2, "A", "C"), request},
      {"item listed twice, chosen at its second place",
       [&](World& world, Host& h) {
         json twice = items({"A", "B", "C", "B"});
         ASSERT_EQ(
             world.request({{"command", "queue"}, {"pid", 501}, {"items", twice}, {"current", 0}})["ok"],
             true);
         ASSERT_TRUE(h.lineWhere([](const json& o) {
                        return o.value("queueRequest", "") == request &&
                               o.value("queueItems", json()).size() == 3 && o["queueItems"][2]["id"] == "B";
                      }).is_object());
       },
       queuePlay(request, 501, 3, "A", "B"), request},
      {"play-item disabled",
       [&](World& world, Host&) {
         json p = player(shifted, {{"commands", commandsWithPlayItem(false)}});
         ASSERT_EQ(world.request({{"command", "player"}, {"pid", 501}, {"player", p}})["ok"], true);
       },
       queuePlay(request, 501, 3, "A", "C"), request},
      {"queue unreadable",
       [&](World& world, Host&) {
         json p = player(shifted, {{"queueFault", "error"}});
         ASSERT_EQ(world.request({{"command", "player"}, {"pid", 501}, {"player", p}})["ok"], true);
       },
       queuePlay(request, 501, 3, "A", "C"), request},
      {"no direct commands",
       [&](World& world, Host& h) {
         ASSERT_EQ(world.request({{"command", "player"}, {"pid", 501}, {"player", player(shifted)}})["ok"],
                   true);
         // No longer the system's client: the player stays shown but takes no commands.
         ASSERT_EQ(world.request({{"command", "client"}, {"pid", nullptr}})["ok"], true);
         ASSERT_TRUE(h.lineWhere([](const json& o) {
                        return o.value("pid", 0) == 501 && o.value("canSendCommandsDirectly", true) == false;
                      }).is_object());
       },
       queuePlay(request, 501, 3, "A", "C"), request},
      {"command not delivered",
       [&](World& world, Host& h) {
         ASSERT_EQ(world.request({{"command", "client"}, {"pid", 501}})["ok"], true);
         ASSERT_TRUE(h.lineWhere([](const json& o) {
                        return o.value("pid", 0) == 501 && o.value("canSendCommandsDirectly", false) == true;
                      }).is_object());
         ASSERT_EQ(
             world.request({{"command", "function"}, {"name", sendFunction}, {"returnsFalse", true}})["ok"],
             true);
       },
       queuePlay(request, 501, 3, "A", "C"), request},
      {"observation stopped",
       [&](World& world, Host& h) {
         ASSERT_EQ(world.request({{"command", "function"}, {"name", sendFunction}})["ok"], true);
         h.send("queue-stop\n");
       },
       queuePlay(request, 501, 3, "A", "C"), request},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange(w, host);
    if (::testing::Test::HasFatalFailure()) return;
    const size_t before = playItemCommands(w).size();
    host.send(row.line);
    json outcome = host.lineWhere(isOutcome);
    ASSERT_TRUE(outcome.is_object());
    EXPECT_EQ(outcome, json({{"queueAction", row.answeredRequest}, {"queueActionOK", false}}));
    EXPECT_EQ(playItemCommands(w).size(), before);
  }
  EXPECT_TRUE(playItemCommands(w).empty());
}

// Twenty up-next items fit behind the playing one, and the last of them can be played.
TEST(QueuePlay, TwentyFirstEntryIsShownAndPlayable) {
  json list = json::array();
  for (int i = 0; i <= 20; ++i) list.push_back({{"id", "I" + std::to_string(i)}, {"title", "Song"}});
  json scenario = world();
  scenario["applications"][0]["player"]["items"] = list;
  WatchSession w(scenario);
  Host& host = w;
  json queue = startObserving(host);
  ASSERT_TRUE(queue.is_object());
  ASSERT_EQ(queue["queueAvailable"], true);
  ASSERT_EQ(queue["queueItems"].size(), 20u);
  for (int offset = 1; offset <= 20; ++offset) {
    EXPECT_EQ(queue["queueItems"][offset - 1]["offset"], offset);
    EXPECT_EQ(queue["queueItems"][offset - 1]["id"], "I" + std::to_string(offset));
  }

  host.send(queuePlay(request, 501, 20, "I0", "I20"));
  EXPECT_EQ(host.lineWhere(isOutcome), json({{"queueAction", request}, {"queueActionOK", true}}));
  auto sent = playItemCommands(w);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["options"]["kMRMediaRemoteOptionPlaybackQueueOffset"], 20);
  EXPECT_EQ(sent[0]["options"]["kMRMediaRemoteOptionContentItemID"], "I20");
}

// The queue can be played from only where a command can reach the player directly:
// the system's own media application always, any other only as the current client.
TEST(QueuePlay, QueueCanPlayFollowsDirectCommands) {
  const struct {
    const char* name;
    bool systemMedia;
    bool systemClient;
    bool canPlay;
  } rows[] = {
      {"ordinary player, current client", false, true, true},
      {"ordinary player, not the current client", false, false, false},
      {"system media application, not the current client", true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json scenario = world();
    scenario["applications"][0]["systemMediaApplication"] = row.systemMedia;
    if (!row.systemClient) scenario.erase("systemClient");
    WatchSession w(scenario);
    Host& host = w;
    json queue = startObserving(host);
    ASSERT_TRUE(queue.is_object());
    EXPECT_EQ(queue["queueAvailable"], true);
    EXPECT_EQ(queue["queueItems"].size(), 2u);
    EXPECT_EQ(queue["queueCanPlay"], row.canPlay);
    host.send(queuePlay(request, 501, 2, "A", "C"));
    EXPECT_EQ(host.lineWhere(isOutcome), json({{"queueAction", request}, {"queueActionOK", row.canPlay}}));
    EXPECT_EQ(playItemCommands(w).size(), row.canPlay ? 1u : 0u);
  }
}

// The player moves only 1.2 s after the command: the checks at 0.5 s and 1.0 s still see
// the old item, the one at 1.5 s sees the chosen one.
TEST(QueuePlay, SucceedsWhenThePlayerMovesBeforeTheLastCheck) {
  constexpr double delay = 1.2;
  WatchSession w(world({{"commandDelay", delay}}));
  Host& host = w;
  ASSERT_TRUE(startObserving(host).is_object());

  host.send(queuePlay(request, 501, 2, "A", "C"));
  json outcome = host.lineWhere(isOutcome);
  const double arrived = w.scheduler.uptime().count();
  ASSERT_TRUE(outcome.is_object());
  EXPECT_EQ(outcome, json({{"queueAction", request}, {"queueActionOK", true}}));

  auto sent = playItemCommands(w);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["pid"], 501);
  // The chosen item and its offset, addressed to the track that was playing.
  EXPECT_EQ(sent[0]["options"], json({{"kMRMediaRemoteOptionPlaybackQueueOffset", 2},
                                      {"kMRMediaRemoteOptionContentItemID", "C"},
                                      {"kMRMediaRemoteOptionNowPlayingContentItemID", "A"}}));
  // Only the effect can make the outcome true, and it lands `delay` after the command.
  EXPECT_GE(arrived, sent[0]["uptime"].get<double>() + delay);
}

// The player accepts the command but never moves: false after the last check, then a
// fresh queue object.
TEST(QueuePlay, FailsWhenThePlayerNeverMoves) {
  WatchSession w(world({{"commandsTakeEffect", false}}));
  Host& host = w;
  ASSERT_TRUE(startObserving(host).is_object());

  host.send(queuePlay(request, 501, 2, "A", "C"));
  json outcome = host.lineWhere(isOutcome);
  const double arrived = w.scheduler.uptime().count();
  ASSERT_TRUE(outcome.is_object());
  EXPECT_EQ(outcome, json({{"queueAction", request}, {"queueActionOK", false}}));
  auto sent = playItemCommands(w);
  ASSERT_EQ(sent.size(), 1u);
  // Three checks half a second apart.
  EXPECT_GE(arrived, sent[0]["uptime"].get<double>() + 3 * 0.5);

  json fresh = host.lineWhere([](const json& o) { return o.value("queueRequest", "") == request; });
  ASSERT_TRUE(fresh.is_object());
  EXPECT_EQ(fresh["currentIdentifier"], "A");
}

// The queue is re-read while the check is pending: the list the command was chosen from
// is gone, so the outcome is false even though the player would reach the item later.
TEST(QueuePlay, FailsWhenTheQueueIsReReadBeforeTheCheck) {
  WatchSession w(world({{"commandDelay", 1.2}}));
  Host& host = w;
  ASSERT_TRUE(startObserving(host).is_object());

  host.send(queuePlay(request, 501, 2, "A", "C"));
  ASSERT_TRUE(awaitPlayItem(w).is_object());
  ASSERT_EQ(
      w.request({{"command", "post"}, {"name", "kMRMediaRemoteNowPlayingPlaybackQueueDidChangeNotification"}})
          .value("posted", false),
      true);
  EXPECT_EQ(host.lineWhere(isOutcome), json({{"queueAction", request}, {"queueActionOK", false}}));
}

// The application stops or replaces the observation while the check is pending: no
// outcome is written for the old request.
class QueuePlayMovedOn : public ::testing::TestWithParam<const char*> {};

TEST_P(QueuePlayMovedOn, WritesNoOutcome) {
  WatchSession w(world({{"commandDelay", 1.2}}));
  Host& host = w;
  ASSERT_TRUE(startObserving(host).is_object());

  host.send(queuePlay(request, 501, 2, "A", "C"));
  ASSERT_TRUE(awaitPlayItem(w).is_object());
  host.send(std::string(GetParam()) + "\n");
  // Long enough for every check to have run.
  EXPECT_TRUE(host.lineWhere(isOutcome, 2.5s).is_null());

  // The channel still works: a play for a request nobody observes is refused at once.
  host.send(queuePlay(stopped, 501, 1, "C", "A"));
  EXPECT_EQ(host.lineWhere(isOutcome), json({{"queueAction", stopped}, {"queueActionOK", false}}));
}

INSTANTIATE_TEST_SUITE_P(StopOrSwitch, QueuePlayMovedOn,
                         ::testing::Values("queue-stop", "queue FFFFFFFF-0000-4000-8000-000000000001"),
                         [](const auto& info) { return info.index == 0 ? "Stop" : "Switch"; });

}  // namespace
