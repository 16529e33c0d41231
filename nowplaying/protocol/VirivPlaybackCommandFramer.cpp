/*
 * Collects bytes into lines and parses each at its line feed, carrying the unfinished line and the
 * skipping state over between calls.
 */
#include "nowplaying/protocol/VirivPlaybackCommandFramer.h"

#include "nowplaying/protocol/CommandText.h"

namespace oxmere::nowplaying {

std::vector<std::optional<VirivPlaybackRequest>> VirivPlaybackCommandFramer::append(
    std::span<const uint8_t> bytes) {
  std::vector<std::optional<VirivPlaybackRequest>> requests;
  for (const uint8_t byte : bytes) {
    if (byte == '\n') {
      if (discarding_ || !CommandText::isValidUtf8(line_)) {
        requests.emplace_back(std::nullopt);
      } else {
        requests.push_back(VirivPlaybackRequest::fromMessage(line_));
      }
      line_.clear();
      discarding_ = false;
    } else if (discarding_) {
      continue;
    } else if (line_.size() >= VirivPlaybackCommand::maximumMessageBytes) {
      // The size is tested before adding, so a line of exactly 2048 bytes is kept and the 2049th
      // byte starts the skipping.
      line_.clear();
      discarding_ = true;
    } else {
      line_.push_back(static_cast<char>(byte));
    }
  }
  return requests;
}

}  // namespace oxmere::nowplaying
