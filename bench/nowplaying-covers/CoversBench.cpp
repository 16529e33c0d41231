// A cover pass over a full queue (the playing item and 20 up-next items) whose pictures
// range from 100 KiB to 12 MiB: time per cover and the peak resident memory of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/imageio/Thumbnail.h"
#include "tests/platform/imageio/TestPictures.h"

namespace {

constexpr int itemCount = 21;

// Noise PNGs stored without compression are about 3 bytes a pixel, so the side of a square
// picture follows from the wanted size; sizes grow geometrically from 100 KiB to 12 MiB.
const std::vector<imageio_test::Bytes>& pictures() {
  static const std::vector<imageio_test::Bytes> all = [] {
    std::vector<imageio_test::Bytes> out;
    const double low = 100.0 * 1024, high = 12.0 * 1024 * 1024 - 64 * 1024;
    for (int i = 0; i < itemCount; ++i) {
      double target = low * std::pow(high / low, i / double(itemCount - 1));
      int side = static_cast<int>(std::sqrt(target / 3.0));
      auto picture = imageio_test::png(side, side);
      while (picture.size() > platform::imageio::maximumSourceBytes) {
        side -= 16;
        picture = imageio_test::png(side, side);
      }
      out.push_back(std::move(picture));
    }
    return out;
  }();
  return all;
}

double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

void CoverPass(benchmark::State& state) {
  const auto& all = pictures();
  std::size_t inputBytes = 0, coverBytes = 0;
  int covers = 0;
  for (const auto& p : all) inputBytes += p.size();
  for (auto _ : state) {
    coverBytes = 0;
    covers = 0;
    for (const auto& p : all) {
      auto cover = platform::imageio::jpegThumbnail(p);
      if (cover) {
        ++covers;
        coverBytes += cover->size();
      }
      benchmark::DoNotOptimize(cover);
    }
  }
  state.counters["per_item"] =
      benchmark::Counter(static_cast<double>(itemCount),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["covers"] = covers;
  state.counters["input_MiB"] = inputBytes / (1024.0 * 1024.0);
  state.counters["cover_KiB"] = coverBytes / 1024.0;
  state.counters["peak_rss_MiB"] = peakResidentMiB();
}
BENCHMARK(CoverPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
