#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/Date.h"
#include "platform/foundation/Duration.h"
#include "platform/media/MediaRemote.h"
#include "platform/objc/PropertyList.h"

namespace oxmere::platform::workspace {
class RunningApplication;
}
namespace oxmere::platform::dispatch {
class Scheduler;
}

namespace oxmere::platform::media {

// Encoded picture bytes of an item. Data objects handed out share them rather than
// copying: a framework hands a client one copy of a picture, not one per hop.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::vector<uint8_t> bytes)  // NOLINT: assigned like the bytes themselves
      : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
  explicit operator bool() const { return bytes_ != nullptr; }
  const std::vector<uint8_t>& operator*() const { return *bytes_; }
  const std::vector<uint8_t>* operator->() const { return bytes_.get(); }
  const std::shared_ptr<const std::vector<uint8_t>>& shared() const { return bytes_; }
  friend bool operator==(const SharedBytes& a, const std::vector<uint8_t>& b) { return a && *a == b; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// `size` copies of `byte`. The memory is taken in whole pages (huge ones where the
// system allows) before it is written, rather than one page fault per 4 KiB: a picture
// of megabytes is handed over about as fast as a framework maps a reply into a client.
std::vector<uint8_t> filledBytes(size_t size, uint8_t byte);

// One content item of a player: the playing track or an entry of its up-next list.
struct MediaItem {
  std::string identifier;  // content item identifier; empty: the item has none
  std::optional<std::string> title, artist, album;
  std::optional<double> duration;
  SharedBytes artwork;
};

struct MediaCommandInfo {
  int32_t command = 0;
  bool enabled = true;
};

// What the framework answers to a command: the status and the array of handler
// statuses (null when absent).
struct MediaCommandReply {
  uint32_t status = 0;
  std::optional<std::vector<int64_t>> results;
};

// Handler statuses the world puts in a command reply's array.
enum MediaHandlerStatus : int64_t {
  kHandlerSuccess = 0,
  kHandlerNoSuchContent = 1,  // content item or queue item does not match
  kHandlerCommandFailed = 2,  // unsupported, disabled or malformed command
};

// How the framework answers a player's queue request, for testing callers' checks.
enum class QueueFault {
  none,
  error,        // no queue, an error object
  null,         // no queue, no error
  ignoreRange,  // every item from the playing one on, however many were asked for
  skipCurrent,  // the list starts after the playing item
};

// A player: the now-playing state of one application.
struct MediaPlayer {
  std::vector<MediaItem> items;   // the whole list; `current` is the playing one
  std::optional<size_t> current;  // none: no track
  uint32_t playbackState = 2;     // 1 playing; 2 paused; 3 stopped; 4 interrupted
  double elapsed = 0;             // seconds into the track at `timestamp`
  foundation::Date timestamp;
  double playingRate = 1.0;  // the rate reported while playing
  // Like some real players: when not playing, the info still reports `playingRate`
  // (its last rate) instead of 0; only the playback state tells the truth.
  bool keepsRateWhenPaused = false;
  // Null: the player reports no command list at all.
  std::optional<std::vector<MediaCommandInfo>> supportedCommands = defaultCommands();
  // Keys replacing or adding to the info dictionary (NSNull removes a key).
  objc::Ref<objc::NSDictionary> infoOverrides;
  bool infoIsNull = false;                       // answers null info even with a track
  foundation::Duration commandDelay{0};          // before a command takes effect
  bool commandsTakeEffect = true;                // false: accepted but nothing changes
  std::map<int32_t, MediaCommandReply> replies;  // reported instead of the computed reply
  QueueFault queueFault = QueueFault::none;

  static std::vector<MediaCommandInfo> defaultCommands();
  const MediaItem* playingItem() const;
};

// An application of the world. A quit application is gone from the list.
struct MediaApplication {
  int32_t pid = 0;                              // 0 when launching: assigned by the world
  std::optional<std::string> bundleIdentifier;  // as the running application reports it
  std::optional<std::string> bundleURL;         // default "/Applications/<name>.app"
  std::string name;                             // localized name
  // The Info.plist of the bundle at bundleURL (null: no bundle there). By default
  // CFBundleIdentifier = bundleIdentifier and LSApplicationCategoryType = category.
  objc::Ref<objc::NSDictionary> infoPlist;
  std::optional<std::string> category;
  std::optional<std::string> parentBundleIdentifier;  // reported by its now-playing client
  std::optional<std::string> clientDisplayName;       // reported by its now-playing client
  bool systemMediaApplication = false;
  bool systemPodcastsApplication = false;
  bool systemBooksApplication = false;
  bool terminated = false;            // listed but already marked terminated
  std::optional<MediaPlayer> player;  // none: the application reports nothing

  // The bundle identifier, or the one of its bundle when it has none.
  std::optional<std::string> resolvedBundleIdentifier() const;
};

// An entry of the client list when it is given explicitly.
struct MediaClientSpec {
  int32_t pid = 0;
  std::optional<std::string> displayName;
  std::optional<std::string> parentBundleIdentifier;
};

// How one framework function behaves, for testing time limits.
struct FunctionBehaviour {
  foundation::Duration delay{0};  // before the reply is delivered
  bool neverReplies = false;
  bool returnsFalse = false;  // only for the command function: the call fails at once
  bool answersNull = false;   // the reply carries null objects (0, false for other values)
  // Time added to `delay` only when the call asks for artwork: the info function with
  // its artwork flag set, the queue function with an artwork width or height.
  foundation::Duration artworkDelay{0};
};

struct ReceivedCommand {
  int32_t command = 0;
  int32_t pid = 0;  // of the addressed player; 0 when no player matched
  std::optional<std::string> bundleIdentifier;
  objc::Ref<objc::NSDictionary> options;
  MediaCommandReply reply;
  foundation::Duration uptime{0};
};

// A change to the class run time that the framework's classes present.
struct RuntimeFault {
  enum class Kind { removeClass, removeMethod, typeEncoding } kind = Kind::removeClass;
  std::string className;
  std::string selector;
  bool classMethod = false;
  std::string encoding;
};

// The simulated media world: applications, their players, the system's
// now-playing client and the framework's behaviour, shared by every shared
// object of the process. Every member is thread-safe. Changes post the
// framework's notifications on the default notification centre (once a caller
// has registered for them) and a quit posts the workspace's termination
// notification.
class MediaWorld {
 public:
  static MediaWorld& shared();

  // Back to an empty world: every application quits (posting what quitting posts),
  // no client, default behaviours, the framework's classes restored, the logs
  // cleared. A notification registration survives it.
  void reset();
  // Forgets the notification registration, as when the process that registered
  // ends; nothing is posted until the next registration.
  void forgetRegistration();
  // Applies a scenario (the format of docs/media-world.md) on top of the current
  // state. Throws std::invalid_argument for malformed input, changing nothing.
  void applyScenario(const nlohmann::json& scenario);
  // The whole state as JSON.
  nlohmann::json state();

  // Applications. launch() returns the pid (assigned when 0 was given) or throws
  // std::invalid_argument when the pid is taken.
  int32_t launch(MediaApplication application);
  bool quit(int32_t pid);
  std::optional<MediaApplication> application(int32_t pid);
  std::vector<int32_t> pids();

  // Players. Each returns false when the pid has no application (or no player,
  // for the edits of an existing player).
  bool setPlayer(int32_t pid, std::optional<MediaPlayer> player);
  bool updatePlayer(int32_t pid, const std::function<void(MediaPlayer&)>& edit);
  bool setTrack(int32_t pid, MediaItem item);  // one item, playing state unchanged
  bool setQueue(int32_t pid, std::vector<MediaItem> items, size_t current);
  bool play(int32_t pid);
  bool pause(int32_t pid);
  bool seek(int32_t pid, double seconds);

  // The system's current now-playing client.
  void setSystemClient(std::optional<int32_t> pid);
  std::optional<int32_t> systemClient();
  // An explicit client list (pids may repeat or name no application); none
  // derives it from the running applications that have players.
  void setClients(std::optional<std::vector<MediaClientSpec>> clients);

  void setFunctionBehaviour(const std::string& function, FunctionBehaviour behaviour);
  void applyRuntimeFault(RuntimeFault fault);

  // Notifications: posts a framework notification by name (only once registered).
  void post(const std::string& name);
  bool notificationsRegistered();
  std::vector<std::string> postedNotifications();  // names, oldest first
  std::vector<ReceivedCommand> receivedCommands();
  // How often each framework function was called since the last reset.
  std::map<std::string, int> calls();
  // Block until `function` has been called `count` times / `count` commands numbered
  // `command` were received, or `seconds` pass; whether that happened.
  bool waitForCalls(const std::string& function, int count, foundation::Duration timeout);
  bool waitForCommands(int32_t command, int count, foundation::Duration timeout);

  // The now-playing info of a player as the framework reports it (null when it
  // reports none); with artwork data under the artwork key when asked.
  objc::Ref<objc::NSDictionary> nowPlayingInfo(int32_t pid, bool includeArtworkData);

  // Where the world's time comes from: its own delayed effects run on a queue of
  // `scheduler`, and timestamps and the uptime of received commands follow its
  // clock. The system scheduler until changed; reset() keeps it. A test on virtual
  // time hands over its scheduler and gives back the system one before it ends.
  void setScheduler(dispatch::Scheduler& scheduler);

  // Seconds of "now" for timestamps; replaceable for tests (until the next reset()
  // or setScheduler()).
  void setClock(std::function<foundation::Date()> now);

  // --- used by the framework stand-in ---
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  MediaWorld();
  std::shared_ptr<Impl> impl_;
};

// Property-list values from and to JSON: objects, arrays, strings, numbers
// (integers stay integers), Booleans; {"$date": seconds since 2001} is a date,
// {"$data": "<Base64>"} data, JSON null NSNull. Throws std::invalid_argument.
objc::Ref<objc::NSObject> propertyListFromJSON(const nlohmann::json& value);
nlohmann::json propertyListToJSON(const objc::NSObject* value);

}  // namespace oxmere::platform::media
