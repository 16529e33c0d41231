#include "platform/imageio/Thumbnail.h"

#include <vips/vips.h>

namespace platform::imageio {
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

}  // namespace

std::optional<std::vector<std::uint8_t>> jpegThumbnail(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > maximumSourceBytes) return std::nullopt;
  if (!initialise()) return std::nullopt;

  ImageRef thumb;
  // fail_on=error: a truncated or damaged picture is refused rather than padded with grey.
  // The loader reads the full picture (shrink-on-load scales it, it does not use previews);
  // the orientation tag is applied by default.
  int rc = vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &thumb.image,
                                 thumbnailPixelSize, "height", thumbnailPixelSize, "size", VIPS_SIZE_DOWN,
                                 "option_string", "fail_on=error", nullptr);
  if (rc != 0 || thumb.image == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }

  void* out = nullptr;
  std::size_t length = 0;
  rc = vips_jpegsave_buffer(thumb.image, &out, &length, "Q", 80, "strip", TRUE, nullptr);
  if (rc != 0 || out == nullptr) {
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

}  // namespace platform::imageio
