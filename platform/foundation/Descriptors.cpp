/*
 * Wraps system calls so that a signal arriving in the middle does not surface as a failure. Single
 * calls go through one retry helper, and the functions that write everything share a loop that
 * applies it to each remaining piece. Polling has its own loop, because repeating it with
 * unchanged arguments would start the timeout afresh.
 */
#include "platform/foundation/Descriptors.h"

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace oxmere::platform::foundation {

namespace {

// Repeats `call` while a signal cuts it short.
template <typename Call>
auto retried(Call call) {
  decltype(call()) result;
  // errno counts only after a negative result, as a successful call may leave an old EINTR there.
  do result = call();
  while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

ssize_t readSome(int descriptor, void* buffer, std::size_t size) {
  return retried([&] { return ::read(descriptor, buffer, size); });
}

ssize_t readSomeAt(int descriptor, void* buffer, std::size_t size, off_t offset) {
  return retried([&] { return ::pread(descriptor, buffer, size, offset); });
}

ssize_t writeSome(int descriptor, const void* data, std::size_t size) {
  return retried([&] { return ::write(descriptor, data, size); });
}

ssize_t sendSome(int socket, const void* data, std::size_t size, int flags) {
  return retried([&] { return ::send(socket, data, size, flags); });
}

ssize_t receiveSome(int socket, void* buffer, std::size_t size, int flags) {
  return retried([&] { return ::recv(socket, buffer, size, flags); });
}

int acceptConnection(int listener, int flags) {
  return retried([&] { return ::accept4(listener, nullptr, nullptr, flags); });
}

int connectSocket(int socket, const sockaddr* address, socklen_t size) {
  return retried([&] { return ::connect(socket, address, size); });
}

int lockFile(int descriptor, int operation) {
  return retried([&] { return ::flock(descriptor, operation); });
}

int pollDescriptors(pollfd* descriptors, nfds_t count, int timeoutMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  int wait = timeoutMilliseconds;
  for (;;) {
    const int ready = ::poll(descriptors, count, wait);
    if (ready >= 0 || errno != EINTR) return ready;
    // Without a limit `wait` stays negative, and the deadline, already past, must not be used.
    if (timeoutMilliseconds < 0) continue;
    // Rounded up, so a retry never returns before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With a 100 ms timeout interrupted after 30.4 ms, 69.6 ms are left and 70 are waited. Past
    // the deadline it becomes 0, one last check without blocking, since a negative value would
    // make poll wait forever.
    wait = static_cast<int>(left > 0 ? left : 0);
  }
}

pid_t waitForChild(pid_t child, int* status, int options) {
  return retried([&] { return ::waitpid(child, status, options); });
}

std::optional<std::string> readAll(int descriptor) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = readSome(descriptor, chunk, sizeof chunk);
    // What was read before the error is dropped, so a caller never takes a partial text for the
    // whole.
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

namespace {

// Calls `put(done)`, which writes from byte `done` on, until all `size` bytes
// are gone or it fails.
template <typename Put>
std::size_t writeFully(std::size_t size, Put put) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = retried([&] { return put(done); });
    // Earlier pieces still count: if 4 of 10 bytes went out before the failure, 4 is returned,
    // with errno from the failing call.
    if (wrote < 0) break;
    if (wrote == 0) {  // never for pipes, files or sockets; do not spin on it
      errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return done;
}

}  // namespace

std::size_t writeAll(int descriptor, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  return writeFully(size, [&](std::size_t done) { return ::write(descriptor, bytes + done, size - done); });
}

std::size_t writeAllAt(int descriptor, const void* data, std::size_t size, off_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  return writeFully(size, [&](std::size_t done) {
    // The file offset advances together with the data pointer, so a short write continues where it
    // stopped.
    return ::pwrite(descriptor, bytes + done, size - done, offset + static_cast<off_t>(done));
  });
}

std::size_t sendAll(int socket, const void* data, std::size_t size, int flags) {
  const auto* bytes = static_cast<const char*>(data);
  return writeFully(size, [&](std::size_t done) { return ::send(socket, bytes + done, size - done, flags); });
}

}  // namespace oxmere::platform::foundation
