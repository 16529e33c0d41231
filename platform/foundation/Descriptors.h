#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace oxmere::platform::foundation {

// System calls, mostly on descriptors, that an interrupting signal does not cut
// short: each retries on EINTR and leaves errno as the failing call set it.

// One read(2): the bytes read (0 at end of file), or -1 with errno set.
ssize_t readSome(int descriptor, void* buffer, std::size_t size);
// One pread(2) from `offset`, likewise.
ssize_t readSomeAt(int descriptor, void* buffer, std::size_t size, off_t offset);
// One write(2): the bytes written, or -1 with errno set. For files where one
// call must carry the whole value (sysfs attributes), where writeAll's second
// call would store the rest as a value of its own.
ssize_t writeSome(int descriptor, const void* data, std::size_t size);

// Reads until end of file. None on a read error (errno set); a non-blocking
// descriptor with nothing more to give fails with EAGAIN.
std::optional<std::string> readAll(int descriptor);

// Writes all of `size` bytes, continuing after short writes. Returns how many
// were written: fewer than `size` only on an error, with errno set (EAGAIN on a
// full non-blocking descriptor, after whatever fitted).
std::size_t writeAll(int descriptor, const void* data, std::size_t size);
// The same with pwrite(2), starting at `offset`.
std::size_t writeAllAt(int descriptor, const void* data, std::size_t size, off_t offset);
inline bool writeAll(int descriptor, const std::string& text) {
  return writeAll(descriptor, text.data(), text.size()) == text.size();
}

// Sockets, with the flags of send(2) and recv(2): MSG_NOSIGNAL for a peer that
// may have gone (EPIPE rather than SIGPIPE), MSG_DONTWAIT for one call that must
// not block (EAGAIN).
ssize_t sendSome(int socket, const void* data, std::size_t size, int flags);
ssize_t receiveSome(int socket, void* buffer, std::size_t size, int flags);
// Like writeAll, with send(2) and `flags`.
std::size_t sendAll(int socket, const void* data, std::size_t size, int flags);
inline bool sendAll(int socket, const std::string& text, int flags) {
  return sendAll(socket, text.data(), text.size(), flags) == text.size();
}
// accept4(2) without the peer's address.
int acceptConnection(int listener, int flags);
// connect(2). Retrying suits Unix sockets, which an interrupted connect leaves
// unconnected; an interrupted TCP connect would go on and the retry see EALREADY.
int connectSocket(int socket, const sockaddr* address, socklen_t size);
// flock(2), which waits for the lock unless `operation` has LOCK_NB.
int lockFile(int descriptor, int operation);

// poll(2): the number of ready descriptors, 0 once `timeoutMilliseconds` passed
// (negative: no limit), -1 with errno set. An interruption does not restart the
// timeout: the retry waits only for what is left of it.
int pollDescriptors(pollfd* descriptors, nfds_t count, int timeoutMilliseconds);

// waitpid(2) for one child: its pid, or -1 with errno set.
pid_t waitForChild(pid_t child, int* status, int options = 0);

}  // namespace oxmere::platform::foundation
