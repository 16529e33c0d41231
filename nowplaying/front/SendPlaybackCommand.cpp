/*
 * Turns one transport request into a framework command number with optional options, and sends it
 * to the validated target. The context is checked before anything is built, and every path out of
 * the function writes exactly one "sent" line.
 */
#include "nowplaying/front/SendPlaybackCommand.h"

#include "nowplaying/framework/MediaRemoteNames.h"
#include "nowplaying/front/NowPlayingRuntime.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/playback/VirivNativePlaybackCommands.h"
#include "nowplaying/protocol/Emit.h"
#include "platform/media/MediaRemote.h"

namespace oxmere::nowplaying {

namespace objc = platform::objc;

void sendPlaybackCommandNow(NowPlayingRuntime& runtime, const VirivPlaybackRequest& request) {
  auto& playback = runtime.playback();
  auto sent = [&runtime](bool ok) { runtime.emit({{"sent", ok}}); };
  if (!request.context()) return sent(false);
  // The target comes from this check and not from the current selection, so an outdated context
  // ends in false.
  auto target = VirivNativePlaybackCommands::validatedTarget(playback, *request.context());
  if (!target) return sent(false);
  const auto& command = request.command();
  int32_t number = 0;
  objc::Ref<objc::NSDictionary> options;
  if (auto* seek = command.as<VirivPlaybackCommand::Seek>()) {
    // The options key is a framework constant looked up at run time; without it a seek cannot
    // carry its position, so nothing is sent.
    auto key = playback.framework().stringConstant(mr::option::playbackPosition);
    if (!key) return sent(false);
    number = MRMediaRemoteCommandSeekToPlaybackPosition;
    options = objc::Ref<objc::NSDictionary>::adopt(new objc::NSDictionary());
    options->setObject(objc::Ref<objc::NSObject>::adopt(new objc::NSNumber(seek->position)), *key);
  } else if (command.as<VirivPlaybackCommand::Toggle>()) {
    // The number comes from the target, which carries the play/pause command settled for that
    // player.
    number = target->playPauseCommand;
  } else if (command.as<VirivPlaybackCommand::Next>()) {
    number = MRMediaRemoteCommandNextTrack;
  } else {
    // Reached by any other command type, so the dispatcher must keep non-transport commands away
    // from here.
    number = MRMediaRemoteCommandPreviousTrack;
  }
  sent(VirivNativePlaybackCommands::send(playback, number, options, *target));
}

}  // namespace oxmere::nowplaying
