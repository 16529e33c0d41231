#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "nowplaying/front/NowPlayingRuntime.h"
#include "nowplaying/playback/PlaybackPosition.h"
#include "platform/foundation/UUID.h"
#include "platform/objc/PropertyList.h"

namespace oxmere::nowplaying {

// The parts the one-shot read and the watch read share: gathering the framework's
// replies into one output object, and writing that object as a line.

// What one read gathers from the framework's replies. Replies arrive on the read's
// queue while the reader waits, so every field is touched under `lock`.
struct NowPlayingRead {
  std::mutex lock;
  nlohmann::json output = nlohmann::json::object();
  std::optional<PlaybackSample> sample;
  // Written as "artworkBase64" straight into the line, never copied into `output`.
  platform::objc::Ref<platform::objc::NSData> artwork;
  // The content item identifier a watch read published as "itemIdentifier".
  std::optional<std::string> item;

  // A copy taken once the waits are over; late replies no longer change it.
  struct Taken {
    nlohmann::json output;
    std::optional<PlaybackSample> sample;
    platform::objc::Ref<platform::objc::NSData> artwork;
    std::optional<std::string> item;
  };
  Taken take();

  // Sets one key of the output.
  void set(const char* key, nlohmann::json value);
};

// Whether the framework's general info function can be bound; when not, writes
// {"error":"MRMediaRemoteGetNowPlayingInfo unavailable"}. Both reads start with it.
bool nowPlayingInfoAvailable(NowPlayingRuntime& runtime);

// Takes title, artist, album, duration, rate, the elapsed-time sample and the artwork
// from an info dictionary (ignored unless its keys are all strings). A watch read
// (`watch` set; null for a one-shot read) also takes the content item and reports
// artwork equal to the last watch read's as {"artworkUnchanged":true} instead of
// sending it again.
void takeInfo(NowPlayingRead& read, const platform::objc::NSDictionary* info,
              NowPlayingRuntime::Watch* watch);

// Forgets the artwork of the last watch read (nothing is shown any more).
void forgetPreviousArtwork(NowPlayingRuntime::Watch& watch);

// Whether the framework's command-info functions can be bound.
bool commandInfoAvailable(const MediaRemoteBinding& framework);

// Takes "canPlay", "canPause", "canSeek", "canSkipNext", "canSkipPrevious" from a
// list of command infos; nothing when it is not a list or the functions are missing.
void takeCommands(const MediaRemoteBinding& framework, NowPlayingRead& read,
                  const platform::objc::NSObject* commands);

// Settles the position of a read that had a sample (under `revision`, when published
// with one) as of the runtime's clock; a read without a sample forgets the
// remembered position.
void settleReadPosition(NowPlayingRuntime& runtime, nlohmann::json& output,
                        const std::optional<PlaybackSample>& sample,
                        const std::optional<platform::foundation::UUID>& revision);

// Writes the output object as one line, with the artwork as "artworkBase64" if any.
void emitRead(NowPlayingRuntime& runtime, const nlohmann::json& output,
              const platform::objc::Ref<platform::objc::NSData>& artwork);

}  // namespace oxmere::nowplaying
