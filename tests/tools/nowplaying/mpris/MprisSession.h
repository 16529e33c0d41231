#pragma once

// A private D-Bus session with real players on it, and the real now-playing
// host watching it. Everything started here is stopped by its destructor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

namespace mpris_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A child process; standard input and output on pipes or /dev/null, standard error
// on /dev/null.
class Child : public testsupport::Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, bool pipes = false)
      : testsupport::Child(argv, environment, {.pipes = pipes, .quietErrors = true}) {}
};

// A session bus of its own: dbus-daemon started for one test.
class PrivateBus {
 public:
  // `everyUser`: a bus that admits every user (for players that refuse to run as
  // root), listening in a directory of its own.
  explicit PrivateBus(bool everyUser = false) {
    std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--print-address"};
    if (everyUser) {
      const fs::path& dir = dir_.emplace("mpris-bus").path();
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
      std::ofstream(dir / "bus.conf")
          << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir="
          << dir.string()
          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
             "</policy></busconfig>\n";
      argv = {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address"};
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char c;
    pollfd fd{out[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos && ::poll(&fd, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1)
      text += c;
    ::close(out[0]);
    if (auto end = text.find('\n'); end != std::string::npos) address_ = text.substr(0, end);
  }
  ~PrivateBus() { stop(); }
  void stop(int signal = SIGTERM) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& address() const { return address_; }

  // The test's environment pointed at this bus, without our own OXMERE_ settings.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = extra;  // first, so they win over what follows
    for (auto& text : testsupport::environmentWithout({"DBUS_SESSION_BUS_ADDRESS"}))
      env.push_back(std::move(text));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    return env;
  }

  // busctl's answer for a player property ("s \"Paused\"", "x 12000000", ...).
  std::string property(const std::string& name, const std::string& property) const {
    std::string command = "busctl --address='" + address_ + "' get-property " + name +
                          " /org/mpris/MediaPlayer2 org.mpris.MediaPlayer2.Player " + property +
                          " 2>/dev/null";
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = ::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
      ::pclose(p);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // A numeric property ("d 1" or "x 5"), or NaN.
  double number(const std::string& name, const std::string& property) const {
    std::string text = this->property(name, property);
    return text.size() > 2 && (text[0] == 'd' || text[0] == 'x') ? std::stod(text.substr(2)) : std::nan("");
  }
  double positionSeconds(const std::string& name) const {
    std::string text = property(name, "Position");
    return text.rfind("x ", 0) == 0 ? std::stod(text.substr(2)) / 1e6 : -1;
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::optional<testsupport::TemporaryDirectory> dir_;
};

// Tagged tracks made with sox, once per test program.
inline const fs::path& tracks() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("mpris-tracks-" + std::to_string(::getpid()));
    fs::create_directories(d);
    struct Track {
      const char* file;
      const char* title;
      const char* artist;
      int seconds;
      int frequency;
    } list[] = {{"one.flac", "First Song", "Alice", 30, 440},
                {"two.flac", "Second Song", "Bob", 40, 550},
                {"three.flac", "Third Song", "Carol", 35, 660}};
    for (const auto& t : list) {
      std::string command = "sox -n -r 8000 -c 1 --comment 'TITLE=" + std::string(t.title) +
                            "' --add-comment 'ARTIST=" + t.artist + "' --add-comment 'ALBUM=Generated' '" +
                            (d / t.file).string() + "' synth " + std::to_string(t.seconds) + " sine " +
                            std::to_string(t.frequency) + " 2>/dev/null";
      if (std::system(command.c_str()) != 0) ADD_FAILURE() << "sox could not make " << t.file;
    }
    return d;
  }();
  // Removed when the test program ends.
  static const struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{dir};
  return dir;
}

inline std::string track(const char* file) { return (tracks() / file).string(); }

// mpv with its MPRIS plugin, audio and video off.
inline std::unique_ptr<Child> mpv(const PrivateBus& bus, std::vector<std::string> files,
                                  bool paused = false) {
  std::vector<std::string> argv = {"mpv",       "--no-config", "--ao=null",
                                   "--vo=null", "--idle=no",   "--script=/usr/lib/mpv-mpris/mpris.so"};
  if (paused) argv.push_back("--pause");
  argv.insert(argv.end(), files.begin(), files.end());
  return std::make_unique<Child>(argv, bus.environment());
}

#ifdef SCRIPTED_PLAYER  // programs that start it say where it is
// The scripted player (ScriptedPlayer.cpp) on the bus as org.mpris.MediaPlayer2.NAME,
// set up with `commands`; the calls made to it are collected as it reports them.
class Scripted {
 public:
  Scripted(const PrivateBus& bus, const std::string& name, const std::vector<std::string>& commands = {})
      : child_(argv(name, commands), bus.environment(), true) {
    ready_ = reportUntil("ready");
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return child_.pid(); }
  // Applies one command; whether the player confirmed it. Every call the player
  // reported before confirming is in calls() by then.
  bool run(const std::string& command) {
    child_.send(command + "\n");
    return reportUntil("done");
  }
  // What the player reported so far ("call Play", "call GoTo /track/2", "removed"), oldest first.
  const std::vector<std::string>& calls() const { return calls_; }
  // All calls made before now that the player has received: those made before a
  // reply the test already saw are certainly in.
  const std::vector<std::string>& callsSoFar() {
    run("noop");
    return calls_;
  }

 private:
  static std::vector<std::string> argv(const std::string& name, const std::vector<std::string>& commands) {
    std::vector<std::string> list = {SCRIPTED_PLAYER, name};
    list.insert(list.end(), commands.begin(), commands.end());
    return list;
  }
  bool reportUntil(const std::string& marker, double seconds = 5) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      auto text = child_.line(std::chrono::duration<double>(deadline - Clock::now()).count());
      if (!text) return false;
      if (*text == marker) return true;
      if (*text != "done") calls_.push_back(*text);
    }
    return false;
  }

  Child child_;
  bool ready_ = false;
  std::vector<std::string> calls_;
};
#endif

// The host in watch-all mode on the bus: the players there are not music applications.
class Host {
 public:
  explicit Host(const PrivateBus& bus, const std::string& mode = "watch-all",
                const std::vector<std::string>& extra = {})
      : child_({NOWPLAYING_HOST, mode}, bus.environment(extra), true) {}

