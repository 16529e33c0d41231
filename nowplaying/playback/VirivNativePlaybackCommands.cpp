/*
 * Checks that a command still refers to the track the caller saw, then sends it and waits for the
 * outcome. validatedTarget compares the caller's context with the last publication and with a
 * fresh read from the framework; send takes a target, applies that target's own restrictions and
 * delivers the command. Both block on a ReplyBox that is filled from the callbacks queue, so
 * neither may be called on that queue.
 */
#include "nowplaying/playback/VirivNativePlaybackCommands.h"

#include <memory>

#include "nowplaying/framework/MediaRemoteNames.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/ReplyBox.h"
#include "platform/media/MediaRemote.h"
#include "platform/workspace/Workspace.h"

namespace oxmere::nowplaying {

namespace objc = platform::objc;

namespace {

// The keys the track identity is made of, taken from a framework info dictionary.
nlohmann::json identityKeys(const objc::NSDictionary& info) {
  nlohmann::json out = nlohmann::json::object();
  for (const char* key :
       {mr::info::title, mr::info::artist, mr::info::album, mr::info::contentItemIdentifier})
    if (auto* s = dynamic_cast<objc::NSString*>(info.objectForKey(key))) out[key] = s->value();
  // NSNumber also carries Booleans, and one of those must not pass for a duration of 0 or 1 s.
  if (auto* n = dynamic_cast<objc::NSNumber*>(info.objectForKey(mr::info::duration)))
    if (!n->isBoolean()) out[mr::info::duration] = n->doubleValue();
  return out;
}

std::optional<VirivNativePlayback::Identity> freshIdentity(VirivNativePlayback& playback,
                                                           const VirivNativePlayback::Target& target) {
  auto read = playback.framework().function(mr::getNowPlayingInfoForPlayer);
  if (!read || !playback.isRunning(target)) return std::nullopt;
  auto box = std::make_shared<ReplyBox<std::optional<VirivNativePlayback::Identity>>>(playback.scheduler());
  (*read)(target.path.get(), false, playback.callbacks(), [box](MRObject info, MRObject) {
    auto* dictionary = dynamic_cast<objc::NSDictionary*>(info);
    box->put(dictionary ? VirivNativePlayback::Identity::of(identityKeys(*dictionary)) : std::nullopt);
  });
  auto result = box->wait(VirivNativePlaybackCommands::freshReadWait);
  // The outer optional is empty when no reply came in time, the inner one when the reply had no
  // usable track. Both end as nothing, so validation fails in either case.
  if (!result) return std::nullopt;
  return *result;
}

}  // namespace

std::optional<VirivNativePlayback::Target> VirivNativePlaybackCommands::validatedTarget(
    VirivNativePlayback& playback, const VirivPlaybackContext& context) {
  auto [selected, identity, current] = playback.published();
  if (!current || !(*current == context) || !selected || !identity || !playback.isRunning(*selected))
    return std::nullopt;

  auto fresh = freshIdentity(playback, *selected);
  if (!fresh || !(*fresh == *identity)) return std::nullopt;

  // Nothing may have moved while the framework was asked.
  auto [now, identityNow, contextNow] = playback.published();
  if (!contextNow || !(*contextNow == context) || !identityNow || !(*identityNow == *identity))
    return std::nullopt;
  // publish keeps the context when only the path object changes, so equal contexts do not prove an
  // equal path; it is compared separately.
  if (!now || now->path.get() != selected->path.get() || !playback.isRunning(*now)) return std::nullopt;
  // The later snapshot is returned because its play/pause command may have been refreshed during
  // the wait.
  return now;
}

bool VirivNativePlaybackCommands::send(VirivNativePlayback& playback, int32_t command,
                                       objc::Ref<objc::NSDictionary> options,
                                       const VirivNativePlayback::Target& target) {
  auto app = playback.workspace().runningApplication(target.pid);
  if (!app || app->isTerminated() || playback.resolvedBundleIdentifier(*app) != target.bundleIdentifier)
    return false;
  if (!target.allowsDirectCommands) return false;
  // A lookup that times out gives an empty optional, which differs from the pid, so the command is
  // refused.
  if (target.requiresCurrentPlayer && playback.currentPlayerPID() != target.pid) return false;
  auto sendCommand = playback.framework().function(mr::sendCommandToPlayer);
  if (!sendCommand) return false;

  auto all =
      options ? options->mutableCopy() : objc::Ref<objc::NSDictionary>::adopt(new objc::NSDictionary());
  // A target not tied to the current player must name its item in the options, or nothing is sent.
  // With requiresCurrentPlayer the pid check above stands in, and the item is added when possible.
  if (target.itemIdentifier) {
    auto key = playback.framework().stringConstant(mr::option::nowPlayingContentItemID);
    if (key)
      all->setObject(objc::Ref<objc::NSObject>::adopt(new objc::NSString(*target.itemIdentifier)), *key);
    else if (!target.requiresCurrentPlayer)
      return false;
  } else if (!target.requiresCurrentPlayer) {
    return false;
  }

  auto box = std::make_shared<ReplyBox<bool>>(playback.scheduler());
  bool called = (*sendCommand)(command, all->entries().empty() ? nullptr : all.get(), target.path.get(),
                               nullptr, playback.callbacks(), [box](uint32_t status, MRObject results) {
                                 bool handled = false;
                                 // One numeric 0 in the list is enough: status 0 with results 1
                                 // and 0 succeeds, while status 0 with an empty list fails.
                                 if (auto* list = dynamic_cast<objc::NSArray*>(results))
                                   for (const auto& entry : list->objects())
                                     if (auto* n = dynamic_cast<objc::NSNumber*>(entry.get()))
                                       handled = handled || (!n->isBoolean() && n->int64Value() == 0);
                                 box->put(status == 0 && handled);
                               });
  if (!called) return false;
  // No reply in time also gives false, so false does not prove that the player ignored the
  // command.
  return box->wait(replyWait).value_or(false);
}

}  // namespace oxmere::nowplaying
