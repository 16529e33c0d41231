/*
 * Connects to a service's Unix socket and trades one request for one reply at a time, blocking the
 * caller although the connected socket is nonblocking. A call fixes one deadline, sends its frame,
 * then reads the header and the body it announces. Sending and receiving try the socket first and
 * poll only when it would block. A failure during the exchange closes the socket before throwing,
 * so the next call reports notConnected.
 */
#include "platform/ipc/ClientConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/ipc/Frame.h"

namespace oxmere::platform::ipc {

using foundation::UniqueFd;

namespace {

using Kind = ClientConnection::Error::Kind;

Kind connectFailure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return Kind::noSuchService;
    case ECONNREFUSED: return Kind::connectionRefused;
    case EACCES:
    case EPERM: return Kind::permissionDenied;
    // With a send timeout set, a Unix-socket connect that finds the backlog full until the limit
    // ends in EAGAIN.
    case EAGAIN:
    case ETIMEDOUT:
    case EINPROGRESS: return Kind::timedOut;
    default: return Kind::systemError;
  }
}

std::string describe(int error) { return std::strerror(error); }

}  // namespace

ClientConnection::ClientConnection(const std::string& path, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave one byte of sun_path for the terminating zero: where that array has 108
  // bytes, 107 fit.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    throw Error(Kind::noSuchService, "unusable service path '" + path + "'");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw Error(Kind::systemError, "cannot create a socket: " + describe(errno));
  // A Unix-socket connect waits for room in the service's backlog for at most the send timeout.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  // A zero timeval would mean no limit at all, so a timeout of zero becomes one microsecond.
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_usec = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const auto* target = reinterpret_cast<const sockaddr*>(&address);
  // The socket must still block here, or the send timeout would have no effect; it turns
  // nonblocking only once connected.
  if (foundation::connectSocket(socket.get(), target, sizeof address) != 0) {
    const int error = errno;
    throw Error(connectFailure(error), "cannot connect to " + path + ": " + describe(error));
  }
  ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
  socket_ = std::move(socket);
}

ClientConnection::ClientConnection(UniqueFd socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {
  // An empty descriptor is accepted here; the first call then throws notConnected.
  if (socket_) ::fcntl(socket_.get(), F_SETFL, ::fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
}

std::string ClientConnection::call(std::uint8_t method, std::string_view data) {
  if (!socket_) throw Error(Kind::notConnected, "the connection to the service is closed");
  // Thrown directly, not through fail(): nothing was sent, so the connection stays usable.
  if (data.size() > Frame::maximumRequestData)
    throw Error(Kind::requestTooLarge, "request data over the frame limit");
  // One deadline covers the whole exchange: of 5000 ms, a send that takes 2000 leaves 3000 for
  // header and body together.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  sendAll(Frame::encodeRequest(method, data), deadline);
  unsigned char header[Frame::headerSize];
  receiveExactly(reinterpret_cast<char*>(header), sizeof header, deadline);
  const auto length = Frame::decodeLength(header);
  // Checked before the allocation, so a bad header cannot demand a huge buffer.
  if (length > Frame::maximumLength) fail(Kind::protocolError, "reply frame over the size limit");
  std::string reply(length, '\0');
  receiveExactly(reply.data(), reply.size(), deadline);
  return reply;
}

void ClientConnection::sendAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t sent = foundation::sendSome(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLOUT, deadline);
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET)
      fail(Kind::closedByService, "the service closed the connection");
    fail(Kind::systemError, "cannot send to the service: " + describe(errno));
  }
}

void ClientConnection::receiveExactly(char* into, std::size_t count,
                                      std::chrono::steady_clock::time_point deadline) {
  while (count > 0) {
    const ssize_t received = foundation::receiveSome(socket_.get(), into, count, 0);
    if (received > 0) {
      into += received;
      count -= static_cast<std::size_t>(received);
      continue;
    }
    // As count is above zero here, zero bytes can only mean end of stream, even in the middle of a
    // frame.
    if (received == 0) fail(Kind::closedByService, "the service closed the connection");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLIN, deadline);
      continue;
    }
    if (errno == ECONNRESET || errno == EPIPE)
      fail(Kind::closedByService, "the service closed the connection");
    fail(Kind::systemError, "cannot receive from the service: " + describe(errno));
  }
}

void ClientConnection::wait(short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail(Kind::timedOut, "the service did not answer in time");
    pollfd descriptor{socket_.get(), events, 0};
    // The cast above rounds down, so one millisecond is added: with 2.7 ms left, poll gets 3 and
    // does not wake just short of the deadline. The cap keeps the value within int. A poll that
    // times out returns 0, and the loop checks the clock again.
    const int ready = foundation::pollDescriptors(
        &descriptor, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (ready > 0) return;  // readiness, hang-up and errors are all sorted out by the next send or recv
    if (ready < 0) fail(Kind::systemError, "cannot wait for the service: " + describe(errno));
  }
}

// Callers build the message from errno before this runs, so closing the socket cannot change the
// reported cause.
void ClientConnection::fail(Error::Kind kind, const std::string& message) {
  socket_.reset();
  throw Error(kind, message);
}

}  // namespace oxmere::platform::ipc
