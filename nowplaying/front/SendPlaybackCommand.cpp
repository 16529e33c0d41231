#include "nowplaying/front/SendPlaybackCommand.h"

#include <type_traits>
#include <variant>

#include "nowplaying/front/NowPlaying.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/playback/VirivNativePlaybackCommands.h"
#include "nowplaying/protocol/Emit.h"
#include "nowplaying/queue/PlaybackQueuePlayer.h"
#include "nowplaying/queue/VirivNativeQueue.h"
#include "platform/media/MediaRemote.h"

namespace objc = platform::objc;

namespace {

void transport(const VirivPlaybackRequest& request) {
  auto sent = [](bool ok) { emit({{"sent", ok}}); };
  if (!request.context()) return sent(false);
  auto target = VirivNativePlaybackCommands::validatedTarget(*request.context());
  if (!target) return sent(false);
  const auto& command = request.command();
  int32_t number = 0;
  objc::Ref<objc::NSDictionary> options;
  if (auto* seek = command.as<VirivPlaybackCommand::Seek>()) {
    auto key = MediaRemoteBinding::stringConstant("kMRMediaRemoteOptionPlaybackPosition");
    if (!key) return sent(false);
    number = MRMediaRemoteCommandSeekToPlaybackPosition;
    options = objc::Ref<objc::NSDictionary>::adopt(new objc::NSDictionary());
    options->setObject(objc::Ref<objc::NSObject>::adopt(new objc::NSNumber(seek->position)), *key);
  } else if (command.as<VirivPlaybackCommand::Toggle>()) {
    number = target->playPauseCommand;
  } else if (command.as<VirivPlaybackCommand::Next>()) {
    number = MRMediaRemoteCommandNextTrack;
  } else {
    number = MRMediaRemoteCommandPreviousTrack;
  }
  sent(VirivNativePlaybackCommands::send(number, options, *target));
}

}  // namespace

void sendPlaybackCommandNow(const VirivPlaybackRequest& request) {
  static const bool queueReady = [] {
    VirivNativeQueue::setPlayer(playbackQueuePlayer());
    return true;
  }();
  (void)queueReady;
  std::visit(
      [&](const auto& command) {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Queue>) {
          VirivNativeQueue::configure(command.requestID);
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::QueueStop>) {
          VirivNativeQueue::configure(std::nullopt);
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::QueuePlay>) {
          VirivNativeQueue::play(command.selection);
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Validate>) {
          bool ok = VirivNativePlaybackCommands::validatedTarget(command.context).has_value();
          emit({{"validationRequest", command.requestID.uuidString()}, {"validationOK", ok}});
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Source>) {
          VirivNativeQueue::configure(std::nullopt);
          VirivNativePlayback::choose(command.selection);
          oxmereNowPlayingGet();
        } else {
          transport(request);
        }
      },
      request.command().value());
}
