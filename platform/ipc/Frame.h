#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Length-prefixed frames on a stream socket. Every frame is a 4-byte big-endian
// length N followed by N bytes. A request's N bytes are one method number followed by
// the data argument; a reply's N bytes are the reply as given by the service.
namespace oxmere::platform::ipc::Frame {

inline constexpr std::size_t headerSize = 4;
// The largest N accepted in either direction.
inline constexpr std::size_t maximumLength = std::size_t{64} * 1024;
// The largest data argument of a request (one byte of N is the method number).
inline constexpr std::size_t maximumRequestData = maximumLength - 1;

// Throws std::length_error when the data does not fit in a frame.
std::string encodeRequest(std::uint8_t method, std::string_view data);
// Throws std::length_error when the reply does not fit in a frame.
std::string encodeReply(std::string_view reply);

// Reads the length of a frame from its first headerSize bytes.
std::uint32_t decodeLength(const unsigned char* header);

}  // namespace oxmere::platform::ipc::Frame
