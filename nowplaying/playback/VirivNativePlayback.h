#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/protocol/VirivPlaybackContext.h"
#include "nowplaying/protocol/VirivPlaybackSource.h"
#include "platform/foundation/Duration.h"
#include "platform/objc/PropertyList.h"
#include "platform/workspace/RunningApplication.h"

namespace oxmere::platform::dispatch {
class Queue;
class Scheduler;
}  // namespace oxmere::platform::dispatch

namespace oxmere::platform::workspace {
class Workspace;
}

namespace oxmere::nowplaying {

// The binding to the players on this machine: which applications report now-playing
// information, which one is shown and commanded, the user's explicit choice with its
// release countdown, and the track identity and playback context of the last
// publication. One per library runtime; its waits, countdowns and replies follow the
// runtime's scheduler, and it reaches the framework and the running applications only
// through the binding and the workspace it is given. Every wait for the media framework is bounded; replies
// arrive on the "com.oxmere.now-playing-selection-callbacks" queue and never take the lock.
class VirivNativePlayback {
 public:
  using Object = platform::objc::Ref<platform::objc::NSObject>;
  using Application = platform::objc::Ref<platform::workspace::RunningApplication>;

  // The player that reads and commands are addressed to. Two Targets denote the same
  // player only when `path` is the same object.
  struct Target {
    int32_t pid = 0;
    std::string bundleIdentifier;
    Object path;
    std::optional<std::string> itemIdentifier;
    bool allowsDirectCommands = false;
    bool requiresCurrentPlayer = false;
    int32_t playPauseCommand = 2;  // 0 play, 1 pause, 2 toggle
    std::optional<std::string> applicationBundleIdentifier;
  };

  // What makes a track the same track: its content item identifier, or else its
  // trimmed title, artist, album and whole-number duration.
  struct Identity {
    std::optional<std::string> item;
    std::vector<std::string> metadata;

    // Of an output dictionary (title, "itemIdentifier", artist, album, duration keys);
    // nothing when the title is blank.
    static std::optional<Identity> of(const nlohmann::json& info);

    friend bool operator==(const Identity&, const Identity&) = default;
  };

  static constexpr size_t maximumClients = 16;
  static constexpr size_t maximumCandidates = 16;
  static constexpr platform::foundation::Duration systemClientWait{0.5};
  static constexpr platform::foundation::Duration clientListWait{0.2};
  static constexpr platform::foundation::Duration playerInfoWait{1.0};
  static constexpr platform::foundation::Duration playbackStateWait{0.2};
  static constexpr platform::foundation::Duration releaseDelay{5.0};

  // The scheduler and workspace must outlive the playback layer.
  VirivNativePlayback(platform::dispatch::Scheduler& scheduler, MediaRemoteBinding framework,
                      platform::workspace::Workspace& workspace);
  ~VirivNativePlayback();
  VirivNativePlayback(const VirivNativePlayback&) = delete;
  VirivNativePlayback& operator=(const VirivNativePlayback&) = delete;

  platform::dispatch::Scheduler& scheduler() const { return scheduler_; }
  const MediaRemoteBinding& framework() const { return framework_; }
  platform::workspace::Workspace& workspace() const { return workspace_; }

  // A running, not terminated application with the Target's pid whose resolved bundle
  // identifier equals its `bundleIdentifier`.
  bool isRunning(const Target& target) const;

  // Whether automatic choice may fall on players that are not music applications.
  // False at start; set by watch-all before watch mode starts; never cleared.
  std::atomic<bool>& includeOtherPlayers() { return includeOtherPlayers_; }

  // The queue every framework reply of selection, validation and sending arrives on.
  // Made on first use: a one-shot read never needs it.
  const std::shared_ptr<platform::dispatch::Queue>& callbacks() const;

  // Discovers the players, replaces the published sources, applies the release rule
  // to the user's choice and returns the player to show, or nothing. Blocks for at
  // most 0.5 + 0.2 + 1.0 + 0.2 s of waiting. Never writes `selected`, `identity` or
  // `context`.
  std::optional<Target> select();

  // Records the user's choice (nothing: automatic). A selection that names no listed
  // source with a track changes nothing.
  void choose(const std::optional<VirivPlaybackSource::Selection>& selection);

  // The Target last published.
  std::optional<Target> target();

  // {"sources": [...], "sourceIsAutomatic": bool, "selectedPID": pid (only with a choice)}.
  nlohmann::json sourceReply();

  // When the current choice will be dropped, if a countdown runs and lies ahead.
  std::optional<platform::foundation::Duration> pendingRelease();

  // Records what is shown. With a Target and a track identity: keeps the current
  // context for the same player and identity, else issues a new revision; stores the
  // Target with the identity's item and the info's play/pause command. Otherwise
  // clears identity and context. Returns the context.
  std::optional<VirivPlaybackContext> publish(const std::optional<Target>& target,
                                              const nlohmann::json& info = nlohmann::json::object());

  // Refreshes the recorded Target's play/pause command when it is still the same
  // player (path, pid, bundle identifier) showing the same track identity.
  void updatePlayPauseCommand(const Target& target, const nlohmann::json& info);

  // 1 pause when playing and pausable, 0 play when stopped and playable, else 2 toggle.
  static int32_t playPauseCommand(const nlohmann::json& info);

  // What the last publication recorded, taken together under the lock so the command
  // checks never see a Target of one publication with the context of another.
  struct Published {
    std::optional<Target> selected;
    std::optional<Identity> identity;
    std::optional<VirivPlaybackContext> context;
  };
  Published published();

  // The application's bundle identifier, else that of the bundle at its URL, kept only
  // when it is a valid identifier.
  std::optional<std::string> resolvedBundleIdentifier(
      const platform::workspace::RunningApplication& app) const;

  // Music by resolved identifier, the given parent identifier, or the bundle's
  // LSApplicationCategoryType.
  bool isMusicApp(const platform::workspace::RunningApplication& app,
                  const std::optional<std::string>& parentBundleIdentifier) const;

  // The system client's pid, waiting at most 0.5 s.
  std::optional<int32_t> currentPlayerPID();

  // The local player path of that application, built through the class run time, or
  // null when a class or method is missing or has an unexpected shape.
  static Object playerPath(const std::string& bundleIdentifier, int32_t pid);

  // Asynchronous framework reads of one player; each completion runs once, on `queue`
  // or at once on the caller's thread when the Target is gone or the function missing.
  using InfoCompletion = std::function<void(platform::objc::Ref<platform::objc::NSDictionary>)>;
  void readInfo(const Target& target, bool artwork, const std::shared_ptr<platform::dispatch::Queue>& queue,
                InfoCompletion completion) const;
  void readPlaybackState(const Target& target, const std::shared_ptr<platform::dispatch::Queue>& queue,
                         std::function<void(std::optional<bool>)> completion) const;
  void supportedCommands(const Target& target, const std::shared_ptr<platform::dispatch::Queue>& queue,
                         std::function<void(Object)> completion) const;

  // What selection and publication share with the reply blocks; defined in the source.
  struct State;

 private:
  platform::dispatch::Scheduler& scheduler_;
  const MediaRemoteBinding framework_;
  platform::workspace::Workspace& workspace_;
  std::shared_ptr<State> state_;
  mutable std::once_flag callbacksMade_;
  mutable std::shared_ptr<platform::dispatch::Queue> callbacks_;
  std::atomic<bool> includeOtherPlayers_{false};
};

}  // namespace oxmere::nowplaying
