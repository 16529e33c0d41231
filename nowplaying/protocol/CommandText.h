#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Token rules of the command lines: decimal integers, Base64 identifiers, UTF-8.
namespace oxmere::nowplaying {

namespace CommandText {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// Splits at every space, keeping empty tokens; with `maximumTokens`, the last token
// is the unsplit rest of the text.
std::vector<std::string_view> split(std::string_view text, size_t maximumTokens = SIZE_MAX);

// An optional "+" or "-", then one or more ASCII digits, in range for T; nothing else.
template <typename T>
std::optional<T> integer(std::string_view text) {
  static_assert(std::is_signed_v<T>);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the sign so that the minimum of T is reachable.
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return std::nullopt;
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

// Standard Base64 (strict) of UTF-8 text; nothing when either check fails.
std::optional<std::string> decodeText(std::string_view base64);
std::string encodeText(std::string_view text);

}  // namespace CommandText

}  // namespace oxmere::nowplaying
