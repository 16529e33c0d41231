#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxmere::platform::foundation::Base64 {

// Standard alphabet (RFC 4648) with "=" padding and no line breaks.
std::string encode(std::span<const uint8_t> bytes);
// Length of the encoded text of `byteCount` bytes.
size_t encodedLength(size_t byteCount);
// Writes exactly encodedLength(bytes.size()) characters at `out`, with no terminator:
// large inputs are encoded straight into the buffer that is written out.
void encodeInto(std::span<const uint8_t> bytes, char* out);
inline std::string encode(std::string_view text) {
  return encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Strict: the length must be a multiple of four, only alphabet characters and
// trailing padding are allowed, and unused bits of the last group must be zero.
// Anything else (white space, URL-safe letters, missing padding) gives none.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace oxmere::platform::foundation::Base64
