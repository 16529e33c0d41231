// Playing an up-next item through the host process and the simulated media world, on
// the real clock, where a test needs a framework of its own; the rest of the rules
// are checked in-process on virtual time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/nowplaying/HostWorld.h"

namespace {

using namespace nowplaying_test;
using json = nlohmann::json;

constexpr int playItem = 131;
const std::string request = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

json items(std::initializer_list<const char*> ids) {
  json list = json::array();
  for (const char* id : ids) list.push_back({{"id", id}, {"title", std::string("Song ") + id}});
  return list;
}

json commandsWithPlayItem(bool enabled) {
  return {0, 1, 2, 4, 5, 24, {{"command", playItem}, {"enabled", enabled}}};
}

json player(const json& list, const json& extra = json::object()) {
  json p = {{"state", "playing"},
            {"items", list},
            {"current", 0},
            {"rate", 1.0},
            {"commands", commandsWithPlayItem(true)}};
  p.update(extra);
  return p;
}

// A music player that is not one of the system's own applications, so it takes
// commands only while it is the system's current client.
json world(const json& playerExtra = json::object()) {
  return {{"applications",
           {{{"pid", 501},
             {"bundleIdentifier", "com.example.player"},
             {"name", "Player"},
             {"category", "public.app-category.music"},
             {"player", player(items({"A", "B", "C"}), playerExtra)}}}},
          {"systemClient", 501}};
}

std::string queuePlay(const std::string& requestID, int pid, int offset, const std::string& current,
                      const std::string& item) {
  return "queue-play " + requestID + " " + std::to_string(pid) + " " + std::to_string(offset) + " " +
         b64(current) + " " + b64(item) + "\n";
}

bool isOutcome(const json& o) { return o.contains("queueAction"); }

// Starts watching and observing `request`; the first queue object.
json startObserving(Host& host) {
  EXPECT_TRUE(host.lineWhere([](const json& o) { return o.contains("playbackRevision"); }).is_object());
  host.send("queue " + request + "\n");
  return host.lineWhere([](const json& o) { return o.value("queueRequest", "") == request; });
}

// The play-item commands the world received, in order.
std::vector<json> playItemCommands(const World& w) {
  std::vector<json> found;
  for (const auto& c : w.commands())
    if (c.value("command", -1) == playItem) found.push_back(c);
  return found;
}

// A framework without the queue option constants cannot address the item: refused,
// nothing sent.
TEST(QueuePlayEndToEnd, RefusedWithoutTheQueueOptionConstants) {
  World w(world());
  Host host(w, "watch", {std::string("OXMERE_MEDIAREMOTE_PATH=") + NO_QUEUE_OPTIONS_FRAMEWORK});
  json queue = startObserving(host);
  ASSERT_TRUE(queue.is_object());
  ASSERT_EQ(queue["queueCanPlay"], true);
  host.send(queuePlay(request, 501, 2, "A", "C"));
  EXPECT_EQ(host.lineWhere(isOutcome), json({{"queueAction", request}, {"queueActionOK", false}}));
  EXPECT_TRUE(playItemCommands(w).empty());
}

}  // namespace
