// Scenario files, control requests, and the media-world tool driving a world in
// another process through its control socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "MediaTesting.h"
#include "platform/media/world/ControlServer.h"
#include "platform/media/world/MediaWorld.h"

using nlohmann::json;
using platform::media::ControlServer;
using platform::media::MediaWorld;
namespace objc = platform::objc;

namespace {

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
  EXPECT_EQ(p.playbackState, 1u);
  EXPECT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.items[0].artwork, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(p.items[1].artwork, std::vector<uint8_t>(5, 7));
  ASSERT_TRUE(p.supportedCommands);
  EXPECT_EQ(p.supportedCommands->size(), 3u);
  EXPECT_FALSE((*p.supportedCommands)[2].enabled);
  EXPECT_EQ(p.replies.at(1).results, (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(p.commandDelay, 0.5);
  EXPECT_EQ(world.systemClient(), 501);

  // Overrides replace keys with values of any type, or remove them.
  auto info = world.nowPlayingInfo(501, false);
  ASSERT_TRUE(info);
  EXPECT_TRUE(objc::isEqual(info->objectForKey("kMRMediaRemoteNowPlayingInfoAlbum"), objc::number(12).get()));
  EXPECT_EQ(info->objectForKey("kMRMediaRemoteNowPlayingInfoArtist"), nullptr);
  EXPECT_TRUE(objc::isEqual(info->objectForKey("extra"), objc::date({100.5}).get()));
  EXPECT_EQ(objc::numericValue(info->objectForKey("kMRMediaRemoteNowPlayingInfoPlaybackRate")), 2.0);

  auto helper = world.application(602);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->bundleIdentifier, std::nullopt);
  EXPECT_EQ(helper->resolvedBundleIdentifier(), "com.example.helper");
  EXPECT_EQ(objc::NSClassFromString("MRClient"), nullptr);

  auto state = world.state();
  EXPECT_EQ(state["systemClient"], 501);
  EXPECT_EQ(state["applications"][0]["player"]["items"][0]["artwork"]["size"], 3);
  EXPECT_EQ(state["functions"]["MRMediaRemoteGetNowPlayingInfoForPlayer"]["artworkDelay"], 2.0);
}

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
      R"({"applications": [{"pid": 1}], "functions": {"X": {"delay": -1}}})",
      R"({"applications": [{"pid": 1}], "functions": {"X": {"artworkDelay": -1}}})",
      R"({"applications": [{"pid": 1}], "functions": {"X": {"artworkDelay": "1"}}})",
      R"({"applications": [{"pid": 1, "player": {"info": {"k": {"$data": 5}}}}]})",
  };
  for (const char* text : bad) {
    EXPECT_THROW(world.applyScenario(json::parse(text)), std::invalid_argument) << text;
    EXPECT_TRUE(world.pids().empty()) << text;
  }
}

TEST_F(World, CarriesOutControlRequests) {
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
    if (!step.ok) {
      EXPECT_TRUE(answer["error"].is_string());
    }
  }
  EXPECT_TRUE(world.pids().empty());
  EXPECT_EQ(ControlServer::handle(world, {{"command", "state"}})["state"]["applications"].size(), 0u);
  EXPECT_EQ(
      ControlServer::handle(world, {{"command", "wait"}, {"commandNumber", 4}, {"timeout", 0}})["reached"],
      false);
}

// Runs the tool with arguments and returns (exit status, standard output).
std::pair<int, std::string> runTool(const std::string& socket, const std::string& arguments) {
  std::string command =
      std::string(OXMERE_MEDIA_WORLD_TOOL) + " --socket '" + socket + "' " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(MediaWorldTool, DrivesAWorldInAnotherProcessThroughItsSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("media-world-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string scenario = (dir / "scenario.json").string();
  const std::string socket = (dir / "world.sock").string();
  std::ofstream(scenario) << kScenario.dump();

  int input[2];
  ASSERT_EQ(pipe(input), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    close(input[1]);
    setenv("OXMERE_MEDIA_WORLD", scenario.c_str(), 1);
    setenv("OXMERE_MEDIA_WORLD_SOCKET", socket.c_str(), 1);
    freopen("/dev/null", "w", stdout);
    execl(OXMERE_MEDIA_WORLD_TOOL, "media-world", "serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(input[0]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  struct stat st {};
  while (stat(socket.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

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
  EXPECT_EQ(runTool(socket, "quit 602").first, 0);
  auto failed = runTool(socket, "pause 4242");
  EXPECT_EQ(failed.first, 1);
  EXPECT_EQ(json::parse(failed.second)["ok"], false);
  EXPECT_EQ(runTool(socket, "bogus").first, 2);

  state = json::parse(runTool(socket, "state").second)["state"];
  ASSERT_EQ(state["applications"].size(), 2u);
  EXPECT_EQ(state["applications"][1]["pid"], 800);
  EXPECT_EQ(state["applications"][1]["player"]["state"], 1);
  EXPECT_EQ(state["applications"][1]["player"]["info"]["kMRMediaRemoteNowPlayingInfoTitle"], "News");
  EXPECT_EQ(json::parse(runTool(socket, "commands").second)["commands"].size(), 0u);

  EXPECT_EQ(runTool(socket, "function MRMediaRemoteGetNowPlayingInfoForPlayer --artwork-delay 0.25").first,
            0);
  EXPECT_EQ(runTool(socket, "function MRMediaRemoteGetNowPlayingInfoForPlayer --artwork-delay -1").first, 1);
  state = json::parse(runTool(socket, "state").second)["state"];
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

TEST(MediaWorldTool, LeavesFilesThatAreNoSocketAlone) {
  auto dir = std::filesystem::temp_directory_path() / ("media-world-file-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "not-a-socket").string();
  std::ofstream(path) << "keep me";
  EXPECT_FALSE(ControlServer::start(MediaWorld::shared(), path));
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  std::filesystem::remove_all(dir);
}

}  // namespace
