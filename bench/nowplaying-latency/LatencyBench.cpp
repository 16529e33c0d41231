// Time from a player's change to the host's published line: a real mpv on a
// private session bus (the change made over the bus), and the simulated world
// (the change made through its control socket). Median and p95 of each.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/tools/nowplaying/mpris/MprisSession.h"

using namespace mpris_test;

namespace {

constexpr int kRounds = 20;

void report(const char* name, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-6s no samples\n", name);
    return;
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.95))];
  std::printf("%-6s change to published line: median %.1f ms, p95 %.1f ms (n=%zu; goal 130 ms)\n", name,
              median, p95, ms.size());
}

double since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Waits for the line that shows `playing`; the time it took, or nothing.
std::optional<double> awaitState(Host& host, bool playing, Clock::time_point changed) {
  json line = host.lineWhere(
      [&](const json& o) {
        return o.contains("kMRMediaRemoteNowPlayingInfoTitle") && o.value("isPlaying", !playing) == playing;
      },
      5);
  if (line.is_null()) return std::nullopt;
  return since(changed);
}

std::vector<double> mprisRounds() {
  std::vector<double> samples;
  PrivateBus bus;
  auto player = mpv(bus, {track("one.flac"), track("two.flac")});
  Host host(bus);
  if (host.lineWithTitle("First Song", 10).is_null()) return samples;
  bool playing = true;
  for (int i = 0; i < kRounds; ++i) {
    std::string command =
        "busctl --address='" + bus.address() +
        "' call org.mpris.MediaPlayer2.mpv /org/mpris/MediaPlayer2 org.mpris.MediaPlayer2.Player " +
        (playing ? "Pause" : "Play") + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) break;
    const auto changed = Clock::now();  // mpv has applied it when it answers
    playing = !playing;
    if (auto ms = awaitState(host, playing, changed)) samples.push_back(*ms);
  }
  return samples;
}

bool request(const fs::path& socket, const std::string& line) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::write(fd, (line + "\n").data(), line.size() + 1) == static_cast<ssize_t>(line.size() + 1);
  char answer[4096];
  ok = ok && ::read(fd, answer, sizeof answer) > 0;  // answered once applied
  if (fd >= 0) ::close(fd);
  return ok;
}

std::vector<double> worldRounds() {
  std::vector<double> samples;
  fs::path dir = fs::temp_directory_path() / ("latency-world-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "scenario.json")
      << R"({"applications": [{"pid": 4242, "bundleIdentifier": "com.example.player",
    "name": "Player", "player": {"state": "playing", "track": {"id": "A", "title": "First Song", "duration": 30}}}],
    "systemClient": 4242})";
  PrivateBus bus;
  Host host(bus, "watch-all",
            {"OXMERE_MEDIA_WORLD=" + (dir / "scenario.json").string(),
             "OXMERE_MEDIA_WORLD_SOCKET=" + (dir / "socket").string()});
  if (!host.lineWithTitle("First Song", 10).is_null()) {
    bool playing = true;
    for (int i = 0; i < kRounds; ++i) {
      if (!request(dir / "socket",
                   std::string(R"({"command": ")") + (playing ? "pause" : "play") + R"(", "pid": 4242})")) {
        break;
      }
      const auto changed = Clock::now();
      playing = !playing;
      if (auto ms = awaitState(host, playing, changed)) samples.push_back(*ms);
    }
  }
  fs::remove_all(dir);
  return samples;
}

}  // namespace

int main() {
  report("mpris", mprisRounds());
  report("world", worldRounds());
  return 0;
}
