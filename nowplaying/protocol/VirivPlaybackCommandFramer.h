#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nowplaying/protocol/VirivPlaybackRequest.h"

namespace oxmere::nowplaying {

// Cuts the standard-input byte stream into lines and parses each. Holds at most
// VirivPlaybackCommand::maximumMessageBytes of an unterminated line; a longer line
// is skipped up to its line feed and counts as one line that did not parse.
class VirivPlaybackCommandFramer {
 public:
  // One element per line completed in `bytes`, in input order; nothing for a line that
  // is too long, not UTF-8, or does not parse. Bytes after the last line feed are kept
  // for the next call.
  std::vector<std::optional<VirivPlaybackRequest>> append(std::span<const uint8_t> bytes);
  std::vector<std::optional<VirivPlaybackRequest>> append(std::string_view bytes) {
    return append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

 private:
  std::string line_;
  bool discarding_ = false;
};

}  // namespace oxmere::nowplaying
