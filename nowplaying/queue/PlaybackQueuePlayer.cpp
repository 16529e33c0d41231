#include "nowplaying/queue/PlaybackQueuePlayer.h"

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/playback/VirivNativePlaybackCommands.h"

namespace {

using Native = VirivNativePlayback::Target;

const Native& native(const VirivNativeQueue::Target& target) {
  return *static_cast<const Native*>(target.player.get());
}

class PlaybackPlayer final : public VirivNativeQueue::Player {
 public:
  explicit PlaybackPlayer(VirivNativePlayback& playback) : playback_(playback) {}

  std::optional<VirivNativeQueue::Target> target() override {
    auto t = playback_.target();
    if (!t) return std::nullopt;
    auto keep = std::make_shared<Native>(*t);
    return VirivNativeQueue::Target{t->pid, t->path, t->itemIdentifier, t->allowsDirectCommands, keep};
  }
  bool isRunning(const VirivNativeQueue::Target& t) override { return native(t).isRunning(); }
  void readInfo(const VirivNativeQueue::Target& t, bool artwork, const VirivNativeQueue::DispatchQueue& queue,
                std::function<void(VirivNativeQueue::Dictionary)> completion) override {
    VirivNativePlayback::readInfo(native(t), artwork, queue, std::move(completion));
  }
  void supportedCommands(const VirivNativeQueue::Target& t, const VirivNativeQueue::DispatchQueue& queue,
                         std::function<void(VirivNativeQueue::Object)> completion) override {
    VirivNativePlayback::supportedCommands(native(t), queue, std::move(completion));
  }
  bool send(int32_t command, VirivNativeQueue::Dictionary options,
            const VirivNativeQueue::Target& t) override {
    return VirivNativePlaybackCommands::send(playback_, command, std::move(options), native(t));
  }
  std::optional<std::string> stringConstant(const char* name) override {
    return MediaRemoteBinding::stringConstant(name);
  }

 private:
  VirivNativePlayback& playback_;
};

}  // namespace

std::shared_ptr<VirivNativeQueue::Player> playbackQueuePlayer(VirivNativePlayback& playback) {
  return std::make_shared<PlaybackPlayer>(playback);
}
