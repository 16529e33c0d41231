// The thumbnail work itself, built as a module of its own (see ThumbnailModule.h): the
// image library and the long chain of libraries it links are loaded only once a
// cover is made, never by a program that only reads or sends commands.
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/imageio/Thumbnail.h"
#include "platform/imageio/ThumbnailModule.h"

namespace oxmere::platform::imageio {
namespace {

void ignoreMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool initialise() {
  static const bool ready = [] {
    if (VIPS_INIT("oxmere-imageio") != 0) return false;
    // Thumbnails are one-off work: no operation cache, and a small thread pool so a
    // cover pass does not take every core of the machine.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_concurrency_set(1);
    // The library warns on stderr about damaged pictures; our callers own stdout and
    // stderr and report failures as "no thumbnail".
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                  G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                      ignoreMessage, nullptr);
    return true;
  }();
  return ready;
}

struct ImageRef {
  VipsImage* image = nullptr;
  ~ImageRef() {
    if (image) g_object_unref(image);
  }
};

// Reads only the header: width and height are known before any pixel is decoded.
bool declaresTooManyPixels(std::span<const std::uint8_t> bytes) {
  ImageRef header;
  header.image =
      vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (header.image == nullptr) {
    vips_error_clear();
    return false;  // not a picture: the thumbnail step fails on its own
  }
  const auto width = static_cast<std::uint64_t>(vips_image_get_width(header.image));
  const auto height = static_cast<std::uint64_t>(vips_image_get_height(header.image));
  return width * height > maximumSourcePixels;
}

// The picture as the image library reads it while decoding. Each read first asks
// whether the cover is still wanted: failing a read is how decoding is stopped midway.
struct CancellableSource {
  std::span<const std::uint8_t> bytes;
  const std::function<bool()>* cancelled;
  gint64 position = 0;

  static gint64 read(VipsSourceCustom*, void* buffer, gint64 length, gpointer self) {
    auto& s = *static_cast<CancellableSource*>(self);
    if ((*s.cancelled)()) return -1;
    const gint64 size = static_cast<gint64>(s.bytes.size());
    const gint64 n = std::max<gint64>(0, std::min(length, size - s.position));
    std::memcpy(buffer, s.bytes.data() + s.position, static_cast<std::size_t>(n));
    s.position += n;
    return n;
  }
  static gint64 seek(VipsSourceCustom*, gint64 offset, int whence, gpointer self) {
    auto& s = *static_cast<CancellableSource*>(self);
    const gint64 size = static_cast<gint64>(s.bytes.size());
    const gint64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.position : size;
    if (base + offset < 0 || base + offset > size) return -1;
    return s.position = base + offset;
  }
};

// Computes the pixels of the (small) thumbnail into memory on the calling thread: one
// request for the whole result runs the pipeline here, where letting the library
// evaluate it would hand every strip to a worker thread and back. The pipeline still
// reads its source in order and a strip at a time.
int computeHere(VipsImage* in, VipsImage** out) {
  ImageRef memory;
  memory.image = vips_image_new_memory();
  if (vips_image_pipelinev(memory.image, VIPS_DEMAND_STYLE_ANY, in, nullptr) != 0) return -1;
  VipsRegion* region = vips_region_new(in);
  VipsRect all{0, 0, in->Xsize, in->Ysize};
  int rc = vips_region_prepare(region, &all);
  for (int y = 0; rc == 0 && y < in->Ysize; ++y) {
    rc = vips_image_write_line(memory.image, y, VIPS_REGION_ADDR(region, 0, y));
  }
  g_object_unref(region);
  if (rc == 0) *out = std::exchange(memory.image, nullptr);
  return rc;
}

int thumbnail(std::span<const std::uint8_t> bytes, const std::function<bool()>& cancelled, VipsImage** out) {
  // fail_on=error: a truncated or damaged picture is refused rather than padded with grey.
  // The loader reads the full picture (shrink-on-load scales it, it does not use previews);
  // the orientation tag is applied by default.
  if (!cancelled) {
    ImageRef image;
    const int rc = vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &image.image,
                                         thumbnailPixelSize, "height", thumbnailPixelSize, "size",
                                         VIPS_SIZE_DOWN, "option_string", "fail_on=error", nullptr);
    return rc == 0 ? computeHere(image.image, out) : rc;
  }
  CancellableSource state{bytes, &cancelled};
  VipsSourceCustom* source = vips_source_custom_new();
  g_signal_connect(source, "read", G_CALLBACK(CancellableSource::read), &state);
  g_signal_connect(source, "seek", G_CALLBACK(CancellableSource::seek), &state);
  ImageRef image;
  int rc = vips_thumbnail_source(VIPS_SOURCE(source), &image.image, thumbnailPixelSize, "height",
                                 thumbnailPixelSize, "size", VIPS_SIZE_DOWN, "option_string", "fail_on=error",
                                 nullptr);
  // Decoding runs while the result is computed; do it here, while `state` lives.
  if (rc == 0) rc = computeHere(image.image, out);
  g_object_unref(source);
  return rc;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> vipsThumbnail(std::span<const std::uint8_t> bytes,
                                                       const std::function<bool()>& cancelled) {
  if (!initialise()) return std::nullopt;
  if (cancelled && cancelled()) return std::nullopt;
  if (declaresTooManyPixels(bytes)) return std::nullopt;

  ImageRef thumb;
  int rc = thumbnail(bytes, cancelled, &thumb.image);
  if (rc != 0 || thumb.image == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }

  void* out = nullptr;
  std::size_t length = 0;
  rc = vips_jpegsave_buffer(thumb.image, &out, &length, "Q", 80, "strip", TRUE, nullptr);
  if (rc != 0 || out == nullptr || (cancelled && cancelled())) {
    vips_error_clear();
    g_free(out);
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> result;
  if (length > 0 && length <= maximumThumbnailBytes) {
    auto* begin = static_cast<const std::uint8_t*>(out);
    result.emplace(begin, begin + length);
  }
  g_free(out);
  return result;
}

}  // namespace oxmere::platform::imageio

extern "C" __attribute__((visibility("default"))) bool oxmere_jpeg_thumbnail(
    std::span<const std::uint8_t> bytes, const std::function<bool()>& cancelled,
    std::vector<std::uint8_t>& out) {
  auto thumbnail = oxmere::platform::imageio::vipsThumbnail(bytes, cancelled);
  if (!thumbnail) return false;
  out = std::move(*thumbnail);
  return true;
}
