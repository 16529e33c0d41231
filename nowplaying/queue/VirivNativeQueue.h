#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/protocol/VirivQueueSelection.h"
#include "platform/foundation/Duration.h"
#include "platform/foundation/UUID.h"
#include "platform/objc/PropertyList.h"

namespace oxmere::platform::dispatch {
class Queue;
class Scheduler;
}  // namespace oxmere::platform::dispatch

namespace oxmere::platform::workspace {
class NotificationCenter;
}

namespace oxmere::nowplaying {

// The up-next queue of the shown player. While a request is observed it publishes a
// queue object at once, after every coalesced queue-change burst and after every change
// of playing item or player; a second pass adds JPEG covers. Results for a request,
// item or player that is no longer current are dropped. Chosen items are played with
// verification. All work runs on "com.oxmere.now-playing-queue"; framework replies
// arrive on "com.oxmere.now-playing-queue-callbacks"; covers are made on
// "com.oxmere.now-playing-queue-covers", all made on the runtime's scheduler. Every
// framework wait is bounded. The queue writes nothing itself: each object it publishes
// is handed to its Lines, on the queue's own threads.
class VirivNativeQueue {
 public:
  using UUID = platform::foundation::UUID;
  using Object = platform::objc::Ref<platform::objc::NSObject>;
  using Dictionary = platform::objc::Ref<platform::objc::NSDictionary>;
  using DispatchQueue = std::shared_ptr<platform::dispatch::Queue>;
  // Takes each published object (a queue object or a play outcome), in order.
  using Lines = std::function<void(nlohmann::json)>;

  // The playing player and item.
  struct Identity {
    int32_t pid = 0;
    std::string item;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  // The shown player as the queue sees it. `player` is the playback layer's own record
  // of it (its Target), handed back unchanged to the Player that made this one; a
  // stand-in that needs no record leaves it null.
  struct ShownPlayer {
    int32_t pid = 0;
    Object path;
    std::optional<std::string> itemIdentifier;
    bool allowsDirectCommands = false;
    std::shared_ptr<const VirivNativePlayback::Target> player;
  };

  // How the queue reaches the shown player: the playback layer in the library, a
  // stand-in in tests. Completions run exactly once, on the given queue or at once.
  class Player {
   public:
    virtual ~Player() = default;
    virtual std::optional<ShownPlayer> target() = 0;
    virtual bool isRunning(const ShownPlayer& target) = 0;
    virtual void readInfo(const ShownPlayer& target, bool artwork, const DispatchQueue& queue,
                          std::function<void(Dictionary)> completion) = 0;
    virtual void supportedCommands(const ShownPlayer& target, const DispatchQueue& queue,
                                   std::function<void(Object)> completion) = 0;
    // Whether the command was delivered to exactly that player.
    virtual bool send(int32_t command, Dictionary options, const ShownPlayer& target) = 0;
    virtual std::optional<std::string> stringConstant(const char* name) = 0;
  };

  struct Snapshot {
    ShownPlayer target;
    Identity identity;
    nlohmann::json items = nlohmann::json::array();
    bool canPlay = false;
    std::optional<std::vector<uint8_t>> currentCover;
  };

  static constexpr platform::foundation::Duration identityWait{1.0};
  static constexpr platform::foundation::Duration commandsWait{0.3};
  static constexpr platform::foundation::Duration queueWait{1.5};
  static constexpr platform::foundation::Duration coverQueueWait{3.0};
  static constexpr platform::foundation::Duration verifyDelay{0.5};
  static constexpr int verifyAttempts = 3;
  static constexpr double artworkDimension = 96.0;

  // Hears the queue-change notification on `notifications`, which, like the
  // scheduler, must outlive the queue.
  VirivNativeQueue(platform::dispatch::Scheduler& scheduler, MediaRemoteBinding framework,
                   platform::workspace::NotificationCenter& notifications, Lines lines);
  // Stops observing; work already queued still runs.
  ~VirivNativeQueue();
  VirivNativeQueue(const VirivNativeQueue&) = delete;
  VirivNativeQueue& operator=(const VirivNativeQueue&) = delete;

  // Installs the way to the shown player. Without one every read fails.
  void setPlayer(std::shared_ptr<Player> player);

  // Starts observing under `request`, switches to it, or stops (nothing). Returns at once.
  void configure(const std::optional<UUID>& request);
  // Asks for a re-read; any number of calls during a read cause one more read after it.
  void refresh();
  // The player and item of a now-playing object just published (nothing: nothing shown,
  // or no item). Tracked also while idle; a change re-reads an observed queue.
  void observe(const std::optional<Identity>& identity);
  // Whether `request` is the one most recently asked for.
  bool isCurrent(const UUID& request);
  // Plays a chosen item; writes exactly one outcome object unless the request stops
  // being current before verification ends. Returns at once.
  void play(const VirivQueueSelection& selection);

  // The queue object for a request and an optional snapshot.
  static nlohmann::json reply(const UUID& request, const std::optional<Snapshot>& snapshot);
  // The cover of one queue entry (an object answering "artwork" → "imageData"), or nothing,
  // also when `cancelled` answers true before the cover is made.
  static std::optional<std::vector<uint8_t>> cover(platform::objc::NSObject* item,
                                                   const std::function<bool()>& cancelled = {});

  const DispatchQueue& work() const;
  const DispatchQueue& callbacks() const;
  const DispatchQueue& covers() const;

  // What the queues' work shares; defined in the source.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace oxmere::nowplaying
