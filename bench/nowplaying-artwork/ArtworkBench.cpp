// A now-playing line carrying N bytes of artwork, for N = 1, 4 and 12 MiB, next to
// coreutils `base64 -w0` on the same bytes in the same run: time, ratio and extra peak
// memory as a multiple of N. Then the whole process: `nowplaying get` with that artwork
// minus the same read without it. CPU time (user plus system) is shown next to wall
// time: on a shared machine it is the steadier of the two.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ProcessMeasure.h"
#include "nowplaying/protocol/Emit.h"

using namespace oxmere::nowplaying;

namespace {

constexpr int runs = 5;
constexpr double MiB = 1024.0 * 1024.0;

std::vector<uint8_t> randomBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937_64 random(size);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = random();
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return bytes;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What the library does with a read that brought artwork: the rest of the object plus
// the picture, written as one line.
void publishLine(const std::vector<uint8_t>& artwork) {
  nlohmann::json object = {{"kMRMediaRemoteNowPlayingInfoTitle", "Title"},
                           {"kMRMediaRemoteNowPlayingInfoArtist", "Artist"},
                           {"isPlaying", true},
                           {"pid", 501}};
  const Base64Entry picture[] = {{"artworkBase64", artwork}};
  DescriptorOutput(STDOUT_FILENO).write(object, picture);
}

std::string scenario(const std::string& dir, size_t artworkBytes) {
  nlohmann::json track = {{"id", "A"}, {"title", "Title"}, {"artist", "Artist"}};
  if (artworkBytes > 0) track["artwork"] = {{"size", artworkBytes}, {"byte", 90}};
  nlohmann::json world = {{"applications",
                           {{{"pid", 501},
                             {"bundleIdentifier", "com.example.player"},
                             {"name", "Player"},
                             {"player", {{"state", "playing"}, {"track", track}}}}}},
                          {"systemClient", 501}};
  const std::string path = dir + "/world-" + std::to_string(artworkBytes) + ".json";
  std::ofstream(path) << world.dump();
  return path;
}

bench::Figures base64Reference(const std::string& file) {
  return bench::best(runs, [&] { return bench::program({"base64", "-w0", file}, {}); });
}

void lineFigures(const std::string& dir) {
  std::printf("%-8s %12s %14s %7s %18s %22s\n", "N", "line ms", "base64 -w0 ms", "ratio", "extra peak / N",
              "cpu ms line/base64");
  for (size_t mebibytes : {1, 4, 12}) {
    const size_t size = mebibytes * 1024 * 1024;
    const std::string file = dir + "/artwork-" + std::to_string(mebibytes);
    writeFile(file, randomBytes(size));
    const auto reference = base64Reference(file);
    const auto line = bench::best(runs, [&] {
      std::vector<uint8_t> artwork;
      return bench::inChild([&] { artwork = randomBytes(size); }, [&] { publishLine(artwork); });
    });
    std::printf("%2zu MiB   %12.1f %14.1f %7.2f %18.2f %10.1f/%-11.1f\n", mebibytes, line.seconds * 1e3,
                reference.seconds * 1e3, line.seconds / reference.seconds, line.extraMiB * MiB / size,
                line.cpuSeconds * 1e3, reference.cpuSeconds * 1e3);
  }
}

void wholeProcessFigures(const std::string& dir) {
  std::printf(
      "\nwhole process, best of %d: nowplaying get with artwork minus without (artwork of one repeated "
      "byte)\n",
      3 * runs);
  std::printf("%-8s %12s %14s %7s %18s %22s\n", "N", "extra ms", "base64 -w0 ms", "ratio", "extra peak / N",
              "cpu ms extra/base64");
  const std::string none = scenario(dir, 0);
  const auto get = [&](const std::string& world) {
    return bench::program({NOWPLAYING_HOST, "get"}, {"OXMERE_MEDIA_WORLD=" + world});
  };
  for (size_t mebibytes : {1, 4, 12}) {
    const size_t size = mebibytes * 1024 * 1024;
    const std::string file = dir + "/repeated-" + std::to_string(mebibytes);
    writeFile(file, std::vector<uint8_t>(size, 90));
    const auto reference = base64Reference(file);
    const std::string world = scenario(dir, size);
    // A whole read takes a few hundred milliseconds of its own: more runs to find its
    // floor, with and without taken in turn so that both see the same drift in load.
    bench::Figures without = get(none), with = get(world);
    for (int i = 1; i < 3 * runs; ++i) {
      for (auto [figures, path] : {std::pair{&without, &none}, std::pair{&with, &world}}) {
        const auto f = get(*path);
        figures->seconds = std::min(figures->seconds, f.seconds);
        figures->extraMiB = std::min(figures->extraMiB, f.extraMiB);
        figures->cpuSeconds = std::min(figures->cpuSeconds, f.cpuSeconds);
      }
    }
    const double extra = with.seconds - without.seconds;
    std::printf("%2zu MiB   %12.1f %14.1f %7.2f %18.2f %10.1f/%-11.1f\n", mebibytes, extra * 1e3,
                reference.seconds * 1e3, extra / reference.seconds,
                (with.extraMiB - without.extraMiB) * MiB / size, (with.cpuSeconds - without.cpuSeconds) * 1e3,
                reference.cpuSeconds * 1e3);
  }
}

}  // namespace

int main() {
  char pattern[] = "/tmp/artwork-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("%s; best of %d runs\n", bench::loadNote().c_str(), runs);
  lineFigures(dir);
  wholeProcessFigures(dir);
  std::printf("%s at the end\n", bench::loadNote().c_str());
  std::system((std::string("rm -rf ") + dir).c_str());
  return 0;
}
