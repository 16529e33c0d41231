#pragma once

// Runs the real now-playing host against a simulated media world: the world is set
// up by a scenario file and steered through its control socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

namespace nowplaying_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Sends all requests over one connection to the world's control socket at once, so a
// burst is not spread out; their answers, in order (fewer when the world could not be
// reached).
inline std::vector<json> requests(const fs::path& socket, const std::vector<json>& list) {
  std::vector<json> answers;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof address.sun_path) return answers;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answers;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string text;
    for (const auto& request : list) text += request.dump() + "\n";
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      std::string buffer;
      char chunk[65536];
      while (answers.size() < list.size()) {
        if (auto end = buffer.find('\n'); end != std::string::npos) {
          answers.push_back(json::parse(buffer.substr(0, end), nullptr, false));
          buffer.erase(0, end + 1);
          continue;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return answers;
}

// A temporary directory with the scenario file and the control socket's path.
struct World {
  testsupport::TemporaryDirectory temporary{"npworld"};
  fs::path directory = temporary.path();
  fs::path scenario = directory / "scenario.json";
  fs::path socket = directory / "world.sock";

  explicit World(const json& scenarioJSON) { std::ofstream(scenario) << scenarioJSON.dump(); }

  // Sends one request straight to the control socket (no tool process per request, so
  // tests react quickly); the answer, or null.
  json request(const json& command) const {
    auto answers = nowplaying_test::requests(socket, {command});
    return answers.empty() ? json() : answers.front();
  }
  std::vector<json> requests(const std::vector<json>& list) const {
    return nowplaying_test::requests(socket, list);
  }

  // The commands the world received, oldest first (null when it cannot be reached).
  json commands() const { return request({{"command", "commands"}}).value("commands", json()); }

  // Waits in the world until `function` was called `count` times, or until `count`
  // commands numbered `number` arrived; whether that happened within `seconds`.
  bool waitForCalls(const std::string& function, int count, double seconds = 3) const {
    return request({{"command", "wait"}, {"function", function}, {"count", count}, {"timeout", seconds}})
        .value("reached", false);
  }
  bool waitForCommands(int number, int count, double seconds = 3) const {
    return request({{"command", "wait"}, {"commandNumber", number}, {"count", count}, {"timeout", seconds}})
        .value("reached", false);
  }
};

// Waits until `path` exists, watching its directory; whether it does within `seconds`.
inline bool awaitFile(const fs::path& path, double seconds) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return fs::exists(path);
  ::inotify_add_watch(watch, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!fs::exists(path)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{watch, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  ::close(watch);
  return fs::exists(path);
}

// A running host process with pipes on standard input and output.
class Host {
 public:
  // `extra` adds NAME=VALUE entries (our own OXMERE_ variables are not inherited).
  // `launcher`, when given, is the program (full path) and arguments that start the
  // host: it is run with the host's path and mode appended, and is expected to exec it.
  Host(const World& world, const std::string& mode, const std::vector<std::string>& extra = {},
       const std::vector<std::string>& launcher = {})
      : child_(arguments(launcher, mode), environment(world, extra), {.pipes = true, .quietErrors = false}) {
    // The world listens once the host has loaded it.
    awaitFile(world.socket, 5);
  }

  // The next output line as JSON, or null when none arrives within `seconds`.
  json line(double seconds = 5) {
    auto text = child_.line(seconds);
    if (!text) return nullptr;
    return json::parse(*text, nullptr, false);
  }

  // The next line whose object passes `accept` (others are skipped).
  template <typename F>
  json lineWhere(F accept, double seconds = 5) {
    return testsupport::lineWhere([this](double left) { return line(left); }, accept, seconds);
  }

  pid_t pid() const { return child_.pid(); }

  void send(const std::string& text) { child_.send(text); }
  void closeInput() { child_.closeInput(); }

  // Exit status, or -1 when the process has not exited within `seconds`.
  int wait(double seconds = 5) { return child_.wait(seconds); }

 private:
  static std::vector<std::string> arguments(std::vector<std::string> launcher, const std::string& mode) {
    launcher.push_back(NOWPLAYING_HOST);
    launcher.push_back(mode);
    return launcher;
  }
  static std::vector<std::string> environment(const World& world, const std::vector<std::string>& extra) {
    auto environment = testsupport::environmentWithout();
    environment.push_back("OXMERE_MEDIA_WORLD=" + world.scenario.string());
    environment.push_back("OXMERE_MEDIA_WORLD_SOCKET=" + world.socket.string());
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
  }

  testsupport::Child child_;
};

// How many times the world received command `number`.
inline int commandCount(const World& world, int number) {
  int n = 0;
  for (const auto& c : world.commands()) n += c.value("command", -1) == number;
  return n;
}

// Standard Base64, for the identifiers quoted in queue-play lines.
inline std::string b64(const std::string& text) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  if (text.size() - i == 1) {
    unsigned v = (unsigned char)text[i] << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (text.size() - i == 2) {
    unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace nowplaying_test
