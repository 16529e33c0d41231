// media-world: drives the simulated media world of another process through its
// control socket, or hosts a world in this process ("serve"). See
// docs/media-world.md.

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"

namespace oxmere::media_world {

using nlohmann::json;

namespace {

const char kUsage[] =
    "usage: media-world [--socket PATH] COMMAND [ARGUMENTS]\n"
    "       media-world --help\n"
    "  The socket defaults to $OXMERE_MEDIA_WORLD_SOCKET.\n"
    "commands:\n"
    "  state | commands | notifications | calls | reset\n"
    "  launch APPLICATION-JSON          prints the pid\n"
    "  quit PID\n"
    "  track PID TRACK-JSON\n"
    "  queue PID ITEMS-JSON [CURRENT]\n"
    "  player PID PLAYER-JSON|null\n"
    "  settings PID SETTINGS-JSON       changes only the given player settings, e.g.\n"
    "                                   '{\"keepsRateWhenPaused\": true}'\n"
    "  play PID | pause PID | seek PID SECONDS\n"
    "  client PID|none                  the system's now-playing client\n"
    "  post NAME                        a framework notification\n"
    "  function NAME [--delay S] [--artwork-delay S] [--never] [--null] [--returns-false] [--normal]\n"
    "                                   --artwork-delay: only calls that ask for artwork\n"
    "  scenario FILE                    applies a scenario file\n"
    "  request JSON                     sends one raw request\n"
    "  serve                            hosts a world here until standard input ends\n";

[[noreturn]] void usage() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

[[noreturn]] void help() {
  std::fputs(kUsage, stdout);
  std::exit(0);
}

// The false turns parse exceptions off: malformed text comes back as a discarded value, which ends
// the program here, so callers get valid JSON.
json parseArgument(const std::string& text) {
  auto value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    std::fprintf(stderr, "media-world: not JSON: %s\n", text.c_str());
    std::exit(2);
  }
  return value;
}

// Accepts only text that strtol consumes whole: "12x" stops at x and fails. Empty text needs its
// own test, because end then points at the terminator as after a full parse. errno is cleared
// first so that an older value is not taken for an overflow.
json pidArgument(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) {
    std::fprintf(stderr, "media-world: not a pid: %s\n", text.c_str());
    std::exit(2);
  }
  return pid;
}

// Same whole-text rule as pidArgument, with fractions allowed: "1.5" passes, "1.5s" does not.
double numberArgument(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0') {
    std::fprintf(stderr, "media-world: not a number: %s\n", text.c_str());
    std::exit(2);
  }
  return value;
}

// Turns the command words into the request object without touching the socket, so a bad argument
// ends the program before anything is sent. args must not be empty; main checks that.
json buildRequest(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  // Counts arguments after the command name, hence the + 1: need(2) wants three words. Surplus
  // words are ignored except by `function`, which rejects those it does not know.
  auto need = [&](size_t count) {
    if (args.size() < count + 1) usage();
  };
  if (command == "state" || command == "commands" || command == "notifications" || command == "calls" ||
      command == "reset") {
    return {{"command", command}};
  }
  if (command == "launch") {
    need(1);
    return {{"command", "launch"}, {"application", parseArgument(args[1])}};
  }
  if (command == "quit" || command == "play" || command == "pause") {
    need(1);
    return {{"command", command}, {"pid", pidArgument(args[1])}};
  }
  if (command == "track") {
    need(2);
    return {{"command", "track"}, {"pid", pidArgument(args[1])}, {"track", parseArgument(args[2])}};
  }
  if (command == "queue") {
    need(2);
    json r = {{"command", "queue"}, {"pid", pidArgument(args[1])}, {"items", parseArgument(args[2])}};
    // CURRENT is optional, and its key is left out when it is absent. pidArgument serves here as a
    // whole-number parser.
    if (args.size() > 3) r["current"] = pidArgument(args[3]);
    return r;
  }
  if (command == "player") {
    need(2);
    return {{"command", "player"}, {"pid", pidArgument(args[1])}, {"player", parseArgument(args[2])}};
  }
  if (command == "settings") {
    need(2);
    return {{"command", "settings"}, {"pid", pidArgument(args[1])}, {"settings", parseArgument(args[2])}};
  }
  if (command == "seek") {
    need(2);
    return {{"command", "seek"}, {"pid", pidArgument(args[1])}, {"position", numberArgument(args[2])}};
  }
  if (command == "client") {
    need(1);
    return {{"command", "client"}, {"pid", args[1] == "none" ? json(nullptr) : pidArgument(args[1])}};
  }
  if (command == "post") {
    need(1);
    return {{"command", "post"}, {"name", args[1]}};
  }
  if (command == "function") {
    need(1);
    json r = {{"command", "function"}, {"name", args[1]}};
    for (size_t i = 2; i < args.size(); ++i) {
      // An option that needs a value but stands last fails this test, matches nothing below and
      // ends in usage(). ++i steps over the value so that it is not read as an option.
      if (args[i] == "--delay" && i + 1 < args.size()) {
        r["delay"] = numberArgument(args[++i]);
      } else if (args[i] == "--artwork-delay" && i + 1 < args.size()) {
        r["artworkDelay"] = numberArgument(args[++i]);
      } else if (args[i] == "--never") {
        r["never"] = true;
      } else if (args[i] == "--returns-false") {
        r["returnsFalse"] = true;
      } else if (args[i] == "--null") {
        r["null"] = true;
      } else if (args[i] != "--normal") {
        usage();
      }
    }
    return r;
  }
  if (command == "scenario") {
    need(1);
    std::ifstream file(args[1]);
    auto scenario = json::parse(file, nullptr, false);
    // A file that cannot be opened gives the parser no text, which is discarded as well, so one
    // message covers missing and malformed files.
    if (!file || scenario.is_discarded()) {
      std::fprintf(stderr, "media-world: cannot read a JSON scenario from %s\n", args[1].c_str());
      std::exit(2);
    }
    return {{"command", "scenario"}, {"scenario", scenario}};
  }
  if (command == "request") {
    need(1);
    return parseArgument(args[1]);
  }
  usage();
}

