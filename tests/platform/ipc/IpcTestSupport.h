/*
 * Helpers for talking to a raw socket under a time limit and for running code in a child process
 * that looks socket-activated. readReplyFrame reads a header and then the body through
 * readExactly, so a test can check replies without the client class. Failure comes back as false,
 * nullopt or a status number instead of a test assertion, which leaves the verdict to the caller.
 */
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/ipc/Frame.h"
#include "platform/ipc/MethodTable.h"
#include "tests/support/Files.h"
#include "tests/support/Wait.h"

using namespace oxmere;

namespace ipctest {

// The fan-control protocol's shape: five methods, only method 2 carries data.
inline platform::ipc::MethodTable fiveMethods() {
  return platform::ipc::MethodTable({false, false, true, false, false});
}

using testsupport::waitUntil;

using testsupport::TemporaryDirectory;

// A stream send may take part of the bytes, so the loop drops what went out and sends the rest.
// MSG_NOSIGNAL turns a closed peer into false; without it SIGPIPE would end the test program.
inline bool writeAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads exactly count bytes; nothing on end of stream, error or timeout.
inline std::optional<std::string> readExactly(
    int socket, std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  std::string out;
  // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd descriptor{socket, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    // Asks for no more than is still missing, so the next frame stays in the socket: for a count
    // of 5000 the first read takes at most 4096 bytes and the next at most what remains.
    const ssize_t received =
        ::recv(socket, buffer, std::min(sizeof buffer, count - out.size()), MSG_DONTWAIT);
    if (received <= 0) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(received));
  }
  return out;
}

inline std::optional<std::string> readReplyFrame(int socket) {
  const auto header = readExactly(socket, platform::ipc::Frame::headerSize);
  if (!header) return std::nullopt;
  const auto length =
      platform::ipc::Frame::decodeLength(reinterpret_cast<const unsigned char*>(header->data()));
  // A decoded length of zero gives an empty string, which callers can tell from nullopt, the sign
  // of a lost reply.
  if (length == 0) return std::string();
  return readExactly(socket, length);
}

// True when the other end closed the socket (reads end) within the limit.
inline bool closedByPeer(int socket, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd descriptor{socket, POLLIN, 0};
    if (::poll(&descriptor, 1, 50) <= 0) continue;
    // Data that arrives before the close is thrown away, so read any replies that matter first.
    char buffer[4096];
    const ssize_t received = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received == 0 || (received < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// Runs body in a child process that owns descriptor 3 as the service manager would
// hand it over; the child's exit status is body's result (0 is success).
inline int inActivatedChild(int descriptor, const char* listenPid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (descriptor >= 0 && ::dup2(descriptor, 3) != 3) ::_exit(90);
    // Worked out after the fork, because it must be the child's own pid; a caller passes another
    // pid to imitate activation meant for a different process.
    const std::string pid = listenPid ? listenPid : std::to_string(::getpid());
    ::setenv("LISTEN_PID", pid.c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "service", 1);
    // Statuses from 90 up belong to this helper, so body should return small numbers: 92 means
    // std::system_error, 93 another exception.
    int status = 91;
    try {
      status = body();
    } catch (const std::system_error&) {
      status = 92;
    } catch (...) {
      status = 93;
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 99 stands for a child that did not exit normally, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace ipctest
