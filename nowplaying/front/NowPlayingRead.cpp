/*
 * Gathers the parts of one now-playing read and sends them as one line. takeInfo and takeCommands
 * fill a shared NowPlayingRead under its lock, and take() copies the result out under the same
 * lock. The playback position is kept apart as a sample, which settleReadPosition hands to the
 * runtime's positions, and the picture travels beside the JSON until emitRead sends both. Watch
 * reads also share the previous picture, guarded by a lock of its own.
 */
#include "nowplaying/front/NowPlayingRead.h"

#include <functional>
#include <vector>

#include "nowplaying/framework/MediaRemoteNames.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/protocol/Emit.h"
#include "platform/media/MediaRemote.h"

namespace oxmere::nowplaying {

namespace {

namespace objc = platform::objc;

// Whether `artwork` equals the last watch read's; remembers it for the next one.
bool sameAsPreviousArtwork(NowPlayingRuntime::Watch& watch, objc::NSData* artwork) {
  // takeInfo calls this with read.lock held, so the order is read.lock first, then artworkLock;
  // taking them the other way round elsewhere could deadlock.
  std::lock_guard guard(watch.artworkLock);
  const bool unchanged =
      artwork != nullptr && watch.previousArtwork && watch.previousArtwork->bytes() == artwork->bytes();
  watch.previousArtwork = objc::Ref<objc::NSData>::retain(artwork);
  return unchanged;
}

// The caller holds read.lock. A key that is missing or of the wrong type gives no value, and its
// output key is then left out.
void takeTrack(NowPlayingRead& read, const std::function<objc::NSObject*(const char*)>& value, bool watch) {
  auto& out = read.output;
  auto& sample = read.sample;
  if (watch) {
    if (auto item = objc::stringValue(value(mr::info::contentItemIdentifier))) {
      out["itemIdentifier"] = *item;
      read.item = *item;
    }
  }
  for (const char* key : {mr::info::title, mr::info::artist, mr::info::album}) {
    if (auto text = objc::stringValue(value(key))) out[key] = *text;
  }
  if (auto duration = objc::numericValue(value(mr::info::duration))) out[mr::info::duration] = *duration;
  if (auto elapsed = objc::numericValue(value(mr::info::elapsedTime))) {
    // The elapsed time goes into the sample, not the output. Without one, the timestamp is not
    // read and no sample is set.
    PlaybackSample taken{*elapsed, std::nullopt};
    if (auto* date = objc::as<objc::NSDate>(value(mr::info::timestamp))) taken.timestamp = date->date();
    sample = taken;
  }
  if (auto rate = objc::numericValue(value(mr::info::playbackRate))) out[mr::info::playbackRate] = *rate;
}

}  // namespace

// Returns copies, so a reply that arrives later cannot change what the caller is working on.
NowPlayingRead::Taken NowPlayingRead::take() {
  std::lock_guard guard(lock);
  return {output, sample, artwork, item};
}

void NowPlayingRead::set(const char* key, nlohmann::json value) {
  std::lock_guard guard(lock);
  output[key] = std::move(value);
}

bool nowPlayingInfoAvailable(NowPlayingRuntime& runtime) {
  if (runtime.framework().function(mr::getNowPlayingInfo)) return true;
  runtime.emit({{"error", "MRMediaRemoteGetNowPlayingInfo unavailable"}});
  return false;
}

void takeInfo(NowPlayingRead& read, const objc::NSDictionary* info, NowPlayingRuntime::Watch* watch) {
  // A null dictionary, or one with a key that is not a string, is read as if it were empty.
  const bool usable = info != nullptr && info->hasOnlyStringKeys();
  const auto value = [&](const char* key) -> objc::NSObject* {
    return usable ? info->objectForKey(key) : nullptr;
  };
  std::unique_lock guard(read.lock);
  takeTrack(read, value, watch != nullptr);
  auto* artwork = objc::as<objc::NSData>(value(mr::info::artworkData));
  // A watch read goes on without a picture because the remembered one must still be replaced.
  if (watch == nullptr && artwork == nullptr) return;
  // The watch read remembers even a missing picture, so that the next one is sent.
  if (watch != nullptr && sameAsPreviousArtwork(*watch, artwork)) {
    read.output["artworkUnchanged"] = true;
  } else if (artwork != nullptr && artwork->length() >= 1 && artwork->length() <= maximumArtworkBytes) {
    // Only pictures of 1 to maximumArtworkBytes bytes are kept; an empty or larger one leaves
    // read.artwork as it was.
    read.artwork = objc::Ref<objc::NSData>::retain(artwork);
  }
}

void forgetPreviousArtwork(NowPlayingRuntime::Watch& watch) {
  std::lock_guard guard(watch.artworkLock);
  // With nothing remembered, the next picture cannot count as unchanged, even if its bytes are the
  // same.
  watch.previousArtwork = nullptr;
}

bool commandInfoAvailable(const MediaRemoteBinding& framework) {
  return framework.function(mr::commandInfoGetCommand) && framework.function(mr::commandInfoGetEnabled);
}

void takeCommands(const MediaRemoteBinding& framework, NowPlayingRead& read, const objc::NSObject* commands) {
  auto* list = objc::as<objc::NSArray>(commands);
  // Leaving here, or below when a function is missing, writes none of the five keys, so an absent
  // key differs from a false one.
  if (list == nullptr) return;
  auto getCommand = framework.function(mr::commandInfoGetCommand);
  auto getEnabled = framework.function(mr::commandInfoGetEnabled);
  if (!getCommand || !getEnabled) return;
  const auto supports = [&](int32_t command) {
    for (const auto& info : list->objects()) {
      // A disabled entry does not end the search; a later enabled entry for the same command still
      // counts.
      if ((*getCommand)(info.get()) == command && (*getEnabled)(info.get())) return true;
    }
    return false;
  };
  const bool positionOption = framework.stringConstant(mr::option::playbackPosition).has_value();
  std::lock_guard guard(read.lock);
  read.output["canPlay"] = supports(MRMediaRemoteCommandPlay);
  read.output["canPause"] = supports(MRMediaRemoteCommandPause);
  // Seeking also needs the position option's constant: with the command enabled but the constant
  // missing, canSeek is false.
  read.output["canSeek"] = positionOption && supports(MRMediaRemoteCommandSeekToPlaybackPosition);
  read.output["canSkipNext"] = supports(MRMediaRemoteCommandNextTrack);
  read.output["canSkipPrevious"] = supports(MRMediaRemoteCommandPreviousTrack);
}

void settleReadPosition(NowPlayingRuntime& runtime, nlohmann::json& output,
                        const std::optional<PlaybackSample>& sample,
                        const std::optional<platform::foundation::UUID>& revision) {
  if (!sample) {
    // A read without an elapsed time drops what the positions held, so nothing from an earlier
    // read carries over.
    runtime.positions().forget();
  } else {
    runtime.positions().settle(output, *sample, revision, runtime.clock().now());
  }
}

void emitRead(NowPlayingRuntime& runtime, const nlohmann::json& output,
              const objc::Ref<objc::NSData>& artwork) {
  std::vector<Base64Entry> pictures;
  // Without a picture the list stays empty and no artworkBase64 entry is passed on.
  if (artwork) pictures.push_back({"artworkBase64", artwork->bytes()});
  runtime.emit(output, pictures);
}

}  // namespace oxmere::nowplaying