bool answers(const std::string& path);

// The world library starts a world (with the scenario and socket named in the environment)
// as soon as it is loaded. So only "serve" loads it: linked into every run, a client
// started with OXMERE_MEDIA_WORLD_SOCKET set would take over the socket it means to reach
// and then talk to its own empty world.
int serve(const std::string& socketOption) {
  // Must come before dlopen, because the library reads the variable while it loads; the 1 replaces
  // a value already set.
  if (!socketOption.empty()) ::setenv("OXMERE_MEDIA_WORLD_SOCKET", socketOption.c_str(), 1);
  std::error_code error;
  // The library is found relative to the running binary, not the working directory:
  // DIR/bin/media-world leads to DIR/lib/libOxmereMediaWorld.so.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string library =
      (self.parent_path() / ".." / "lib" / "libOxmereMediaWorld.so").lexically_normal();
  if (error || !::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "media-world: cannot load %s: %s\n", library.c_str(), reason ? reason : "not found");
    return 1;
  }
  const char* socket = std::getenv("OXMERE_MEDIA_WORLD_SOCKET");
  // A loaded library does not prove a listening socket, so one connection is tried. With no socket
  // named there is nothing to probe.
  if (socket && *socket && !answers(socket)) {
    std::fprintf(stderr, "media-world: the world does not listen on %s\n", socket);
    return 1;
  }
  std::puts("ready");
  // Standard output is buffered when piped; without the flush a parent waiting for the line would
  // wait on.
  std::fflush(stdout);
  char buffer[256];
  // The input is thrown away; only its end or a read error matters, and returning then ends the
  // process and its world.
  while (platform::foundation::readSome(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

// Exchanges one line each way. Returns 0 when the world says ok, 1 when its reply has no true ok,
// and 2 when no usable reply was had.
int send(const std::string& path, const json& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps room for the terminating zero, which the + 1 in the copy below brings along.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    std::fputs("media-world: no usable socket path (--socket or OXMERE_MEDIA_WORLD_SOCKET)\n", stderr);
    return 2;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const platform::foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || platform::foundation::connectSocket(fd.get(), reinterpret_cast<sockaddr*>(&address),
                                                 sizeof address) != 0) {
    std::fprintf(stderr, "media-world: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  // dump() writes no raw line breaks here, so the newline marks the request's end. MSG_NOSIGNAL
  // turns a closed peer into a failed call instead of a SIGPIPE that kills the program.
  if (!platform::foundation::sendAll(fd.get(), request.dump() + "\n", MSG_NOSIGNAL)) {
    std::fputs("media-world: the world closed the connection\n", stderr);
    return 2;
  }
  std::string answer;
  char buffer[65536];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = platform::foundation::readSome(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  // Without a newline find gives npos and the whole text is parsed: a complete reply still counts,
  // an empty one or a cut-off object is discarded.
  auto reply = json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
  if (reply.is_discarded()) {
    std::fputs("media-world: no answer from the world\n", stderr);
    return 2;
  }
  std::cout << reply.dump() << "\n";
  return reply.value("ok", false) ? 0 : 1;
}

// Connects and closes without sending a request; success shows that something listens at the path.
bool answers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const platform::foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && platform::foundation::connectSocket(fd.get(), reinterpret_cast<sockaddr*>(&address),
                                                   sizeof address) == 0;
}

}  // namespace

}  // namespace oxmere::media_world

using namespace oxmere;
using namespace oxmere::media_world;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socket, socketOption;
  if (const char* fromEnvironment = std::getenv("OXMERE_MEDIA_WORLD_SOCKET")) socket = fromEnvironment;
  // Only recognised as the first word. socket ends up as the path to use, while socketOption stays
  // empty unless the option was given.
  if (args.size() >= 2 && args[0] == "--socket") {
    socket = socketOption = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) usage();
  if (args[0] == "--help" || args[0] == "-h") help();
  // serve gets a path only if it differs from the environment's; an equal one becomes an empty
  // string, and serve then leaves the variable alone.
  if (args[0] == "serve")
    return serve(socketOption == socket && std::getenv("OXMERE_MEDIA_WORLD_SOCKET") &&
                         socketOption == std::getenv("OXMERE_MEDIA_WORLD_SOCKET")
                     ? std::string()
                     : socketOption);
  return send(socket, buildRequest(args));
}
