/*
 * Works out where playback stands at a given moment and writes that into the published JSON.
 * settle collects play state, sample age and rate, lets playbackPosition do the arithmetic, and
 * stores the outcome under the lock. The next settle for the same revision starts from that stored
 * outcome.
 */
#include "nowplaying/playback/PlaybackPosition.h"

#include <algorithm>

#include "nowplaying/framework/MediaRemoteNames.h"

namespace oxmere::nowplaying {

std::pair<double, double> playbackPosition(double elapsed, double age, double rate,
                                           std::optional<bool> isPlaying, std::optional<double> continuing) {
  const double r = rate >= 0 ? rate : 0;
  if (isPlaying && *isPlaying != (r > 0)) return {continuing.value_or(elapsed), 0};
  return {elapsed + age * r, r};
}

void PlaybackPositionMemory::settle(nlohmann::json& info, const PlaybackSample& sample,
                                    const std::optional<platform::foundation::UUID>& revision,
                                    platform::foundation::Date now) {
  std::optional<bool> playing;
  if (auto it = info.find("isPlaying"); it != info.end() && it->is_boolean()) playing = it->get<bool>();

  std::lock_guard guard(lock_);
  double continuing = sample.elapsed;
  // A changed elapsed time or timestamp means a new sample, for instance after a seek, so the old
  // position must not be carried on.
  if (const auto& last = last_; last && revision && *revision == last->revision &&
                                sample.elapsed == last->sample && sample.timestamp == last->timestamp) {
    // Published 45 at rate 1 and paused 2 s later gives 47; settled at rate 0, it then stays 47.
    continuing = last->elapsed + std::max(0.0, now.timeIntervalSince(last->at)) * last->rate;
  }
  const double age = sample.timestamp ? std::max(0.0, now.timeIntervalSince(*sample.timestamp)) : 0.0;
  double rate = 0;
  if (auto it = info.find(mr::info::playbackRate); it != info.end() && it->is_number()) {
    rate = it->get<double>();
  }
  const auto [position, settled] = playbackPosition(sample.elapsed, age, rate, playing, continuing);
  info[mr::info::elapsedTime] = position;
  if (playing) info[mr::info::playbackRate] = settled;
  if (revision) {
    last_ = Last{*revision, sample.elapsed, sample.timestamp, position, settled, now};
  } else {
    last_.reset();
  }
}

void PlaybackPositionMemory::forget() {
  std::lock_guard guard(lock_);
  last_.reset();
}

}  // namespace oxmere::nowplaying
