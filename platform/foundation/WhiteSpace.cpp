#include "platform/foundation/WhiteSpace.h"

#include <array>

namespace oxmere::platform::foundation {
namespace {

// Every one begins with an ASCII or a lead byte, so a match at either end of the
// text is always a whole character and never the tail of a longer one.
// clang-format off
constexpr std::array<std::string_view, 25> kWhiteSpace{
    " ", "\t", "\n", "\v", "\f", "\r",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
// clang-format on

bool dropLeading(std::string_view& text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) {
      text.remove_prefix(space.size());
      return true;
    }
  }
  return false;
}

bool dropTrailing(std::string_view& text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) {
      text.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trimmingWhiteSpace(std::string_view text) {
  while (dropLeading(text)) {
  }
  while (dropTrailing(text)) {
  }
  return text;
}

}  // namespace oxmere::platform::foundation
