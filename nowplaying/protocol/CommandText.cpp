/*
 * Checks and converts command line text: decoded Base64 must pass the UTF-8 check before a caller
 * gets it, while encoding applies no such check.
 */
#include "nowplaying/protocol/CommandText.h"

#include "platform/foundation/Base64.h"

namespace oxmere::nowplaying {

namespace CommandText {

bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  const size_t size = bytes.size();
  while (i < size) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t minimum;
    uint32_t code;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, minimum = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    // `i < size` keeps this subtraction from wrapping; a sequence cut off by the end is refused
    // before its missing bytes are read.
    if (size - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // `minimum` catches overlong forms: C0 AF decodes to 0x2F, below 0x80, and is refused.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, size_t maximumTokens) {
  std::vector<std::string_view> tokens;
  // Adding one avoids wrapping at a limit of 0, which, like 1, yields the whole text; with 2, "a b
  // c" gives "a" and "b c".
  while (tokens.size() + 1 < maximumTokens) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) break;
    tokens.push_back(text.substr(0, space));
    text.remove_prefix(space + 1);
  }
  // Runs even for empty text, so the result has at least one token.
  tokens.push_back(text);
  return tokens;
}

std::optional<std::string> decodeText(std::string_view base64) {
  auto bytes = platform::foundation::Base64::decode(base64);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

std::string encodeText(std::string_view text) { return platform::foundation::Base64::encode(text); }

}  // namespace CommandText

}  // namespace oxmere::nowplaying
