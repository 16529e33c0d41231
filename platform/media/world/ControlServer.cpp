#include "platform/media/world/ControlServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/media/world/MediaWorld.h"

namespace oxmere::platform::media {

namespace {

using foundation::UniqueFd;

constexpr size_t kMaximumLine = 64u << 20;

// A client that went away fails the write instead of raising SIGPIPE.
bool writeAll(int fd, const std::string& text) { return foundation::sendAll(fd, text, MSG_NOSIGNAL); }

bool samePeerUser(int fd) {
  struct ucred peer {};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == ::geteuid();
}

// Counts the connections being served; released when one ends.
class Admission {
 public:
  explicit Admission(std::shared_ptr<std::atomic<int>> served) : served_(std::move(served)) {}
  ~Admission() { served_->fetch_sub(1); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> served_;
};

void serve(MediaWorld& world, UniqueFd fd, std::shared_ptr<std::atomic<int>> served) {
  Admission admission(std::move(served));
  if (!samePeerUser(fd.get())) return;
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = foundation::receiveSome(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      nlohmann::json answer;
      auto request = nlohmann::json::parse(line, nullptr, false);
      if (request.is_discarded()) {
        answer = {{"ok", false}, {"error", "malformed JSON"}};
      } else {
        answer = ControlServer::handle(world, request);
      }
      if (!writeAll(fd.get(), answer.dump() + "\n")) return;
    }
    if (buffer.size() > kMaximumLine) {
      writeAll(fd.get(), R"({"ok":false,"error":"line too long"})"
                         "\n");
      return;
    }
  }
}

// Answers a connection beyond the limit with an error line, without blocking on a
// client that does not read, and closes it.
void refuse(UniqueFd fd) {
  if (!samePeerUser(fd.get())) return;
  static const char kRefusal[] = "{\"ok\":false,\"error\":\"too many connections\"}\n";
  (void)!foundation::sendSome(fd.get(), kRefusal, sizeof kRefusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool outOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Owns the listening socket: it is closed when accepting fails for good, so that
// clients are refused rather than left waiting in the backlog.
void acceptLoop(MediaWorld& world, UniqueFd listener) {
  auto served = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    UniqueFd connection(foundation::acceptConnection(listener.get(), SOCK_CLOEXEC));
    if (!connection) {
      if (errno == ECONNABORTED) continue;
      if (outOfResources(errno)) {
        // Pending clients wait in the backlog until a served connection ends; the
        // world must not stop listening because descriptors ran out for a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return;
    }
    if (served->fetch_add(1) >= ControlServer::kMaximumConnections) {
      served->fetch_sub(1);
      refuse(std::move(connection));
      continue;
    }
    try {
      // Handed over only once the thread exists, so a thread that cannot start
      // leaves the connection here to be refused.
      std::thread([&world, raw = connection.get(), served] { serve(world, UniqueFd(raw), served); }).detach();
      connection.release();
    } catch (const std::system_error&) {
      served->fetch_sub(1);
      refuse(std::move(connection));
    }
  }
}

}  // namespace

bool ControlServer::start(MediaWorld& world, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Bound under a private name first: the socket appears at `path` only once it is
  // listening and 0600, so whoever waits for the file can connect at once, and no
  // other user can connect in between.
  std::string staging = path + ".starting." + std::to_string(::getpid());
  if (staging.size() >= sizeof address.sun_path) staging = path;  // no room: bound in place
  if (path.empty() || staging.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "media world: control socket path is empty or too long\n");
    return false;
  }
  std::memcpy(address.sun_path, staging.c_str(), staging.size() + 1);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode)) {
    std::fprintf(stderr, "media world: %s exists and is no socket; not replaced\n", path.c_str());
    return false;
  }
  if (staging == path) ::unlink(path.c_str());
  ::unlink(staging.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return false;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(staging.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0 ||
      (staging != path && ::rename(staging.c_str(), path.c_str()) != 0)) {
    std::fprintf(stderr, "media world: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    ::unlink(staging.c_str());
    return false;
  }
  std::thread(acceptLoop, std::ref(world), std::move(listener)).detach();
  return true;
}

}  // namespace oxmere::platform::media
