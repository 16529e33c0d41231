#pragma once

// What every implementation of the media framework shares: the names of its
// keys, options and notifications, and the C++ shapes of its objects. Callers
// of the framework never see these; they go through the class run time.

#include <cstdint>
#include <map>
#include <string>

#include "platform/objc/PropertyList.h"
#include "platform/objc/Runtime.h"

namespace oxmere::platform::media {

namespace names {
inline constexpr char kInfoTitle[] = "kMRMediaRemoteNowPlayingInfoTitle";
inline constexpr char kInfoArtist[] = "kMRMediaRemoteNowPlayingInfoArtist";
inline constexpr char kInfoAlbum[] = "kMRMediaRemoteNowPlayingInfoAlbum";
inline constexpr char kInfoDuration[] = "kMRMediaRemoteNowPlayingInfoDuration";
inline constexpr char kInfoElapsedTime[] = "kMRMediaRemoteNowPlayingInfoElapsedTime";
inline constexpr char kInfoTimestamp[] = "kMRMediaRemoteNowPlayingInfoTimestamp";
inline constexpr char kInfoPlaybackRate[] = "kMRMediaRemoteNowPlayingInfoPlaybackRate";
inline constexpr char kInfoContentItemIdentifier[] = "kMRMediaRemoteNowPlayingInfoContentItemIdentifier";
inline constexpr char kInfoArtworkData[] = "kMRMediaRemoteNowPlayingInfoArtworkData";

inline constexpr char kOptionPlaybackPosition[] = "kMRMediaRemoteOptionPlaybackPosition";
inline constexpr char kOptionNowPlayingContentItemID[] = "kMRMediaRemoteOptionNowPlayingContentItemID";
inline constexpr char kOptionContentItemID[] = "kMRMediaRemoteOptionContentItemID";
inline constexpr char kOptionPlaybackQueueOffset[] = "kMRMediaRemoteOptionPlaybackQueueOffset";

inline constexpr char kPlayerPlaybackStateDidChange[] =
    "kMRMediaRemotePlayerPlaybackStateDidChangeNotification";
inline constexpr char kNowPlayingInfoDidChange[] = "kMRMediaRemoteNowPlayingInfoDidChangeNotification";
inline constexpr char kNowPlayingApplicationDidChange[] =
    "kMRMediaRemoteNowPlayingApplicationDidChangeNotification";
inline constexpr char kNowPlayingApplicationIsPlayingDidChange[] =
    "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification";
inline constexpr char kPlayerNowPlayingInfoDidChange[] =
    "kMRMediaRemotePlayerNowPlayingInfoDidChangeNotification";
inline constexpr char kNowPlayingPlayerStateDidChange[] = "kMRMediaRemoteNowPlayingPlayerStateDidChange";
inline constexpr char kNowPlayingApplicationClientStateDidChange[] =
    "kMRMediaRemoteNowPlayingApplicationClientStateDidChange";
inline constexpr char kPlayerIsPlayingDidChange[] = "kMRMediaRemotePlayerIsPlayingDidChangeNotification";
inline constexpr char kPlaybackQueueDidChange[] =
    "kMRMediaRemoteNowPlayingPlaybackQueueDidChangeNotification";
}  // namespace names

// Objects of the framework's classes.
struct ClientObject : objc::NSObject {  // MRClient
  explicit ClientObject(objc::Class* cls) : NSObject(cls) {}
  std::optional<std::string> bundleIdentifier;
  int32_t processIdentifier = 0;
};

struct PlayerPathObject : objc::NSObject {  // MRPlayerPath
  explicit PlayerPathObject(objc::Class* cls) : NSObject(cls) {}
  objc::Ref<objc::NSObject> client;
  objc::Ref<objc::NSObject> player;
};

struct QueueRequestObject : objc::NSObject {  // MRPlaybackQueueRequest
  explicit QueueRequestObject(objc::Class* cls) : NSObject(cls) {}
  objc::NSRange range;
  bool includeMetadata = false;
  bool includeInfo = false;
  double artworkWidth = 0;
  double artworkHeight = 0;
};

// Objects with fixed properties answered by getters of the same name: the
// queue ("contentItems"), its items ("identifier", "metadata", "artwork"), item
// metadata ("title", "trackArtistName"), artwork ("imageData"), now-playing
// clients and command infos.
struct PropertyObject : objc::NSObject {
  explicit PropertyObject(objc::Class* cls) : NSObject(cls) {}
  std::map<std::string, objc::Ref<objc::NSObject>> properties;
  int32_t pid = 0;       // clients
  int32_t command = 0;   // command infos
  bool enabled = false;  // command infos
  objc::NSObject* property(const std::string& name) const {
    auto it = properties.find(name);
    return it == properties.end() ? nullptr : it->second.get();
  }
};

}  // namespace oxmere::platform::media
