/*
 * Both directions pick a branch by type name, check the width, and then convert through a 64-bit
 * integer or a float's bit pattern. Byte order depends on the type: "flt " and "ioft" are least
 * significant byte first, the other multi-byte types most significant first. A type without a
 * branch falls through to none.
 */
#include "helper/smc/SMCValueCodec.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace oxmere::helper {

namespace SMCValueCodec {
namespace {

// Bytes 12 C0 give 0x12C0, which is 4800. Up to eight bytes fit.
std::uint64_t bigEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t raw = 0;
  for (std::uint8_t byte : bytes) raw = (raw << 8) | byte;
  return raw;
}

// Walks from the last byte to the first, so 00 00 96 45 gives 0x45960000, the bit pattern of the
// float 4800.
std::uint64_t littleEndian(std::span<const std::uint8_t> bytes) {
  std::uint64_t raw = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) raw = (raw << 8) | bytes[i - 1];
  return raw;
}

// Fills from the end and drops bits above the width, so callers must bound the number first.
std::vector<std::uint8_t> bigEndianBytes(std::uint64_t raw, std::size_t width) {
  std::vector<std::uint8_t> bytes(width);
  for (std::size_t i = width; i > 0; --i) {
    bytes[i - 1] = static_cast<std::uint8_t>(raw & 0xFF);
    raw >>= 8;
  }
  return bytes;
}

// Relies on encode having refused negative and non-finite values, which keeps the cast defined.
// With a maximum of 255, 12.5 and 256 give none.
std::optional<std::vector<std::uint8_t>> encodeWhole(double value, double maximum, std::size_t width) {
  if (std::floor(value) != value || value > maximum) return std::nullopt;
  return bigEndianBytes(static_cast<std::uint64_t>(value), width);
}

std::optional<std::vector<std::uint8_t>> encodeFloat(double value) {
  // Doubles in (FLT_MAX, 2^128 - 2^103) round to FLT_MAX; from there on they round
  // to infinity. The cast itself is only defined within the float range.
  constexpr double overflowThreshold = 0x1.ffffffp127;
  if (value >= overflowThreshold) return std::nullopt;
  const float single = value > FLT_MAX ? FLT_MAX : static_cast<float>(value);
  std::uint32_t raw = std::bit_cast<std::uint32_t>(single);
  std::vector<std::uint8_t> bytes(4);
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(raw & 0xFF);
    raw >>= 8;
  }
  return bytes;
}

}  // namespace

std::optional<double> decode(std::span<const std::uint8_t> bytes, std::string_view type) {
  const auto width = bytes.size();
  if (type == "flt ") {
    if (width != 4) return std::nullopt;
    const float single = std::bit_cast<float>(static_cast<std::uint32_t>(littleEndian(bytes)));
    if (!std::isfinite(single)) return std::nullopt;
    return static_cast<double>(single);
  }
  if (type == "fpe2") {
    if (width != 2) return std::nullopt;
    // The lowest two bits are a fraction: 0x4B00 is 19200, which gives 4800.
    return static_cast<double>(bigEndian(bytes)) / 4.0;
  }
  if (type == "sp78") {
    if (width != 2) return std::nullopt;
    // The step through int16_t makes the top bit a sign: 0x1980 gives 25.5 and 0xFF00 gives -1.
    const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(bigEndian(bytes)));
    return static_cast<double>(raw) / 256.0;
  }
  if (type == "ui8 ") {
    if (width != 1) return std::nullopt;
    return static_cast<double>(bytes[0]);
  }
  if (type == "ui16") {
    if (width != 2) return std::nullopt;
    return static_cast<double>(bigEndian(bytes));
  }
  if (type == "ui32") {
    if (width != 4) return std::nullopt;
    return static_cast<double>(bigEndian(bytes));
  }
  if (type == "ioft") {
    if (width != 8) return std::nullopt;
    // The lowest 16 bits are a fraction, so a raw 0x280000 gives 40.
    return static_cast<double>(littleEndian(bytes)) / 65536.0;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> encode(double value, std::string_view type, std::uint32_t size) {
  // Negative zero compares equal to zero and is accepted.
  if (std::isnan(value) || std::isinf(value) || value < 0) return std::nullopt;
  if (type == "flt ") {
    if (size != 4) return std::nullopt;
    return encodeFloat(value);
  }
  if (type == "fpe2") {
    if (size != 2) return std::nullopt;
    // Rounds to the nearest quarter, so 1200.1 is stored as 4800 and reads back as 1200. The limit
    // is tested after rounding; the largest stored value is 16383.75.
    const double raw = std::round(value * 4.0);  // halves away from zero
    if (raw > 65535.0) return std::nullopt;
    return bigEndianBytes(static_cast<std::uint64_t>(raw), 2);
  }
  if (type == "ui8 ") {
    if (size != 1) return std::nullopt;
    return encodeWhole(value, 255.0, 1);
  }
  if (type == "ui16") {
    if (size != 2) return std::nullopt;
    return encodeWhole(value, 65535.0, 2);
  }
  if (type == "ui32") {
    if (size != 4) return std::nullopt;
    return encodeWhole(value, 4294967295.0, 4);
  }
  return std::nullopt;
}

}  // namespace SMCValueCodec

}  // namespace oxmere::helper
