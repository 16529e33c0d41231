#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/foundation/UniqueFd.h"

namespace oxmere::platform::ipc {

// The client's end of a service connection: blocking calls, one request at a time,
// each sent as a request frame and answered by one reply frame (see Frame.h). Every
// wait is bounded by the timeout given at construction. Not thread-safe.
class ClientConnection {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Kind {
      noSuchService,      // nothing at the socket path
      connectionRefused,  // a socket file nobody serves
      permissionDenied,
      timedOut,
      closedByService,  // the service closed the connection (a refused client sees this)
      protocolError,    // a reply frame over the size limit
      requestTooLarge,  // the data does not fit in a frame; nothing was sent
      notConnected,     // an earlier failure closed this connection
      systemError,
    };
    Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  static constexpr std::chrono::milliseconds defaultTimeout{5000};

  // Connects to the service at path; throws Error.
  explicit ClientConnection(const std::string& path, std::chrono::milliseconds timeout = defaultTimeout);
  // Uses a socket that is already connected.
  explicit ClientConnection(foundation::UniqueFd socket, std::chrono::milliseconds timeout = defaultTimeout);

  // Sends a request and returns its reply; throws Error. After any error but
  // requestTooLarge the connection is closed, since a late reply would be taken for the
  // answer to the next request.
  std::string call(std::uint8_t method, std::string_view data = {});

  bool isConnected() const { return static_cast<bool>(socket_); }

 private:
  void sendAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  void receiveExactly(char* into, std::size_t count, std::chrono::steady_clock::time_point deadline);
  void wait(short events, std::chrono::steady_clock::time_point deadline);
  [[noreturn]] void fail(Error::Kind kind, const std::string& message);

  foundation::UniqueFd socket_;
  std::chrono::milliseconds timeout_;
};

}  // namespace oxmere::platform::ipc
