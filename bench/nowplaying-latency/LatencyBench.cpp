// Time from a player's change to the host's published line: a real mpv on a
// private session bus (the change made over the bus), and the simulated world
// (the change made through its control socket). Median and p95 of each, from the
// moment the change is announced to the moment the host's line shows it.
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>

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

// The bench's own connection to the private bus: it sends the change and hears
// mpv announce it. mpv answers a Pause before it has applied it and announces the
// new status tens of milliseconds later; that lag is the player's, so the clock
// starts when the announcement is on the bus.
class Observer {
 public:
  explicit Observer(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 ||
        sd_bus_add_match(
            bus_, nullptr,
            "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
            "path='/org/mpris/MediaPlayer2',arg0='org.mpris.MediaPlayer2.Player'",
            &Observer::onChanged, this) < 0) {
      bus_ = sd_bus_flush_close_unref(bus_);
    }
  }
  ~Observer() { sd_bus_flush_close_unref(bus_); }

  // Sends Play or Pause and waits for mpv's announcement of the new status: the
  // moments of the reply and of the announcement, or nothing.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> change(bool play) {
    if (!bus_) return std::nullopt;
    announced_.reset();
    wanted_ = play ? "Playing" : "Paused";
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.mpris.MediaPlayer2.mpv", "/org/mpris/MediaPlayer2",
                               "org.mpris.MediaPlayer2.Player", play ? "Play" : "Pause", nullptr, &reply, "");
    const auto replied = Clock::now();
    sd_bus_message_unref(reply);
    if (r < 0) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!announced_ && Clock::now() < deadline) {
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 100'000);
    }
    if (!announced_) return std::nullopt;
    return std::pair{replied, *announced_};
  }

 private:
  static int onChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* o = static_cast<Observer*>(self);
    const auto at = Clock::now();
    if (sd_bus_message_skip(m, "s") < 0 || sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read_basic(m, 's', &key) < 0) return 0;
      const char* status = nullptr;
      if (std::strcmp(key, "PlaybackStatus") == 0 && sd_bus_message_read(m, "v", "s", &status) >= 0) {
        if (status && o->wanted_ == status) o->announced_ = at;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      sd_bus_message_exit_container(m);
    }
    return 0;
  }

  sd_bus* bus_ = nullptr;
  std::string wanted_;
  std::optional<Clock::time_point> announced_;
};

struct Samples {
  std::vector<double> toLine;     // the player's announcement to the published line
  std::vector<double> playerLag;  // the player's reply to its announcement
};

Samples mprisRounds() {
  Samples samples;
  PrivateBus bus;
  auto player = mpv(bus, {track("one.flac"), track("two.flac")});
  Host host(bus);
  if (host.lineWithTitle("First Song", 10).is_null()) return samples;
  Observer observer(bus.address());
  bool playing = true;
  for (int i = 0; i < kRounds; ++i) {
    auto moments = observer.change(!playing);
    if (!moments) break;
    playing = !playing;
    samples.playerLag.push_back(
        std::chrono::duration<double, std::milli>(moments->second - moments->first).count());
    if (auto ms = awaitState(host, playing, moments->second)) samples.toLine.push_back(*ms);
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
  auto mpris = mprisRounds();
  report("mpris", mpris.toLine);
  report("world", worldRounds());
  if (!mpris.playerLag.empty()) {
    auto& lag = mpris.playerLag;
    std::sort(lag.begin(), lag.end());
    std::printf(
        "(mpv's own lag from answering to announcing the change, not counted above: median %.1f ms)\n",
        lag[lag.size() / 2]);
  }
  return 0;
}
