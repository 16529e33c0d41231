// Feeds arbitrary bytes to the request frame reader, once whole and once in pieces
// whose size the first input byte chooses. Both must agree, and the requests read must
// re-frame to exactly the bytes they came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/Frame.h"
#include "platform/ipc/RequestFrameReader.h"

using namespace oxmere;

namespace {

using platform::ipc::MethodTable;
using platform::ipc::Request;
using platform::ipc::RequestFrameReader;
namespace Frame = platform::ipc::Frame;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// Five methods, only the third carries data: the shape of the fan-control protocol.
MethodTable methods() { return MethodTable({false, false, true, false, false}); }

void drainInto(RequestFrameReader& reader, std::vector<Request>& out) {
  while (auto request = reader.next()) out.push_back(std::move(*request));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 97 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  RequestFrameReader whole(methods());
  whole.append(stream);
  std::vector<Request> wholeRequests;
  drainInto(whole, wholeRequests);

  RequestFrameReader pieces(methods());
  std::vector<Request> pieceRequests;
  for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
    pieces.append(stream.substr(offset, chunk));
    drainInto(pieces, pieceRequests);
  }
  require(pieceRequests == wholeRequests, "chunking changed the requests");
  require(pieces.error() == whole.error(), "chunking changed the error");

  std::string reframed;
  for (const auto& request : wholeRequests) {
    require(methods().contains(request.method), "unknown method accepted");
    require(request.data.empty() || methods().takesData(request.method),
            "data accepted on a method without data");
    reframed += Frame::encodeRequest(request.method, request.data);
  }
  require(stream.substr(0, reframed.size()) == reframed, "requests do not re-frame to their bytes");

  const std::string_view rest = stream.substr(reframed.size());
  if (whole.error()) {
    require(rest.size() >= Frame::headerSize, "error reported before a header was complete");
  } else {
    require(whole.buffered() == rest.size(), "bytes lost or invented");
    if (rest.size() >= Frame::headerSize) {
      const auto length = Frame::decodeLength(reinterpret_cast<const unsigned char*>(rest.data()));
      require(length >= 1 && length <= Frame::maximumLength, "bad length left pending");
      require(rest.size() < Frame::headerSize + length, "complete frame left unread");
    }
  }
  return 0;
}
