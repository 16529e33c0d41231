#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace oxmere::nowplaying {

// The library's output. Every message is one JSON object, handed to the runtime's
// LineOutput; the exports' output writes each as one line (compact text plus 0x0A)
// to standard output through a DescriptorOutput.

// The largest picture ever decoded or encoded into an output line (12 MiB).
inline constexpr size_t maximumArtworkBytes = 12582912;

// A top-level entry whose value is the Base64 text (standard alphabet, padded) of
// `bytes`. Such text never needs JSON escaping, so it is encoded straight into the
// line instead of being copied into the object first: pictures make lines of many
// megabytes. `key` and `bytes` must stay valid until the call that takes them returns.
struct Base64Entry {
  std::string_view key;
  std::span<const std::uint8_t> bytes;
};

// The compact JSON text of an output object, without line feed. Top-level entries
// holding a non-finite floating-point number are dropped first; anything else that
// is not plain JSON (a non-object, a non-finite number at any depth, binary or
// discarded values, strings that are not valid UTF-8) gives {"error":"json"}.
// Each of `base64` is one more top-level entry, in the same key order as the rest;
// it replaces an entry of the object with the same key. The text is exactly what
// the object would give with those entries holding the Base64 strings.
std::string encodedReply(const nlohmann::json& object, std::span<const Base64Entry> base64 = {});

// Where the library's lines go: an output object and its Base64 entries, meaning the
// line encodedReply(object, base64). Called from any of the library's queues.
using LineOutput = std::function<void(const nlohmann::json& object, std::span<const Base64Entry> base64)>;

// Writes lines whole to one file descriptor.
class DescriptorOutput {
 public:
  explicit DescriptorOutput(int descriptor);
  ~DescriptorOutput();
  DescriptorOutput(const DescriptorOutput&) = delete;
  DescriptorOutput& operator=(const DescriptorOutput&) = delete;

  // Encodes `object` and writes it as one whole line; nothing is held back once write
  // returns, so the line is visible to the reader then. Lines from concurrent callers
  // never interleave. Never fails towards the caller: when the reader has gone away
  // (EPIPE) or the descriptor is unusable, the line is dropped, and the SIGPIPE that
  // the write raises is consumed so the host is not killed. A non-blocking descriptor
  // is waited for. Pictures are encoded piece by piece into a buffer kept with this
  // object and written as it fills, under the same lock.
  void write(const nlohmann::json& object, std::span<const Base64Entry> base64 = {});

 private:
  const int descriptor_;
  std::mutex lock_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace oxmere::nowplaying
