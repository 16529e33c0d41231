#pragma once

// The world the queue-play tests start from, shared by the in-process tests on virtual
// time and the one that needs the host process.

#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace queue_scenario {

using json = nlohmann::json;

constexpr int playItem = 131;
inline const std::string request = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

inline json items(std::initializer_list<const char*> ids) {
  json list = json::array();
  for (const char* id : ids) list.push_back({{"id", id}, {"title", std::string("Song ") + id}});
  return list;
}

inline json commandsWithPlayItem(bool enabled) {
  return {0, 1, 2, 4, 5, 24, {{"command", playItem}, {"enabled", enabled}}};
}

inline json player(const json& list, const json& extra = json::object()) {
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
inline json world(const json& playerExtra = json::object()) {
  return {{"applications",
           {{{"pid", 501},
             {"bundleIdentifier", "com.example.player"},
             {"name", "Player"},
             {"category", "public.app-category.music"},
             {"player", player(items({"A", "B", "C"}), playerExtra)}}}},
          {"systemClient", 501}};
}

inline bool isOutcome(const json& o) { return o.contains("queueAction"); }

// Starts watching and observing `request`; the first queue object.
template <class Host>
json startObserving(Host& host) {
  EXPECT_TRUE(host.lineWhere([](const json& o) { return o.contains("playbackRevision"); }).is_object());
  host.send("queue " + request + "\n");
  return host.lineWhere([](const json& o) { return o.value("queueRequest", "") == request; });
}

// The play-item commands the world received, in order.
template <class World>
std::vector<json> playItemCommands(World& w) {
  std::vector<json> found;
  for (const auto& c : w.commands())
    if (c.value("command", -1) == playItem) found.push_back(c);
  return found;
}

}  // namespace queue_scenario
