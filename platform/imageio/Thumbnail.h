#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Small JPEG thumbnails of encoded pictures (the image source/destination service).
namespace platform::imageio {

// Largest encoded picture that is ever decoded.
inline constexpr std::size_t maximumSourceBytes = 12582912;
// Largest thumbnail that is ever handed out.
inline constexpr std::size_t maximumThumbnailBytes = 65536;
// Longest side of a thumbnail in pixels.
inline constexpr int thumbnailPixelSize = 96;

// Decodes `bytes` (any format the image library reads) from the full picture, never
// from an embedded preview, applies its orientation, shrinks it so that its longer side
// is at most 96 px (never enlarges) and encodes it as JPEG at quality 80.
// Returns nothing, without decoding, for empty input or input above maximumSourceBytes;
// nothing when decoding or encoding fails or the JPEG exceeds maximumThumbnailBytes.
// Decoded images are not cached. Thread-safe; writes nothing to stdout or stderr.
std::optional<std::vector<std::uint8_t>> jpegThumbnail(std::span<const std::uint8_t> bytes);

}  // namespace platform::imageio
