// Cover passes over a full queue (the playing item and 20 up-next items): 21 pictures
// near the size limit (8-12 MiB, JPEG and PNG in turn) and 21 typical covers
// (100-500 KiB), made by two workers as the queue makes them. Each pass runs in a fresh process holding the
// pictures, as the media framework's reply would; the figures are its time and its peak memory beyond them.
#include <unistd.h>
#include <vips/vips.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ProcessMeasure.h"
#include "platform/dispatch/Queue.h"
#include "platform/imageio/Thumbnail.h"
#include "tests/platform/imageio/TestPictures.h"

using namespace oxmere;

namespace {

constexpr int itemCount = 21;
constexpr int runs = 2;

// Uniform noise straight from a random generator: much quicker to make than the
// library's own noise, which matters for 42 pictures of megabytes each.
imageio_test::Bytes noisePicture(bool jpeg, int side) {
  std::vector<std::uint8_t> pixels(static_cast<size_t>(side) * side * 3);
  std::mt19937_64 random(side);
  for (size_t i = 0; i + 8 <= pixels.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(&pixels[i], &v, 8);
  }
  VipsImage* image =
      vips_image_new_from_memory(pixels.data(), pixels.size(), side, side, 3, VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  size_t length = 0;
  const int rc = jpeg ? vips_jpegsave_buffer(image, &buffer, &length, "Q", 95, nullptr)
                      : vips_pngsave_buffer(image, &buffer, &length, "compression", 0, nullptr);
  g_object_unref(image);
  if (rc != 0) std::exit(1);
  imageio_test::Bytes out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  g_free(buffer);
  return out;
}

// A picture of about `target` bytes (never above the source limit), its side scaled
// from the bytes per pixel of a small sample.
imageio_test::Bytes pictureOfSize(bool jpeg, double target) {
  static const double perPixel[2] = {noisePicture(false, 256).size() / 65536.0,
                                     noisePicture(true, 256).size() / 65536.0};
  int side = static_cast<int>(std::sqrt(target / perPixel[jpeg]));
  auto picture = noisePicture(jpeg, side);
  while (picture.size() > platform::imageio::maximumSourceBytes)
    picture = noisePicture(jpeg, side -= side / 50 + 1);
  return picture;
}

std::vector<std::string> picturePaths(const std::string& dir, const char* name) {
  std::vector<std::string> paths;
  for (int i = 0; i < itemCount; ++i) paths.push_back(dir + "/" + name + std::to_string(i));
  return paths;
}

void writePictures(const std::string& dir, const char* name, double low, double high) {
  const auto paths = picturePaths(dir, name);
  for (int i = 0; i < itemCount; ++i) {
    const double target = low * std::pow(high / low, i / double(itemCount - 1));
    const auto picture = pictureOfSize(i % 2 == 0, target);
    std::ofstream(paths[i], std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.data()), picture.size());
  }
}

void pass(const char* name, const std::vector<std::string>& paths) {
  size_t inputBytes = 0;
  int covers = 0;
  const auto figures = bench::best(runs, [&] {
    std::vector<imageio_test::Bytes> pictures;
    return bench::inChild(
        [&] {
          for (const auto& path : paths) {
            std::ifstream in(path, std::ios::binary);
            pictures.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          }
        },
        [&] {
          // As the queue's pass does: two workers, each taking the next picture, one on
          // a queue of its own, each with a check whether the pass is still current.
          auto second = platform::dispatch::Queue::create("covers-bench-second");
          std::atomic<size_t> next{0};
          const auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < pictures.size();) {
              if (!platform::imageio::jpegThumbnail(pictures[i], [] { return false; })) std::_Exit(2);
              pictures[i] = {};  // made: the pass lets go of the source
            }
          };
          std::promise<void> done;
          second->async([&] { work(), done.set_value(); });
          work();
          done.get_future().wait();
        });
  });
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    inputBytes += static_cast<size_t>(in.tellg());
  }
  covers = itemCount;
  std::printf("%-24s %3d covers from %6.1f MiB: %7.1f ms, extra peak %6.1f MiB (cpu %7.1f ms)\n", name,
              covers, inputBytes / (1024.0 * 1024.0), figures.seconds * 1e3, figures.extraMiB,
              figures.cpuSeconds * 1e3);
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  char pattern[] = "/tmp/covers-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  // The image library's threads do not survive fork: only children ever start it.
  bench::inChild(
      [&] {
        if (VIPS_INIT("covers-bench") != 0) std::exit(1);
        writePictures(dir, "near-limit", 8.0 * 1024 * 1024, 12.0 * 1024 * 1024 - 64 * 1024);
        writePictures(dir, "typical", 100.0 * 1024, 500.0 * 1024);
      },
      [] {});
  const auto nearLimit = picturePaths(dir, "near-limit");
  const auto typical = picturePaths(dir, "typical");
  std::printf("%s; best of %d runs\n", bench::loadNote().c_str(), runs);
  pass("near-limit (8-12 MiB)", nearLimit);
  pass("typical (100-500 KiB)", typical);
  std::printf("%s at the end\n", bench::loadNote().c_str());
  std::system((std::string("rm -rf ") + dir).c_str());
  return 0;
}
