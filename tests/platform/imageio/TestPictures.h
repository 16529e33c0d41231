#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Pictures for tests and benchmarks of thumbnails, made and inspected with the image library.
namespace imageio_test {

using Bytes = std::vector<std::uint8_t>;

// A noisy JPEG of width x height; orientation (1-8) is written as the EXIF tag when > 1.
Bytes jpeg(int width, int height, int orientation = 1, int quality = 90);
// An uncompressed-ish PNG of width x height (noise, compression 0).
Bytes png(int width, int height);
// A black one-bit PNG: small and quick to make even with tens of millions of pixels.
Bytes flatPng(int width, int height);
// A PNG whose header declares width x height, followed by only the start of its pixel data.
Bytes pngDeclaring(std::uint32_t width, std::uint32_t height);
// `picture` followed by trailing zero bytes up to exactly `size` bytes (size >= picture size).
Bytes padded(Bytes picture, std::size_t size);

struct Decoded {
  bool isJpeg = false;
  int width = 0;
  int height = 0;
};
// Decodes encoded bytes, or nothing when they do not decode.
std::optional<Decoded> decode(std::span<const std::uint8_t> bytes);

}  // namespace imageio_test
