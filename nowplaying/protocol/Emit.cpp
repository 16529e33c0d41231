#include "nowplaying/protocol/Emit.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

namespace {

constexpr const char* kEncodingError = R"({"error":"json"})";

bool isPlainJSON(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float: return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& element : value) {
        if (!isPlainJSON(element)) return false;
      }
      return true;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: return false;
    default: return true;
  }
}

bool isNonFiniteFloat(const nlohmann::json& value) {
  return value.is_number_float() && !std::isfinite(value.get<double>());
}

// Keeps a SIGPIPE raised by our own write from reaching the host: the signal is
// blocked for this thread while writing and, if the write raised it, consumed.
class SigpipeSuppression {
 public:
  SigpipeSuppression() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeSuppression() {
    if (raised_ && !alreadyPending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeSuppression(const SigpipeSuppression&) = delete;
  SigpipeSuppression& operator=(const SigpipeSuppression&) = delete;

  void noteBrokenPipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool alreadyPending_ = false;
  bool raised_ = false;
};

// Writes all of `bytes` and then a line feed to fd 1. Partial writes and EINTR are
// continued; a non-blocking descriptor is waited for. Any other error drops the rest.
void writeLine(const std::string& bytes) {
  static const char kLineFeed = '\n';
  iovec parts[2] = {{const_cast<char*>(bytes.data()), bytes.size()}, {const_cast<char*>(&kLineFeed), 1}};
  iovec* next = parts;
  int count = 2;
  SigpipeSuppression suppression;
  while (count > 0) {
    const ssize_t written = ::writev(STDOUT_FILENO, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd descriptor{STDOUT_FILENO, POLLOUT, 0};
        if (::poll(&descriptor, 1, -1) < 0 && errno != EINTR) return;
        continue;
      }
      if (errno == EPIPE) suppression.noteBrokenPipe();
      return;
    }
    size_t remaining = static_cast<size_t>(written);
    while (count > 0 && remaining >= next->iov_len) {
      remaining -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + remaining;
      next->iov_len -= remaining;
    }
  }
}

}  // namespace

std::mutex& emissionLock() {
  static auto* lock = new std::mutex;  // never destroyed: emit may run during exit
  return *lock;
}

std::string encodedReply(const nlohmann::json& object) {
  if (!object.is_object()) return kEncodingError;
  // Copy only when something has to go: artwork makes objects large.
  const nlohmann::json* encoded = &object;
  nlohmann::json kept;
  for (const auto& [key, value] : object.items()) {
    if (!isNonFiniteFloat(value)) continue;
    if (encoded == &object) {
      kept = object;
      encoded = &kept;
    }
    kept.erase(key);
  }
  if (!isPlainJSON(*encoded)) return kEncodingError;
  try {
    return encoded->dump();
  } catch (const nlohmann::json::exception&) {
    return kEncodingError;  // strings that are not valid UTF-8
  }
}

void emit(const nlohmann::json& object) {
  const std::string bytes = encodedReply(object);
  std::lock_guard<std::mutex> guard(emissionLock());
  writeLine(bytes);
}
