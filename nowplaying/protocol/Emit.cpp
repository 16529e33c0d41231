#include "nowplaying/protocol/Emit.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Descriptors.h"

namespace oxmere::nowplaying {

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
      // Consumes the pending SIGPIPE: a wait on signals, where another signal's
      // handler can cut it short, so it sees EINTR itself.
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

// Writes all of `size` bytes at `data` to `descriptor`. Partial and interrupted writes are
// continued; a non-blocking descriptor is waited for. Any other error drops the rest
// and gives false.
bool writeAll(int descriptor, const char* data, size_t size) {
  SigpipeSuppression suppression;
  for (;;) {
    const size_t written = platform::foundation::writeAll(descriptor, data, size);
    data += written;
    size -= written;
    if (size == 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd writable{descriptor, POLLOUT, 0};
      if (platform::foundation::pollDescriptors(&writable, 1, -1) < 0) return false;
      continue;
    }
    if (errno == EPIPE) suppression.noteBrokenPipe();
    return false;
  }
}

constexpr size_t kCapacity = 256 * 1024;

// Streams one line to a descriptor through the output's buffer. A picture's Base64
// text is encoded piece by piece into that buffer rather than into a fresh buffer of
// the whole line: touching megabytes of new memory costs more than encoding them.
// Used only under the output's lock.
class LineWriter {
 public:
  LineWriter(int descriptor, char* buffer) : descriptor_(descriptor), buffer_(buffer) {}
  ~LineWriter() { flush(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void put(std::string_view text) {
    if (text.size() > kCapacity - used_) flush();
    if (text.size() > kCapacity) {
      if (!failed_) failed_ = !writeAll(descriptor_, text.data(), text.size());
      return;
    }
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }

  void putBase64(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      if (kCapacity - used_ < 4) flush();
      // Whole groups only, except for the very last piece.
      const size_t take = std::min(bytes.size(), (kCapacity - used_) / 4 * 3);
      platform::foundation::Base64::encodeInto(bytes.first(take), buffer_ + used_);
      used_ += platform::foundation::Base64::encodedLength(take);
      bytes = bytes.subspan(take);
    }
  }

 private:
  void flush() {
    if (used_ > 0 && !failed_) failed_ = !writeAll(descriptor_, buffer_, used_);
    used_ = 0;
  }

  const int descriptor_;
  char* buffer_;
  size_t used_ = 0;
  bool failed_ = false;
};

// One top-level entry of a line: JSON text made by the library, or Base64 of bytes.
struct Member {
  std::string json;  // "key":value
  const Base64Entry* base64 = nullptr;
  std::string keyText;  // "key": of a Base64 entry
};

// The members of a line in the library's key order, or nothing when the object
// cannot be written as plain JSON.
std::optional<std::vector<Member>> members(const nlohmann::json& object,
                                           std::span<const Base64Entry> base64) {
  if (!object.is_object()) return std::nullopt;
  std::vector<const Base64Entry*> extra;
  for (const auto& entry : base64) extra.push_back(&entry);
  std::stable_sort(extra.begin(), extra.end(), [](auto* a, auto* b) { return a->key < b->key; });
  extra.erase(std::unique(extra.begin(), extra.end(), [](auto* a, auto* b) { return a->key == b->key; }),
              extra.end());
  const auto quotedKey = [](std::string_view key) { return nlohmann::json(std::string(key)).dump() + ":"; };
  std::vector<Member> out;
  auto next = extra.begin();
  const auto takeBase64Before = [&](const std::string* key) {
    for (; next != extra.end() && (key == nullptr || (*next)->key < *key); ++next)
      out.push_back({{}, *next, quotedKey((*next)->key)});
  };
  try {
    for (const auto& [key, value] : object.items()) {
      takeBase64Before(&key);
      if (next != extra.end() && (*next)->key == key) continue;  // the Base64 entry replaces it
      if (isNonFiniteFloat(value)) continue;
      if (!isPlainJSON(value)) return std::nullopt;
      out.push_back({quotedKey(key) + value.dump(), nullptr, {}});
    }
    takeBase64Before(nullptr);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // strings that are not valid UTF-8
  }
  return out;
}

// The whole text in one buffer of exactly its size.
struct Line {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

Line line(const nlohmann::json& object, std::span<const Base64Entry> base64) {
  const auto parts = members(object, base64);
  const std::string_view error = kEncodingError;
  size_t size = parts ? 2 : error.size();
  if (parts) {
    for (const auto& part : *parts) {
      size += part.base64 ? part.keyText.size() + 2 +
                                platform::foundation::Base64::encodedLength(part.base64->bytes.size())
                          : part.json.size();
    }
    if (!parts->empty()) size += parts->size() - 1;
  }
  Line out{std::make_unique_for_overwrite<char[]>(size), size};
  char* cursor = out.data.get();
  const auto put = [&](std::string_view text) {
    std::memcpy(cursor, text.data(), text.size());
    cursor += text.size();
  };
  if (!parts) {
    put(error);
  } else {
    put("{");
    for (size_t i = 0; i < parts->size(); ++i) {
      const auto& part = (*parts)[i];
      if (i > 0) put(",");
      if (!part.base64) {
        put(part.json);
        continue;
      }
      put(part.keyText);
      put("\"");
      platform::foundation::Base64::encodeInto(part.base64->bytes, cursor);
      cursor += platform::foundation::Base64::encodedLength(part.base64->bytes.size());
      put("\"");
    }
    put("}");
  }
  return out;
}

}  // namespace

std::string encodedReply(const nlohmann::json& object, std::span<const Base64Entry> base64) {
  const Line text = line(object, base64);
  return std::string(text.data.get(), text.size);
}

DescriptorOutput::DescriptorOutput(int descriptor)
    : descriptor_(descriptor), buffer_(std::make_unique_for_overwrite<char[]>(kCapacity)) {}

DescriptorOutput::~DescriptorOutput() = default;

void DescriptorOutput::write(const nlohmann::json& object, std::span<const Base64Entry> base64) {
  const auto parts = members(object, base64);
  std::lock_guard<std::mutex> guard(lock_);
  LineWriter out(descriptor_, buffer_.get());
  if (!parts) {
    out.put(kEncodingError);
    out.put("\n");
    return;
  }
  out.put("{");
  for (size_t i = 0; i < parts->size(); ++i) {
    const auto& part = (*parts)[i];
    if (i > 0) out.put(",");
    if (!part.base64) {
      out.put(part.json);
      continue;
    }
    out.put(part.keyText);
    out.put("\"");
    out.putBase64(part.base64->bytes);
    out.put("\"");
  }
  out.put("}\n");
}

}  // namespace oxmere::nowplaying
