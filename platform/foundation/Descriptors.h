#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

namespace platform::foundation {

// System calls on descriptors that an interrupting signal does not cut short:
// each retries on EINTR and leaves errno as the failing call set it.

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

}  // namespace platform::foundation
