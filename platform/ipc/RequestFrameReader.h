#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/MethodTable.h"

namespace oxmere::platform::ipc {

// One decoded request: a method number of the table and its data argument (empty for
// methods that take none).
struct Request {
  std::uint8_t method = 0;
  std::string data;
  bool operator==(const Request&) const = default;
};

// Incremental parser of request frames (see Frame.h): bytes go in as they arrive, in
// pieces of any size, and complete requests come out in order. A malformed frame is
// reported as soon as its first bytes show it (the body is never waited for): a length
// of 0, a length over Frame::maximumLength, a method number outside the table, or data
// on a method that takes none. After that the reader is failed for good: it yields no
// further requests and ignores further bytes. Pure; no I/O, no threads.
class RequestFrameReader {
 public:
  enum class Error { emptyFrame, frameTooLarge, unknownMethod, unexpectedData };

  explicit RequestFrameReader(MethodTable methods) : methods_(std::move(methods)) {}

  void append(std::string_view bytes);
  // The next complete request, or nothing when more bytes are needed or the reader failed.
  std::optional<Request> next();

  std::optional<Error> error() const { return error_; }
  // Bytes received but not yet returned as requests.
  std::size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  std::optional<Error> checkHeader(std::string_view pending) const;

  MethodTable methods_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  std::optional<Error> error_;
};

const char* describe(RequestFrameReader::Error error);

}  // namespace oxmere::platform::ipc
