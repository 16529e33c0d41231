#include "tests/platform/imageio/TestPictures.h"

#include <vips/vips.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace imageio_test {
namespace {

void ensureInit() {
  static const bool ready = VIPS_INIT("imageio-tests") == 0;
  if (!ready) throw std::runtime_error("vips init failed");
}

VipsImage* noise(int width, int height) {
  VipsImage* gauss = nullptr;
  VipsImage* bands[3] = {};
  for (auto& band : bands)
    if (vips_gaussnoise(&band, width, height, "mean", 128.0, "sigma", 60.0, nullptr))
      throw std::runtime_error("noise");
  if (vips_bandjoin(bands, &gauss, 3, nullptr)) throw std::runtime_error("bandjoin");
  for (auto* band : bands) g_object_unref(band);
  VipsImage* uchar = nullptr;
  if (vips_cast_uchar(gauss, &uchar, nullptr)) throw std::runtime_error("cast");
  g_object_unref(gauss);
  return uchar;
}

Bytes take(void* buffer, std::size_t length) {
  Bytes out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  g_free(buffer);
  return out;
}

}  // namespace

Bytes jpeg(int width, int height, int orientation, int quality) {
  ensureInit();
  VipsImage* image = noise(width, height);
  if (orientation > 1) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
  void* buffer = nullptr;
  std::size_t length = 0;
  int rc = vips_jpegsave_buffer(image, &buffer, &length, "Q", quality, nullptr);
  g_object_unref(image);
  if (rc) throw std::runtime_error("jpegsave");
  return take(buffer, length);
}

Bytes png(int width, int height) {
  ensureInit();
  VipsImage* image = noise(width, height);
  void* buffer = nullptr;
  std::size_t length = 0;
  int rc = vips_pngsave_buffer(image, &buffer, &length, "compression", 0, nullptr);
  g_object_unref(image);
  if (rc) throw std::runtime_error("pngsave");
  return take(buffer, length);
}

Bytes flatPng(int width, int height) {
  ensureInit();
  VipsImage* image = nullptr;
  if (vips_black(&image, width, height, nullptr)) throw std::runtime_error("black");
  void* buffer = nullptr;
  std::size_t length = 0;
  int rc = vips_pngsave_buffer(image, &buffer, &length, "bitdepth", 1, "compression", 1, nullptr);
  g_object_unref(image);
  if (rc) throw std::runtime_error("pngsave");
  return take(buffer, length);
}

namespace {

void putBigEndian(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putChunk(Bytes& out, const char* type, const Bytes& data) {
  putBigEndian(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  std::uint32_t crc = 0xFFFFFFFF;
  for (auto byte : typed) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  out.insert(out.end(), typed.begin(), typed.end());
  putBigEndian(out, ~crc);
}

}  // namespace

Bytes pngDeclaring(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  putBigEndian(header, width);
  putBigEndian(header, height);
  header.insert(header.end(), {1, 0, 0, 0, 0});  // one-bit grey, no interlace
  putChunk(out, "IHDR", header);
  // A zlib stream opening with a stored block of zero rows, never finished.
  Bytes pixels = {0x78, 0x01, 0x00, 0x00, 0x10, 0xFF, 0xEF};
  pixels.resize(pixels.size() + 4096, 0);
  putChunk(out, "IDAT", pixels);
  putChunk(out, "IEND", {});
  return out;
}

Bytes padded(Bytes picture, std::size_t size) {
  if (picture.size() > size) throw std::runtime_error("picture larger than padded size");
  picture.resize(size, 0);
  return picture;
}

std::optional<Decoded> decode(std::span<const std::uint8_t> bytes) {
  ensureInit();
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (!loader) {
    vips_error_clear();
    return std::nullopt;
  }
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!image) {
    vips_error_clear();
    return std::nullopt;
  }
  Decoded d{std::strstr(loader, "Jpeg") != nullptr, vips_image_get_width(image),
            vips_image_get_height(image)};
  g_object_unref(image);
  return d;
}

}  // namespace imageio_test
