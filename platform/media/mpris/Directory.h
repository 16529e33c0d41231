#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/media/MediaRemote.h"
#include "platform/media/mpris/Bus.h"
#include "platform/media/mpris/Mapping.h"
#include "platform/media/mpris/Value.h"
#include "platform/workspace/Workspace.h"

namespace oxmere::platform::media::mpris {

// How long one call to a player may take before it counts as unanswered. Kept
// below the callers' own bounded waits, so a hanging player costs at most that.
inline constexpr foundation::Duration kCallTimeout{0.25};    // reads
inline constexpr foundation::Duration kCommandTimeout{1.0};  // commands

// One MPRIS player: a bus name "org.mpris.MediaPlayer2.*" and what it last said.
struct Player {
  std::string name;
  std::string owner;  // the unique connection name; signals come from it
  int32_t pid = 0;
  uint64_t generation = 0;  // bumped on every (re)load; older replies are ignored
  bool loaded = false;
  Value properties{Value::Kind::Dict};  // org.mpris.MediaPlayer2.Player
  std::optional<std::string> desktopEntry, identity;
  Track track;
  uint32_t state = 0;
  double rate = 1;
  double position = 0;  // seconds at positionAt
  foundation::Date positionAt;
  uint64_t playingSince = 0;      // ordering of the last change to Playing; 0: never
  uint64_t active = 0;            // ordering of the last sign of life
  bool loading = false;           // one load at a time, however many signals ask for one
  bool reloadWanted = false;      // asked for while loading
  int failedLoads = 0;            // in a row; a busy bus can delay every answer
  std::optional<bool> trackList;  // answers org.mpris.MediaPlayer2.TrackList (probed)
  std::vector<std::string> tracks;

  double elapsedAt(const foundation::Date& now) const;
  Playback playbackAt(const foundation::Date& now) const;
};

// What a player's PropertiesChanged (or GetAll) of the Player interface says,
// taken in at `now`; `sequence` orders changes to Playing across players.
void applyPlayerProperties(Player& p, const Value& changed, const foundation::Date& now, uint64_t& sequence,
                           std::set<std::string>& notes);
// A Seeked signal: the new position in microseconds.
void applySeeked(Player& p, int64_t micros, const foundation::Date& now);
// The system's current player: the one that went to Playing most recently;
// before any did, the player with a track heard from last.
Player* chooseSystemClient(std::map<std::string, Player>& players);

// The players of the session bus as the framework sees them, kept current from
// the bus's signals, and the running applications behind them. Player state is
// touched only on the bus thread; the workspace side is thread-safe.
class Directory final : public workspace::ApplicationSource {
 public:
  // The process's directory, connected on first use.
  static Directory& shared();
  Directory();

  Bus& bus() { return *bus_; }

  // Bus thread: the connection was lost while running. The players then stay as
  // they were last seen; see Framework.cpp for what is still answered.
  bool lost() const { return lost_; }

  // Bus thread: runs `work` once the first look at the bus is complete (at
  // most a few call timeouts after start).
  void whenReady(std::function<void()> work);

  // Bus thread.
  Player* resolve(const objc::NSObject* playerPath);
  Player* systemClient();
  std::vector<Player*> clients();  // one per process
  std::optional<std::string> bundleIdentifier(int32_t pid);
  std::optional<std::string> displayName(int32_t pid);
  void readPosition(const std::string& name, std::function<void(Player*)> done);
  void noteChanged(Player& p, std::set<std::string> notes);
  Player* find(const std::string& name);

  // Any thread.
  void registerForNotifications(MRDispatchQueue queue);
  static void deliver(const MRDispatchQueue& queue, std::function<void()> reply);

  // ApplicationSource
  std::vector<objc::Ref<workspace::RunningApplication>> runningApplications() override;
  objc::Ref<workspace::Bundle> bundle(std::string_view url) override;

 private:
  struct App {
    objc::Ref<workspace::RunningApplication> running;
    std::optional<std::string> bundleURL;
    objc::Ref<objc::NSDictionary> info;
  };

  void start();
  void listNames(std::function<void()> done);
  void load(const std::string& name, std::function<void()> done);
  void finishLoad(Player& p);
  void remove(const std::string& name);
  void onNameOwnerChanged(sd_bus_message* m);
  void onPropertiesChanged(sd_bus_message* m);
  void onSeeked(sd_bus_message* m);
  void onTrackList(sd_bus_message* m);
  void onDisconnected();
  void removeOnceTheBusAnswers(const std::string& name, int attempt = 0);
  void ensureApp(const Player& p);
  void dropAppIfUnused(int32_t pid);
  void post(std::set<std::string> notes);
  std::vector<Player*> byOwner(const std::string& owner);
  void probeTrackList(Player& p);

  std::unique_ptr<Bus> bus_;
  std::map<std::string, Player> players_;  // by bus name
  bool ready_ = false;
  bool lost_ = false;
  std::vector<std::function<void()>> waiting_;
  uint64_t sequence_ = 0;
  std::optional<std::string> lastSystem_;

  std::mutex mutex_;  // guards what follows
  std::map<int32_t, App> apps_;
  bool registered_ = false;
  MRDispatchQueue registration_;
  std::set<std::string> pendingNotes_;
  bool flushScheduled_ = false;
};

}  // namespace oxmere::platform::media::mpris
