/*
 * Routes one parsed request by the type its command variant holds. Queue commands go to the queue
 * reader, a validation is answered here, a source choice changes the playback layer and triggers a
 * read, and what remains is sent as a transport command.
 */
#include "nowplaying/front/PlaybackCommandDispatch.h"

#include <type_traits>
#include <variant>

#include "nowplaying/front/NowPlayingRuntime.h"
#include "nowplaying/front/SendPlaybackCommand.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/playback/VirivNativePlaybackCommands.h"
#include "nowplaying/protocol/Emit.h"
#include "nowplaying/queue/VirivNativeQueue.h"

namespace oxmere::nowplaying {

void sendPlaybackCommand(NowPlayingRuntime& runtime, const VirivPlaybackRequest& request,
                         const std::function<void()>& readNow) {
  auto& playback = runtime.playback();
  auto& queue = runtime.queue();
  std::visit(
      [&](const auto& command) {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Queue>) {
          // A request identifier configures the queue reader; the empty value in the next branch
          // is how it is told to stop.
          queue.configure(command.requestID);
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::QueueStop>) {
          queue.configure(std::nullopt);
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::QueuePlay>) {
          queue.play(command.selection);
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Validate>) {
          // Only checks whether the context still yields a target; no command is sent to the
          // player.
          bool ok = VirivNativePlaybackCommands::validatedTarget(playback, command.context).has_value();
          runtime.emit({{"validationRequest", command.requestID.uuidString()}, {"validationOK", ok}});
        } else if constexpr (std::is_same_v<Command, VirivPlaybackCommand::Source>) {
          // The queue is stopped before the choice changes, and the read comes last so that its
          // line reflects the new choice.
          queue.configure(std::nullopt);
          playback.choose(command.selection);
          readNow();
        } else {
          // Takes the whole request, because the context is needed along with the command.
          sendPlaybackCommandNow(runtime, request);
        }
      },
      request.command().value());
}

}  // namespace oxmere::nowplaying
