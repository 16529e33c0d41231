#include "nowplaying/playback/PlaybackPosition.h"

#include <algorithm>
#include <mutex>

#include "nowplaying/framework/MediaRemoteNames.h"

namespace {

struct LastPosition {
  platform::foundation::UUID revision;
  double sample = 0;
  std::optional<platform::foundation::Date> timestamp;
  double elapsed = 0;
  double rate = 0;
  platform::foundation::Date at;
};

struct Memory {
  std::mutex lock;
  std::optional<LastPosition> last;
};

Memory& memory() {
  static auto* value = new Memory;
  return *value;
}

}  // namespace

std::pair<double, double> playbackPosition(double elapsed, double age, double rate,
                                           std::optional<bool> isPlaying, std::optional<double> continuing) {
  const double r = rate >= 0 ? rate : 0;
  if (isPlaying && *isPlaying != (r > 0)) return {continuing.value_or(elapsed), 0};
  return {elapsed + age * r, r};
}

void settlePosition(nlohmann::json& info, const PlaybackSample& sample,
                    const std::optional<platform::foundation::UUID>& revision,
                    platform::foundation::Date now) {
  std::optional<bool> playing;
  if (auto it = info.find("isPlaying"); it != info.end() && it->is_boolean()) playing = it->get<bool>();

  auto& shared = memory();
  std::lock_guard guard(shared.lock);
  double continuing = sample.elapsed;
  if (const auto& last = shared.last; last && revision && *revision == last->revision &&
                                      sample.elapsed == last->sample && sample.timestamp == last->timestamp) {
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
    shared.last = LastPosition{*revision, sample.elapsed, sample.timestamp, position, settled, now};
  } else {
    shared.last.reset();
  }
}

void forgetPlaybackPosition() {
  auto& shared = memory();
  std::lock_guard guard(shared.lock);
  shared.last.reset();
}
