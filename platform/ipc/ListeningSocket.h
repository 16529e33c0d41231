#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/foundation/UniqueFd.h"

namespace oxmere::platform::ipc {

// The listening Unix stream socket of a service: either handed over by the service
// manager (socket activation) or bound here at a path.
//
// Binding is safe for a root daemon: an existing socket at the path is removed only when
// it is stale (nobody accepts on it); anything else at the path (a live socket, a
// symbolic link, a file, a directory) is left alone and binding fails. Links are never
// followed. The socket file is made connectable by every user (mode 0666): who may talk
// to the service is decided per connection by the peer check, not by file permissions.
// A socket bound here is unlinked when this object is dropped, if the path still names
// it. Failures throw std::system_error with a message naming the path.
class ListeningSocket {
 public:
  static constexpr int defaultBacklog = 16;

  // The activated socket when the service manager passed one, else a socket bound at path.
  static ListeningSocket open(const std::string& path, int backlog = defaultBacklog);
  static ListeningSocket bind(const std::string& path, int backlog = defaultBacklog);
  // When LISTEN_PID names this process and LISTEN_FDS is at least 1, takes descriptor 3
  // (which must be a listening Unix stream socket, else this throws) and removes
  // LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES from the environment; otherwise nothing.
  // Reads and changes the environment: call it before starting other threads.
  static std::optional<ListeningSocket> fromActivation();

  ListeningSocket(ListeningSocket&&) noexcept = default;
  ListeningSocket& operator=(ListeningSocket&&) = delete;
  ~ListeningSocket() { close(); }

  // Stops listening; unlinks the socket file if bound here and the path still names it.
  void close();

  int descriptor() const { return socket_.get(); }
  // The address listened on ("@name" for an abstract address).
  const std::string& path() const { return path_; }
  bool activated() const { return activated_; }

 private:
  ListeningSocket(foundation::UniqueFd socket, std::string path, bool activated) noexcept
      : socket_(std::move(socket)), path_(std::move(path)), activated_(activated) {}

  foundation::UniqueFd socket_;
  std::string path_;
  bool activated_ = false;
  // Identity of the socket file we created, so that only that file is unlinked.
  dev_t boundDevice_ = 0;
  ino_t boundInode_ = 0;
};

}  // namespace oxmere::platform::ipc
