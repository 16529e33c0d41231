#include "nowplaying/playback/VirivNativePlaybackCommands.h"

#include <memory>
#include <mutex>

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "platform/dispatch/Group.h"
#include "platform/media/MediaRemote.h"
#include "platform/workspace/Workspace.h"

namespace objc = platform::objc;

namespace {

// A reply handed to the waiting thread; replies after the time limit are ignored.
template <class T>
struct Holder {
  std::mutex mutex;
  std::optional<T> value;
  std::shared_ptr<platform::dispatch::Group> group = platform::dispatch::Group::create();
  std::once_flag left;
  Holder() { group->enter(); }
  void put(T v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
    }
    std::call_once(left, [this] { group->leave(); });
  }
  std::optional<T> wait(double seconds) {
    if (!group->wait(seconds)) return std::nullopt;
    std::lock_guard lock(mutex);
    return value;
  }
};

// The keys the track identity is made of, taken from a framework info dictionary.
nlohmann::json identityKeys(const objc::NSDictionary& info) {
  nlohmann::json out = nlohmann::json::object();
  for (const char* key :
       {"kMRMediaRemoteNowPlayingInfoTitle", "kMRMediaRemoteNowPlayingInfoArtist",
        "kMRMediaRemoteNowPlayingInfoAlbum", "kMRMediaRemoteNowPlayingInfoContentItemIdentifier"})
    if (auto* s = dynamic_cast<objc::NSString*>(info.objectForKey(key))) out[key] = s->value();
  if (auto* n = dynamic_cast<objc::NSNumber*>(info.objectForKey("kMRMediaRemoteNowPlayingInfoDuration")))
    if (!n->isBoolean()) out["kMRMediaRemoteNowPlayingInfoDuration"] = n->doubleValue();
  return out;
}

std::optional<VirivNativePlayback::Identity> freshIdentity(const VirivNativePlayback::Target& target) {
  auto read = MediaRemoteBinding::function<MRMediaRemoteGetNowPlayingInfoForPlayerFunction>(
      MediaRemoteBinding::handle(), "MRMediaRemoteGetNowPlayingInfoForPlayer");
  if (!read || !target.isRunning()) return std::nullopt;
  auto holder = std::make_shared<Holder<std::optional<VirivNativePlayback::Identity>>>();
  (*read)(target.path.get(), false, VirivNativePlayback::callbacks(), [holder](MRObject info, MRObject) {
    auto* dictionary = dynamic_cast<objc::NSDictionary*>(info);
    holder->put(dictionary ? VirivNativePlayback::Identity::of(identityKeys(*dictionary)) : std::nullopt);
  });
  auto result = holder->wait(VirivNativePlaybackCommands::freshReadWait);
  if (!result) return std::nullopt;
  return *result;
}

}  // namespace

std::optional<VirivNativePlayback::Target> VirivNativePlaybackCommands::validatedTarget(
    const VirivPlaybackContext& context) {
  auto [selected, identity, current] = VirivNativePlayback::published();
  if (!current || !(*current == context) || !selected || !identity || !selected->isRunning())
    return std::nullopt;

  auto fresh = freshIdentity(*selected);
  if (!fresh || !(*fresh == *identity)) return std::nullopt;

  // Nothing may have moved while the framework was asked.
  auto [now, identityNow, contextNow] = VirivNativePlayback::published();
  if (!contextNow || !(*contextNow == context) || !identityNow || !(*identityNow == *identity))
    return std::nullopt;
  if (!now || now->path.get() != selected->path.get() || !now->isRunning()) return std::nullopt;
  return now;
}

bool VirivNativePlaybackCommands::send(int32_t command, objc::Ref<objc::NSDictionary> options,
                                       const VirivNativePlayback::Target& target) {
  auto app = platform::workspace::Workspace::shared().runningApplication(target.pid);
  if (!app || app->isTerminated() ||
      VirivNativePlayback::resolvedBundleIdentifier(*app) != target.bundleIdentifier)
    return false;
  if (!target.allowsDirectCommands) return false;
  if (target.requiresCurrentPlayer && VirivNativePlayback::currentPlayerPID() != target.pid) return false;
  auto sendCommand = MediaRemoteBinding::function<MRMediaRemoteSendCommandToPlayerFunction>(
      MediaRemoteBinding::handle(), "MRMediaRemoteSendCommandToPlayer");
  if (!sendCommand) return false;

  auto all =
      options ? options->mutableCopy() : objc::Ref<objc::NSDictionary>::adopt(new objc::NSDictionary());
  if (target.itemIdentifier) {
    auto key = MediaRemoteBinding::stringConstant("kMRMediaRemoteOptionNowPlayingContentItemID");
    if (key)
      all->setObject(objc::Ref<objc::NSObject>::adopt(new objc::NSString(*target.itemIdentifier)), *key);
    else if (!target.requiresCurrentPlayer)
      return false;
  } else if (!target.requiresCurrentPlayer) {
    return false;
  }

  auto holder = std::make_shared<Holder<bool>>();
  bool called =
      (*sendCommand)(command, all->entries().empty() ? nullptr : all.get(), target.path.get(), nullptr,
                     VirivNativePlayback::callbacks(), [holder](uint32_t status, MRObject results) {
                       bool handled = false;
                       if (auto* list = dynamic_cast<objc::NSArray*>(results))
                         for (const auto& entry : list->objects())
                           if (auto* n = dynamic_cast<objc::NSNumber*>(entry.get()))
                             handled = handled || (!n->isBoolean() && n->int64Value() == 0);
                       holder->put(status == 0 && handled);
                     });
  if (!called) return false;
  return holder->wait(replyWait).value_or(false);
}
