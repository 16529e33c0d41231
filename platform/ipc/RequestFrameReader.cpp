/*
 * Turns a byte stream into requests, whatever the sizes of the chunks it arrives in. append()
 * buffers bytes and next() takes one complete frame at a time from the unread part, so a caller
 * repeats next() until it returns nothing. The first malformed header sets error_, after which
 * both methods do nothing; good frames ahead of it are still delivered first.
 */
#include "platform/ipc/RequestFrameReader.h"

#include "platform/ipc/Frame.h"

namespace oxmere::platform::ipc {

void RequestFrameReader::append(std::string_view bytes) {
  if (error_) return;
  // Drop what was already parsed before growing, so the buffer stays near one frame.
  if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

// An empty result means no error so far, not a complete frame. Judging the length and method
// before the body arrives rejects an oversized frame without buffering it.
std::optional<RequestFrameReader::Error> RequestFrameReader::checkHeader(std::string_view pending) const {
  if (pending.size() < Frame::headerSize) return std::nullopt;
  const auto length = Frame::decodeLength(reinterpret_cast<const unsigned char*>(pending.data()));
  if (length == 0) return Error::emptyFrame;
  if (length > Frame::maximumLength) return Error::frameTooLarge;
  if (pending.size() < Frame::headerSize + 1) return std::nullopt;
  const auto method = static_cast<std::uint8_t>(pending[Frame::headerSize]);
  if (!methods_.contains(method)) return Error::unknownMethod;
  if (length > 1 && !methods_.takesData(method)) return Error::unexpectedData;
  return std::nullopt;
}

std::optional<Request> RequestFrameReader::next() {
  if (error_) return std::nullopt;
  const std::string_view pending = std::string_view(buffer_).substr(consumed_);
  error_ = checkHeader(pending);
  if (error_ || pending.size() < Frame::headerSize + 1) return std::nullopt;
  const auto length = Frame::decodeLength(reinterpret_cast<const unsigned char*>(pending.data()));
  if (pending.size() < Frame::headerSize + length) return std::nullopt;
  Request request;
  request.method = static_cast<std::uint8_t>(pending[Frame::headerSize]);
  // The length counts the method byte, and checkHeader has ruled out 0, so the subtraction cannot
  // wrap. A length of 3 gives 2 data bytes and consumes 7 in total.
  request.data.assign(pending.substr(Frame::headerSize + 1, length - 1));
  consumed_ += Frame::headerSize + length;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return request;
}

const char* describe(RequestFrameReader::Error error) {
  switch (error) {
    case RequestFrameReader::Error::emptyFrame: return "empty frame";
    case RequestFrameReader::Error::frameTooLarge: return "frame over the size limit";
    case RequestFrameReader::Error::unknownMethod: return "unknown method";
    case RequestFrameReader::Error::unexpectedData: return "data on a method that takes none";
  }
  return "malformed frame";
}

}  // namespace oxmere::platform::ipc
