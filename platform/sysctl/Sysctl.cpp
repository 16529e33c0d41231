/*
 * Keeps one process-wide reader behind a mutex. byName copies it under the lock and calls the copy
 * after release, so a reader may itself call byName or setReader without deadlocking.
 */
#include "platform/sysctl/Sysctl.h"

#include <cerrno>
#include <mutex>

namespace oxmere::platform::sysctl {
namespace {

std::mutex& readerMutex() {
  static std::mutex mutex;
  return mutex;
}

Reader& currentReader() {
  static Reader reader;
  return reader;
}

}  // namespace

int byName(const char* name, void* oldp, size_t* oldlenp) {
  Reader reader;
  {
    std::lock_guard lock(readerMutex());
    reader = currentReader();
  }
  if (!reader) {
    errno = ENOENT;
    return -1;
  }
  return reader(name, oldp, oldlenp);
}

void setReader(Reader reader) {
  std::lock_guard lock(readerMutex());
  currentReader() = std::move(reader);
}

}  // namespace oxmere::platform::sysctl
