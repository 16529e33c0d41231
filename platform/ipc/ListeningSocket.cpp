/*
 * Obtains a listening Unix stream socket, trying an inherited descriptor first and falling back to
 * a fresh bind. Binding follows a fixed order: build the address, clear a dead socket file, bind,
 * record the new file's device and inode, widen its mode, then listen. close() compares that
 * recorded identity with what the path names before it unlinks. Most failures throw through
 * fail(), while the small parsing and query helpers return an empty value or -1 for their caller
 * to judge.
 */
#include "platform/ipc/ListeningSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"

namespace oxmere::platform::ipc {

using foundation::UniqueFd;

namespace {

constexpr int kActivatedDescriptor = 3;  // first descriptor passed by the service manager

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

sockaddr_un addressFor(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed struct supplies: with
  // Linux's 108-byte sun_path, 107 bytes fit and 108 are refused. An embedded zero would cut the
  // name short, and a leading one would select the abstract namespace.
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != path.npos) {
    fail(ENAMETOOLONG, "unusable socket path '" + path + "'");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

UniqueFd newStreamSocket(int flags = 0) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!socket) fail(errno, "cannot create a Unix socket");
  return socket;
}

// True when a socket file has no listener behind it; throws when one is live.
bool isStale(const std::string& path, const sockaddr_un& address) {
  UniqueFd probe = newStreamSocket(SOCK_NONBLOCK);
  const auto* target = reinterpret_cast<const sockaddr*>(&address);
  // The probe is non-blocking, so a listener with a full backlog answers EAGAIN instead of
  // stalling startup; that still counts as live. Only ECONNREFUSED proves the file dead.
  if (foundation::connectSocket(probe.get(), target, sizeof address) == 0 || errno == EAGAIN) {
    fail(EADDRINUSE, "another process is serving " + path);
  }
  if (errno == ECONNREFUSED) return true;
  fail(errno, "cannot probe the existing socket " + path);
}

// Clears the way for bind: nothing there, or a stale socket that is removed.
void clearStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    fail(errno, "cannot inspect " + path);
  }
  if (!S_ISSOCK(status.st_mode)) fail(EEXIST, "refusing to replace " + path + ": it is not a socket");
  // ENOENT from unlink is accepted because the path is then free, which is all bind needs.
  if (isStale(path, address) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    fail(errno, "cannot remove the stale socket " + path);
  }
}

std::optional<long> parseNumber(const char* text) {
  if (text == nullptr) return std::nullopt;
  long value = 0;
  const char* end = text + std::strlen(text);
  const auto [last, error] = std::from_chars(text, end, value);
  // The whole text must be a number: "3" gives 3, while "3x" stops before the end and an empty or
  // overflowing value sets the error.
  if (error != std::errc() || last != end || text == end) return std::nullopt;
  return value;
}

int socketOption(int descriptor, int option) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(descriptor, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

std::string localAddress(int descriptor) {
  sockaddr_un address{};
  socklen_t size = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  const std::size_t length =
      size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
  // The length excludes the family field. An unnamed socket leaves 0, an abstract one starts with
  // a zero byte that is shown as "@", and a pathname may include its terminator, which strnlen
  // drops.
  if (length == 0) return {};
  if (address.sun_path[0] == '\0') return "@" + std::string(address.sun_path + 1, length - 1);
  return std::string(address.sun_path, ::strnlen(address.sun_path, length));
}

}  // namespace

ListeningSocket ListeningSocket::open(const std::string& path, int backlog) {
  if (auto activated = fromActivation()) return std::move(*activated);
  return bind(path, backlog);
}

ListeningSocket ListeningSocket::bind(const std::string& path, int backlog) {
  const sockaddr_un address = addressFor(path);
  clearStaleSocket(path, address);
  UniqueFd socket = newStreamSocket();
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail(errno, "cannot bind " + path);
  }
  // From here the result owns the descriptor, so a later throw closes it. Until the inode is
  // recorded below, close() leaves the path alone; after that, a failed chmod or listen also
  // unlinks the new file.
  ListeningSocket result(std::move(socket), path, false);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode))
    fail(EIO, "lost the socket file " + path);
  result.boundDevice_ = status.st_dev;
  result.boundInode_ = status.st_ino;
  // Access is decided by the peer check; every user must be able to connect to ask.
  if (::fchmodat(AT_FDCWD, path.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0)
    fail(errno, "cannot set the mode of " + path);
  if (::listen(result.descriptor(), backlog) != 0) fail(errno, "cannot listen on " + path);
  return result;
}

std::optional<ListeningSocket> ListeningSocket::fromActivation() {
  const auto pid = parseNumber(std::getenv("LISTEN_PID"));
  // A child process can inherit these variables from the process they were meant for; the pid
  // comparison keeps it from claiming an unrelated descriptor 3.
  if (!pid || *pid != ::getpid()) return std::nullopt;
  const auto count = parseNumber(std::getenv("LISTEN_FDS"));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!count || *count < 1) return std::nullopt;

  const int descriptor = kActivatedDescriptor;
  struct stat status {};
  // socketOption yields -1 on failure, which matches none of the expected values, so a failed
  // query is refused like a wrong socket type.
  if (::fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode) ||
      socketOption(descriptor, SO_DOMAIN) != AF_UNIX || socketOption(descriptor, SO_TYPE) != SOCK_STREAM ||
      socketOption(descriptor, SO_ACCEPTCONN) != 1) {
    fail(EINVAL, "the activated descriptor 3 is not a listening Unix stream socket");
  }
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  return ListeningSocket(UniqueFd(descriptor), localAddress(descriptor), true);
}

void ListeningSocket::close() {
  if (!socket_) return;
  // An activated socket's file is never unlinked here, and a zero inode means no identity was
  // recorded.
  if (!activated_ && boundInode_ != 0) {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == boundDevice_ &&
        status.st_ino == boundInode_) {
      ::unlink(path_.c_str());
    }
  }
  socket_.reset();
}

}  // namespace oxmere::platform::ipc
