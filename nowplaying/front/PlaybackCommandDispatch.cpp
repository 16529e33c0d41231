#include "nowplaying/front/PlaybackCommandDispatch.h"

#include <type_traits>
#include <variant>

#include "nowplaying/front/Emit.h"
#include "nowplaying/front/NowPlaying.h"
#include "nowplaying/playback/VirivNativePlayback.h"

void sendPlaybackCommand(const VirivPlaybackRequest& request) {
  std::visit(
      [&](const auto& command) {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Source>) {
          // SEAM(queue): stop queue observation here before the new choice applies.
          VirivNativePlayback::choose(command.selection);
          oxmereNowPlayingGet();
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Validate>) {
          // SEAM(command targets): validation against a fresh read is not built yet, so
          // no context is confirmed.
          emit({{"validationRequest", command.requestID.uuidString()}, {"validationOK", false}});
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Queue> ||
                             std::is_same_v<Command, VirivPlaybackCommand::QueueStop> ||
                             std::is_same_v<Command, VirivPlaybackCommand::QueuePlay>) {
          // SEAM(queue): the up-next queue reader takes these.
        } else {
          // SEAM(transport): seek, toggle, next and previous are not sent yet.
          emit({{"sent", false}});
        }
      },
      request.command().value());
}
