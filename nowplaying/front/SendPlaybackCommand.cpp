#include "nowplaying/front/SendPlaybackCommand.h"

#include <type_traits>
#include <variant>

#include "nowplaying/front/NowPlaying.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/playback/VirivNativePlaybackCommands.h"
#include "nowplaying/protocol/Emit.h"
#include "nowplaying/queue/VirivNativeQueue.h"
#include "platform/media/MediaRemote.h"

namespace objc = platform::objc;

namespace {

void transport(VirivNativePlayback& playback, const VirivPlaybackRequest& request) {
  auto sent = [](bool ok) { emit({{"sent", ok}}); };
  if (!request.context()) return sent(false);
  auto target = VirivNativePlaybackCommands::validatedTarget(playback, *request.context());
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
  sent(VirivNativePlaybackCommands::send(playback, number, options, *target));
}

}  // namespace

void sendPlaybackCommandNow(NowPlayingRuntime& runtime, const VirivPlaybackRequest& request) {
  auto& playback = runtime.playback();
  auto& queue = runtime.queue();
  std::visit(
      [&](const auto& command) {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Queue>) {
          queue.configure(command.requestID);
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::QueueStop>) {
          queue.configure(std::nullopt);
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::QueuePlay>) {
          queue.play(command.selection);
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Validate>) {
          bool ok = VirivNativePlaybackCommands::validatedTarget(playback, command.context).has_value();
          emit({{"validationRequest", command.requestID.uuidString()}, {"validationOK", ok}});
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Source>) {
          queue.configure(std::nullopt);
          playback.choose(command.selection);
          oxmereNowPlayingGet(runtime);
        } else {
          transport(playback, request);
        }
      },
      request.command().value());
}
