#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"

namespace oxmere::nowplaying {

// Settling of the published playback position: the framework reports an elapsed time
// sampled at a timestamp plus a rate; the published object carries the position now,
// frozen when the player reports that it is not playing, and continued from what was
// published last for the same revision while the framework repeats an old sample.

// A framework sample: elapsed seconds as of the timestamp (if any).
struct PlaybackSample {
  double elapsed = 0;
  std::optional<platform::foundation::Date> timestamp;
};

// (position, rate): a negative rate counts as 0; when `isPlaying` is given and
// disagrees with the rate, the position freezes at `continuing` (else `elapsed`) with
// rate 0; otherwise elapsed + age x rate.
std::pair<double, double> playbackPosition(double elapsed, double age, double rate,
                                           std::optional<bool> isPlaying, std::optional<double> continuing);

// The position published last, for continuing it. Thread-safe.
class PlaybackPositionMemory {
 public:
  // Rewrites "kMRMediaRemoteNowPlayingInfoElapsedTime" (and, when "isPlaying" is a
  // Boolean, "kMRMediaRemoteNowPlayingInfoPlaybackRate") of `info` as of `now`, and
  // remembers the result for `revision` (forgets it without a revision).
  void settle(nlohmann::json& info, const PlaybackSample& sample,
              const std::optional<platform::foundation::UUID>& revision, platform::foundation::Date now);

  // Forgets the remembered position (a read without a sample).
  void forget();

 private:
  struct Last {
    platform::foundation::UUID revision;
    double sample = 0;
    std::optional<platform::foundation::Date> timestamp;
    double elapsed = 0;
    double rate = 0;
    platform::foundation::Date at;
  };
  std::mutex lock_;
  std::optional<Last> last_;
};

}  // namespace oxmere::nowplaying
