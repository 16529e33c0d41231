#include "nowplaying/front/PlaybackCommandDispatch.h"

#include <type_traits>
#include <variant>

#include "nowplaying/front/SendPlaybackCommand.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/playback/VirivNativePlaybackCommands.h"
#include "nowplaying/protocol/Emit.h"
#include "nowplaying/queue/PlaybackQueuePlayer.h"
#include "nowplaying/queue/VirivNativeQueue.h"

void sendPlaybackCommand(const VirivPlaybackRequest& request, const std::function<void()>& readNow) {
  // The queue reader reaches the shown player through the playback layer, installed
  // once the first command arrives.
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
          readNow();
        } else {
          sendPlaybackCommandNow(request);
        }
      },
      request.command().value());
}
