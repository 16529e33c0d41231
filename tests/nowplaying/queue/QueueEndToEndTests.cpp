// End-to-end runs of commands and the up-next queue through the host process and the
// simulated media world (scenario file plus control socket).

#include <gtest/gtest.h>

#include "tests/tools/nowplaying/HostWorld.h"

namespace {

using namespace nowplaying_test;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

json musicWithQueue(json commands) {
  return {{"applications",
           {{{"pid", 501},
             {"bundleIdentifier", "com.apple.Music"},
             {"name", "Music"},
             {"systemMediaApplication", true},
             {"player",
              {{"state", "playing"},
               {"items",
                {{{"id", "A"}, {"title", "One"}}, {{"id", "B"}, {"title", "Two"}}, {{"id", "C"}, {"title", "Three"}}}},
               {"current", 0},
               {"rate", 1.0},
               {"commands", commands}}}}}},
          {"systemClient", 501}};
}

TEST(CommandsEndToEnd, TransportReachesOnlyTheValidatedPlayer) {
  World world(musicWithQueue({0, 1, 2, 4, 5, 24, 131}));
  Host host(world, "watch");
  json first = host.lineWhere([](const json& o) { return o.contains("playbackRevision"); });
  ASSERT_TRUE(first.is_object());
  const std::string revision = first["playbackRevision"];
  const std::string stale = "00000000-0000-0000-0000-000000000001";

  host.send("validate 11111111-2222-3333-4444-555555555555 501 " + revision + "\n");
  json valid = host.lineWhere([](const json& o) { return o.contains("validationRequest"); });
  EXPECT_EQ(valid["validationRequest"], "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(valid["validationOK"], true);
  host.send("validate 11111111-2222-3333-4444-555555555555 501 " + stale + "\n");
  EXPECT_EQ(host.lineWhere([](const json& o) { return o.contains("validationRequest"); })["validationOK"], false);

  host.send("play 501 " + stale + " next\n");
  EXPECT_EQ(host.lineWhere([](const json& o) { return o.contains("sent"); })["sent"], false);
  EXPECT_EQ(commandCount(world, 4), 0);

  host.send("play 501 " + revision + " next\n");
  EXPECT_EQ(host.lineWhere([](const json& o) { return o.contains("sent"); })["sent"], true);
  EXPECT_EQ(commandCount(world, 4), 1);
}

TEST(QueueEndToEnd, PublishesAndPlaysAnItem) {
  World world(musicWithQueue({0, 1, 2, 4, 5, 24, 131}));
  Host host(world, "watch");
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

}  // namespace
