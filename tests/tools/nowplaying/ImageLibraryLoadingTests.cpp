// The image library and its long chain of libraries are loaded by the now-playing
// library only when it makes an up-next cover: a one-shot read or command, which a
// status bar starts on every click, never pays for them. The loader's own trace
// (LD_DEBUG) says which files each process opened.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/RunProgram.h"
#include "tests/tools/nowplaying/HostWorld.h"

namespace {

using nowplaying_test::Host;
using nowplaying_test::World;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kRequest[] = "9F1B2C3D-0000-4000-8000-000000000001";

nlohmann::json scenario() {
  std::ifstream file(std::string(PROJECT_SOURCE_DIR) + "/examples/music.json");
  return json::parse(file, nullptr, false);
}

// Everything the loader traced into files named `prefix`.PID.
std::string traced(const fs::path& prefix) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(prefix.parent_path())) {
    if (entry.path().filename().string().rfind(prefix.filename().string() + ".", 0) != 0) continue;
    std::ifstream file(entry.path());
    text += std::string(std::istreambuf_iterator<char>(file), {});
  }
  return text;
}

TEST(ImageLibraryLoading, ReadsAndCommandsNeverLoadIt) {
  World world(scenario());
  struct Case {
    std::vector<std::string> words;
  } cases[] = {{{"get"}}, {{"--format", "json", "get"}}, {{"next"}}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path prefix = world.directory / ("ld-" + std::to_string(n++));
    auto environment = testsupport::environmentWithout();
    environment.push_back("OXMERE_MEDIA_WORLD=" + world.scenario.string());
    environment.push_back("LD_DEBUG=files");
    environment.push_back("LD_DEBUG_OUTPUT=" + prefix.string());
    std::vector<std::string> argv = {NOWPLAYING_HOST};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const auto run = testsupport::runProgram(argv, false, &environment);
    EXPECT_EQ(run.status, 0) << c.words.back() << ": " << run.err;
    const std::string trace = traced(prefix);
    EXPECT_NE(trace.find("libPerlwickNowPlaying.so"), std::string::npos) << "no trace of " << c.words.back();
    EXPECT_EQ(trace.find("libvips"), std::string::npos) << c.words.back();
    EXPECT_EQ(trace.find("libOxmereThumbnails"), std::string::npos) << c.words.back();
  }
}

TEST(ImageLibraryLoading, ACoverLoadsIt) {
  World world(scenario());
  const fs::path prefix = world.directory / "ld";
  Host host(world, "watch", {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + prefix.string()});
  ASSERT_FALSE(host.lineWhere([](const json& o) { return o.contains("playbackRevision"); }).is_null());
  EXPECT_EQ(traced(prefix).find("libOxmereThumbnails"), std::string::npos) << "loaded before any cover";

  host.send(std::string("queue ") + kRequest + "\n");
  json covered = host.lineWhere([](const json& o) {
    return o.value("queueRequest", "") == kRequest && o.contains("queueItems") && !o["queueItems"].empty() &&
           o["queueItems"][0].contains("artworkBase64");
  });
  ASSERT_FALSE(covered.is_null()) << "no cover for the next item";
  const std::string trace = traced(prefix);
  EXPECT_NE(trace.find("libOxmereThumbnails.so"), std::string::npos);
  EXPECT_NE(trace.find("libvips.so"), std::string::npos);
}

}  // namespace
