#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

// Small JPEG thumbnails of encoded pictures (the image source/destination service).
namespace oxmere::platform::imageio {

// Largest encoded picture that is ever decoded.
inline constexpr std::size_t maximumSourceBytes = 12582912;
// Largest picture, in pixels declared by its header, that is ever decoded (40 megapixels,
// e.g. 8000 x 5000). A few megabytes of compressed data can declare billions of pixels;
// such a picture costs seconds of work and far more memory than a cover is worth.
inline constexpr std::uint64_t maximumSourcePixels = 40'000'000;
// Largest thumbnail that is ever handed out.
inline constexpr std::size_t maximumThumbnailBytes = 65536;
// Longest side of a thumbnail in pixels.
inline constexpr int thumbnailPixelSize = 96;

// Decodes `bytes` (any format the image library reads) from the full picture, never
// from an embedded preview, applies its orientation, shrinks it so that its longer side
// is at most 96 px (never enlarges) and encodes it as JPEG at quality 80.
// Large JPEGs are scaled while they are decoded, so they never become full-size bitmaps.
// Returns nothing, without decoding, for empty input, input above maximumSourceBytes or
// a header declaring more than maximumSourcePixels; nothing when decoding or encoding
// fails or the JPEG exceeds maximumThumbnailBytes. `cancelled`, when given, is asked
// before decoding, as the picture's bytes are read while it is decoded, and when the
// cover is made: once it answers true, decoding stops and nothing is returned.
// Decoded images are not cached. Thread-safe; writes nothing to stdout or stderr.
std::optional<std::vector<std::uint8_t>> jpegThumbnail(std::span<const std::uint8_t> bytes,
                                                       const std::function<bool()>& cancelled = {});

}  // namespace oxmere::platform::imageio
