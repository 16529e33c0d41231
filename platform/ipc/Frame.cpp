/*
 * Builds length-prefixed request and reply frames and reads the length back: four bytes, most
 * significant first, then the body.
 */
#include "platform/ipc/Frame.h"

#include <stdexcept>

namespace oxmere::platform::ipc::Frame {

namespace {

// A length of 300 becomes the bytes 0, 0, 1, 44.
void appendLength(std::string& out, std::size_t length) {
  out.push_back(static_cast<char>((length >> 24) & 0xFF));
  out.push_back(static_cast<char>((length >> 16) & 0xFF));
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
}

}  // namespace

std::string encodeRequest(std::uint8_t method, std::string_view data) {
  if (data.size() > maximumRequestData) throw std::length_error("request data exceeds the frame limit");
  std::string out;
  out.reserve(headerSize + 1 + data.size());
  // The method byte counts towards the length: three bytes of data give 4.
  appendLength(out, 1 + data.size());
  out.push_back(static_cast<char>(method));
  out.append(data);
  return out;
}

std::string encodeReply(std::string_view reply) {
  if (reply.size() > maximumLength) throw std::length_error("reply exceeds the frame limit");
  std::string out;
  out.reserve(headerSize + reply.size());
  appendLength(out, reply.size());
  out.append(reply);
  return out;
}

// Each byte is widened before its shift, since a first byte of 0x80 or more would not fit in int.
// The result is not checked against the limit here.
std::uint32_t decodeLength(const unsigned char* header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

}  // namespace oxmere::platform::ipc::Frame
