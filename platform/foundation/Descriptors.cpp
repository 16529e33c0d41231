#include "platform/foundation/Descriptors.h"

#include <unistd.h>

#include <cerrno>

namespace platform::foundation {

ssize_t readSome(int descriptor, void* buffer, std::size_t size) {
  ssize_t got;
  do got = ::read(descriptor, buffer, size);
  while (got < 0 && errno == EINTR);
  return got;
}

ssize_t readSomeAt(int descriptor, void* buffer, std::size_t size, off_t offset) {
  ssize_t got;
  do got = ::pread(descriptor, buffer, size, offset);
  while (got < 0 && errno == EINTR);
  return got;
}

ssize_t writeSome(int descriptor, const void* data, std::size_t size) {
  ssize_t put;
  do put = ::write(descriptor, data, size);
  while (put < 0 && errno == EINTR);
  return put;
}

std::optional<std::string> readAll(int descriptor) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = readSome(descriptor, chunk, sizeof chunk);
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

namespace {

// Without an offset, writes at the descriptor's own position.
std::size_t writeFully(int descriptor, const void* data, std::size_t size, std::optional<off_t> offset) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = !offset ? ::write(descriptor, bytes + done, size - done)
                                : ::pwrite(descriptor, bytes + done, size - done,
                                           *offset + static_cast<off_t>(done));
    if (put < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (put == 0) {  // never for pipes, files or sockets; do not spin on it
      errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  return done;
}

}  // namespace

std::size_t writeAll(int descriptor, const void* data, std::size_t size) {
  return writeFully(descriptor, data, size, std::nullopt);
}

std::size_t writeAllAt(int descriptor, const void* data, std::size_t size, off_t offset) {
  return writeFully(descriptor, data, size, offset);
}

}  // namespace platform::foundation
