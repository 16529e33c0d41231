/*
 * Adapts the playback layer to the Player interface the queue reader calls. target() turns the
 * layer's Target into a ShownPlayer and stores a copy of that Target in it; the reader hands the
 * ShownPlayer back, and the other methods unwrap the copy to reach the same player. No state is
 * kept here besides the reference to the playback layer.
 */
#include "nowplaying/queue/PlaybackQueuePlayer.h"

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/playback/VirivNativePlaybackCommands.h"

namespace oxmere::nowplaying {

namespace {

using ShownPlayer = VirivNativeQueue::ShownPlayer;

// Every ShownPlayer this player hands out carries its playback record; one without (made
// elsewhere) reaches no player.
class PlaybackPlayer final : public VirivNativeQueue::Player {
 public:
  explicit PlaybackPlayer(VirivNativePlayback& playback) : playback_(playback) {}

  std::optional<ShownPlayer> target() override {
    auto t = playback_.target();
    if (!t) return std::nullopt;
    // The record is a shared copy, so it keeps describing this player even when a later target()
    // call returns another one.
    return ShownPlayer{t->pid, t->path, t->itemIdentifier, t->allowsDirectCommands,
                       std::make_shared<const VirivNativePlayback::Target>(*t)};
  }
  bool isRunning(const ShownPlayer& t) override { return t.player && playback_.isRunning(*t.player); }
  void readInfo(const ShownPlayer& t, bool artwork, const VirivNativeQueue::DispatchQueue& queue,
                std::function<void(VirivNativeQueue::Dictionary)> completion) override {
    // Completing at once with null lets a caller that waits for the reply go on without using up
    // its time limit.
    if (!t.player) return completion(nullptr);
    playback_.readInfo(*t.player, artwork, queue, std::move(completion));
  }
  void supportedCommands(const ShownPlayer& t, const VirivNativeQueue::DispatchQueue& queue,
                         std::function<void(VirivNativeQueue::Object)> completion) override {
    if (!t.player) return completion(nullptr);
    playback_.supportedCommands(*t.player, queue, std::move(completion));
  }
  bool send(int32_t command, VirivNativeQueue::Dictionary options, const ShownPlayer& t) override {
    return t.player && VirivNativePlaybackCommands::send(playback_, command, std::move(options), *t.player);
  }
  std::optional<std::string> stringConstant(const char* name) override {
    return playback_.framework().stringConstant(name);
  }

 private:
  // Not owned.
  VirivNativePlayback& playback_;
};

}  // namespace

std::shared_ptr<VirivNativeQueue::Player> playbackQueuePlayer(VirivNativePlayback& playback) {
  return std::make_shared<PlaybackPlayer>(playback);
}

}  // namespace oxmere::nowplaying