  // The next line as JSON, or null within `seconds`.
  json line(double seconds = 5) {
    auto text = child_.line(seconds);
    if (!text) return nullptr;
    json object = json::parse(*text, nullptr, false);
    EXPECT_FALSE(object.is_discarded()) << "malformed line: " << text->substr(0, 200);
    if (object.contains("playbackRevision")) last_ = object;
    return object;
  }
  // The next line that passes `accept`, or null when none does within `seconds`.
  template <class F>
  json lineWhere(F accept, double seconds = 5) {
    return testsupport::lineWhere([this](double left) { return line(left); }, accept, seconds);
  }
  json lineWithTitle(const std::string& title, double seconds = 5) {
    return lineWhere([&](const json& o) { return o.value("kMRMediaRemoteNowPlayingInfoTitle", "") == title; },
                     seconds);
  }
  // A transport command for what the host last showed.
  void play(const std::string& what) {
    child_.send("play " + std::to_string(last_.value("pid", 0)) + " " + last_.value("playbackRevision", "") +
                " " + what + "\n");
  }
  void send(const std::string& text) { child_.send(text); }
  pid_t pid() const { return child_.pid(); }
  std::optional<int> exitStatus(double seconds, std::vector<std::string>& lines) {
    return child_.exitStatus(seconds, lines);
  }

 private:
  Child child_;
  json last_;
};

}  // namespace mpris_test
