// What a status bar pays per click: the time from start to exit of a one-shot read
// and of a one-shot command, `nowplaying` against `playerctl` on the same mpv on a
// private session bus, measured side by side in one run: with hyperfine (each
// command's runs in a row), then with runs taken in turns, one of each command per
// round, so that a change in the machine's load falls on all of them alike; the CPU
// time (user plus system) of those runs, which load changes little; and the peak
// memory of a run. NOWPLAYING_BASELINE_HOST names another build's host to measure
// alongside (before and after a change).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/tools/nowplaying/mpris/MprisSession.h"

using namespace mpris_test;

namespace {

constexpr int kRuns = 40;

struct Command {
  const char* name;
  std::vector<std::string> argv;
};

bool onPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const std::string& word) {
  if (word.find_first_of(" '{}\"") == std::string::npos) return word;
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string commandLine(const Command& c) {
  std::string line;
  for (const auto& word : c.argv) line += (line.empty() ? "" : " ") + quoted(word);
  return line;
}

struct Run {
  double ms = 0, rss = 0, cpuMs = 0;
};

// One run, or nothing when it failed.
std::optional<Run> runOnce(const Command& c) {
  std::vector<char*> args;
  for (const auto& a : c.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return Run{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
             usage.ru_maxrss / 1024.0, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

struct Figures {
  double median = 0, mean = 0, stddev = 0;
  bool ok = false;
};

Figures figuresOf(std::vector<double> ms) {
  Figures f;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.median = ms[ms.size() / 2];
  for (double v : ms) f.mean += v / ms.size();
  for (double v : ms) f.stddev += (v - f.mean) * (v - f.mean) / ms.size();
  f.stddev = std::sqrt(f.stddev);
  f.ok = true;
  return f;
}

// hyperfine's figures for all commands at once, in order.
std::vector<Figures> withHyperfine(const std::vector<Command>& commands) {
  const fs::path out = fs::temp_directory_path() / ("startup-bench-" + std::to_string(::getpid()) + ".json");
  std::string line = "hyperfine -N --style none --warmup 3 --runs " + std::to_string(kRuns) +
                     " --export-json " + out.string();
  for (const auto& c : commands) line += " " + quoted(commandLine(c));
  line += " >/dev/null 2>&1";
  std::vector<Figures> figures(commands.size());
  if (std::system(line.c_str()) != 0) return {};
  std::ifstream in(out);
  json results = json::parse(in, nullptr, false).value("results", json::array());
  fs::remove(out);
  for (size_t i = 0; i < figures.size() && i < results.size(); ++i) {
    figures[i].median = results[i].value("median", 0.0) * 1000;
    figures[i].mean = results[i].value("mean", 0.0) * 1000;
    figures[i].stddev = results[i].value("stddev", 0.0) * 1000;
    figures[i].ok = true;
  }
  return figures;
}

// Rounds of one run of each command, after three rounds of warm-up: wall and CPU
// milliseconds and the largest peak memory per command; nothing when a run failed.
struct Interleaved {
  std::vector<Figures> wall, cpu;
  std::vector<double> rss;
};
std::optional<Interleaved> interleaved(const std::vector<Command>& commands) {
  std::vector<std::vector<double>> wall(commands.size()), cpu(commands.size());
  Interleaved out;
  out.rss.assign(commands.size(), 0);
  for (int round = 0; round < kRuns + 3; ++round) {
    for (size_t i = 0; i < commands.size(); ++i) {
      auto run = runOnce(commands[i]);
      if (!run) return std::nullopt;
      if (round < 3) continue;
      wall[i].push_back(run->ms);
      cpu[i].push_back(run->cpuMs);
      out.rss[i] = std::max(out.rss[i], run->rss);
    }
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    out.wall.push_back(figuresOf(wall[i]));
    out.cpu.push_back(figuresOf(cpu[i]));
  }
  return out;
}

}  // namespace

int main() {
  if (!onPath("playerctl")) std::printf("playerctl is not installed: only nowplaying is measured\n");
  PrivateBus bus;
  if (bus.address().empty()) {
    std::printf("dbus-daemon did not start\n");
    return 1;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  for (const char* name : {"OXMERE_MEDIA_WORLD", "OXMERE_MEDIA_WORLD_SOCKET", "OXMERE_MEDIA_IMPLEMENTATION",
                           "OXMERE_MEDIAREMOTE_PATH"}) {
    ::unsetenv(name);
  }
  // One long track, looped, so it plays through every run.
  Child player({"mpv", "--no-config", "--ao=null", "--vo=null", "--idle=no", "--loop-file=inf",
                "--script=/usr/lib/mpv-mpris/mpris.so", track("two.flac")},
               bus.environment());
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (bus.property("org.mpris.MediaPlayer2.mpv", "PlaybackStatus") != "s \"Playing\"") {
    if (Clock::now() > deadline) {
      std::printf("mpv did not start playing\n");
      return 1;
    }
  }

  const std::string host = NOWPLAYING_HOST;
  std::vector<Command> commands = {
      {"read", {host, "get"}},
      {"read, template", {host, "--format", "{artist} - {title}", "get"}},
      {"read, bar object", {host, "--format", "json", "get"}},
      {"command", {host, "toggle"}},
  };
  // Another build's host, to compare before and after a change.
  if (const char* baseline = std::getenv("NOWPLAYING_BASELINE_HOST")) {
    commands.push_back({"read, baseline", {baseline, "get"}});
    commands.push_back({"template, baseline", {baseline, "--format", "{artist} - {title}", "get"}});
    commands.push_back({"command, baseline", {baseline, "toggle"}});
  }
  if (onPath("playerctl")) {
    commands.push_back({"read", {"playerctl", "metadata"}});
    commands.push_back({"read, template", {"playerctl", "metadata", "--format", "{{artist}} - {{title}}"}});
    commands.push_back({"command", {"playerctl", "play-pause"}});
  }
  for (const auto& c : commands) {
    if (!runOnce(c)) {
      std::printf("%s failed on the bus: %s\n", c.name, commandLine(c).c_str());
      return 1;
    }
  }

  if (onPath("hyperfine")) {
    auto figures = withHyperfine(commands);
    std::printf("start to exit on one mpv, hyperfine, %d runs of each in a row:\n", kRuns);
    for (size_t i = 0; i < commands.size() && i < figures.size(); ++i) {
      std::printf("  %-18s median %6.1f ms  mean %6.1f ± %5.1f ms  %s\n", commands[i].name, figures[i].median,
                  figures[i].mean, figures[i].stddev, commandLine(commands[i]).c_str());
    }
    if (figures.empty()) std::printf("  hyperfine failed\n");
  } else {
    std::printf("hyperfine is not installed: runs in turns only\n");
  }
  auto turns = interleaved(commands);
  if (!turns) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("start to exit on one mpv, %d rounds of one run of each in turn:\n", kRuns);
  for (size_t i = 0; i < commands.size(); ++i) {
    std::printf("  %-18s median %6.1f ms (CPU %5.1f ms)  mean %6.1f ± %5.1f ms  peak RSS %5.1f MiB  %s\n",
                commands[i].name, turns->wall[i].median, turns->cpu[i].median, turns->wall[i].mean,
                turns->wall[i].stddev, turns->rss[i], commandLine(commands[i]).c_str());
  }
  return 0;
}
