// Frames and parses arbitrary standard-input bytes. Must never crash; framing must
// not depend on how the bytes are chunked; every parsed request must re-encode to a
// line that frames and parses back to an equal request.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nowplaying/protocol/VirivPlaybackCommand.h"
#include "nowplaying/protocol/VirivPlaybackCommandFramer.h"
#include "nowplaying/protocol/VirivPlaybackRequest.h"

using namespace oxmere::nowplaying;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkRoundTrip(const VirivPlaybackRequest& request) {
  const auto line = request.message();
  require(line.has_value());
  require(line->size() <= VirivPlaybackCommand::maximumMessageBytes);
  require(VirivPlaybackRequest::fromMessage(*line) == request);
  VirivPlaybackCommandFramer framer;
  const auto framed = framer.append(*line + "\n");
  require(framed.size() == 1 && framed[0] == request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  VirivPlaybackCommandFramer whole;
  const auto results = whole.append(bytes);

  VirivPlaybackCommandFramer chunked;
  std::vector<std::optional<VirivPlaybackRequest>> pieces;
  const size_t step = size == 0 ? 1 : 1 + data[0] % 7;
  for (size_t at = 0; at < size; at += step) {
    auto part = chunked.append(bytes.substr(at, step));
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  require(pieces == results);

  for (const auto& request : results) {
    if (request) checkRoundTrip(*request);
  }

  // The command grammar on its own, line by line, context or not.
  size_t start = 0;
  while (start <= size) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = size;
    if (const auto command = VirivPlaybackCommand::fromMessage(bytes.substr(start, end - start))) {
      const auto line = command->message();
      require(line.has_value());
      require(VirivPlaybackCommand::fromMessage(*line) == command);
    }
    start = end + 1;
  }
  return 0;
}
