#pragma once

// Internals shared by the world's sources and the framework stand-in. Not for
// callers of the world.

#include <condition_variable>
#include <set>

#include "platform/media/world/MediaWorld.h"
#include "platform/objc/Runtime.h"
#include "platform/workspace/Workspace.h"

namespace platform::dispatch {
class Queue;
}

namespace platform::media {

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

// Makes the framework's classes known to the class run time (once the framework
// is loaded) and re-applies the world's run-time faults. Idempotent.
void installFrameworkClasses();
bool frameworkClassesInstalled();
// Restores every class and method to its normal shape, then applies `faults`.
void applyFrameworkClasses(const std::vector<RuntimeFault>& faults);

// Factories for the property objects.
objc::Ref<PropertyObject> makeObject(const char* className);

struct MediaWorld::Impl : workspace::ApplicationSource {
  struct AppRecord {
    MediaApplication app;
    objc::Ref<workspace::RunningApplication> running;
  };

  std::mutex mutex;
  std::condition_variable recorded;                              // a call or command was recorded
  std::vector<AppRecord> apps;                                   // launch order
  std::map<std::string, objc::Ref<objc::NSDictionary>> bundles;  // by URL, kept after quit
  int32_t nextPid = 2000;
  std::optional<int32_t> systemClient;
  std::optional<std::vector<MediaClientSpec>> clients;
  std::map<std::string, FunctionBehaviour> behaviours;
  std::vector<RuntimeFault> faults;
  std::set<std::string> suppressed;
  bool registered = false;
  MRDispatchQueue registrationQueue;
  std::vector<std::string> posted;
  std::vector<ReceivedCommand> commands;
  std::map<std::string, int> callCounts;
  std::function<foundation::Date()> now;
  uint64_t generation = 0;
  std::shared_ptr<dispatch::Queue> queue;  // the world's own: delayed effects

  Impl();

  // ApplicationSource
  std::vector<objc::Ref<workspace::RunningApplication>> runningApplications() override;
  objc::Ref<workspace::Bundle> bundle(std::string_view url) override;

  // Everything below expects `mutex` held.
  AppRecord* find(int32_t pid);
  MediaPlayer* player(int32_t pid);
  bool isSystemClient(int32_t pid) const { return systemClient && *systemClient == pid; }
  objc::Ref<objc::NSDictionary> info(const MediaPlayer& player, bool includeArtworkData);
  // The pid of the running application a player path addresses, if it has a player.
  std::optional<int32_t> resolve(const objc::NSObject* playerPath);
  objc::Ref<objc::NSObject> clientObject(int32_t pid, const MediaClientSpec* spec);
  void noteCall(const std::string& function) {
    ++callCounts[function];
    recorded.notify_all();
  }
  FunctionBehaviour behaviour(const std::string& function) {
    auto it = behaviours.find(function);
    return it == behaviours.end() ? FunctionBehaviour{} : it->second;
  }

  // Player changes; each adds the notifications it causes to `notes`.
  void changedInfo(int32_t pid, std::set<std::string>& notes);
  void changedState(int32_t pid, std::set<std::string>& notes);
  void changedQueue(int32_t pid, std::set<std::string>& notes);
  void setState(int32_t pid, MediaPlayer& p, uint32_t state, std::set<std::string>& notes);
  void moveTo(int32_t pid, MediaPlayer& p, size_t index, std::set<std::string>& notes);
  double position(const MediaPlayer& p);
  // Checks a command and, when `apply`, carries it out. Returns the handler status.
  int64_t command(int32_t pid, MediaPlayer& p, int32_t command, const objc::NSDictionary* options, bool apply,
                  std::set<std::string>& notes);

  // Without the lock: posts the notifications (if registered and not suppressed).
  void post(const std::set<std::string>& notes);
  // Without the lock: delivers a reply on the caller's queue as the function's
  // behaviour says; `artwork` tells whether the call asked for artwork.
  void deliver(const std::string& function, const MRDispatchQueue& queue, std::function<void()> reply,
               bool artwork = false);
};

}  // namespace platform::media
