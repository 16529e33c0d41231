/*
 * Follows the media players on the session bus and keeps a picture of each one: its owner,
 * process, track, playback state and position. Bus signals enter through the on... handlers, which
 * either apply a change in place or start load(), whose four calls end in finishLoad(). Each
 * change passes through noteChanged(), which works out whether the system-wide player is affected,
 * and post(), which gathers the notifications into batches. players_ is used without a lock and
 * belongs to the bus thread, while apps_ and the notification state are guarded by mutex_ for
 * callers on other threads. A player's generation lets a late reply notice that the entry has been
 * loaded again since it was asked for.
 */
#include "platform/media/mpris/Directory.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cmath>

#include "platform/dispatch/Queue.h"
#include "platform/media/FrameworkObjects.h"
#include "platform/workspace/xdg/DesktopEntry.h"

namespace oxmere::platform::media::mpris {

using objc::Ref;

namespace {

// Ends in a dot, unlike kRootInterface, so that what follows it is the player's own part of the
// name.
constexpr char kPrefix[] = "org.mpris.MediaPlayer2.";
constexpr char kObjectPath[] = "/org/mpris/MediaPlayer2";
constexpr char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";
constexpr char kRootInterface[] = "org.mpris.MediaPlayer2";
constexpr char kTrackListInterface[] = "org.mpris.MediaPlayer2.TrackList";
constexpr char kMusicCategory[] = "public.app-category.music";

bool isPlayerName(std::string_view name) {
  // sizeof counts the closing null, hence the - 1. "org.mpris.MediaPlayer2.foo" passes with "foo"
  // left over, and the bare prefix with nothing after it is refused.
  if (name.substr(0, sizeof kPrefix - 1) != kPrefix || name.size() == sizeof kPrefix - 1) return false;
  // playerctl's proxy repeats another player's state under its own name.
  return name.substr(sizeof kPrefix - 1) != "playerctld";
}

// Reads the next string of the message and moves past it, so the order of calls must follow the
// message's signature. Anything but a string gives "".
std::string text(sd_bus_message* m) {
  const char* s = nullptr;
  return sd_bus_message_read_basic(m, 's', &s) > 0 && s ? s : "";
}

}  // namespace

// The position is stored as a reading and the time it was taken, and is carried forward only while
// playing (state 1). A reading of 10 s at rate 1.5, asked for 4 s later, gives 16.
double Player::elapsedAt(const foundation::Date& now) const {
  if (state != 1) return position;
  // A clock set back would make the interval negative; it counts as zero so the position does not
  // run backwards past the reading.
  double since = std::max(0.0, now.timeIntervalSince(positionAt));
  return position + rate * since;
}

Playback Player::playbackAt(const foundation::Date& now) const {
  // The rate is reported as 0 unless playing, so a receiver that extrapolates from it stays put as
  // well.
  return {elapsedAt(now), now, state == 1 ? rate : 0.0};
}

// Merges a set of changed properties into the player and collects the names of the notifications
// they call for. Keys that are absent keep their earlier values. The metadata is handled first, so
// that a new track's zero position is what the rate and status steps below carry on from.
void applyPlayerProperties(Player& p, const Value& changed, const foundation::Date& now, uint64_t& sequence,
                           std::set<std::string>& notes) {
  for (const auto& [key, value] : changed.entries) {
    if (key == "Position") continue;  // read when asked; a stale copy would mislead
    p.properties.entries[key] = value;
  }
  if (const Value* metadata = changed.find("Metadata")) {
    Track track = metadata->kind == Value::Kind::Dict ? trackFromMetadata(*metadata) : Track{};
    // Players may send the metadata again for the same track, for instance with added details. The
    // position goes back to zero only when the identifier or the title differs.
    bool newTrack =
        track.contentItemIdentifier() != p.track.contentItemIdentifier() || track.title != p.track.title;
    p.track = std::move(track);
    if (newTrack) {
      p.position = 0;
      p.positionAt = now;
      notes.insert(names::kPlaybackQueueDidChange);
    }
    notes.insert(names::kPlayerNowPlayingInfoDidChange);
  }
  if (const Value* rate = changed.find("Rate")) {
    auto r = rate->number();
    // A missing, negative, not-a-number or absurdly large rate is taken as normal speed. Zero is
    // let through and holds the position still.
    double next = r && *r >= 0 && *r < 1e6 ? *r : 1.0;
    if (next != p.rate) {
      // The time played so far is settled at the old rate before the new one takes over. From a
      // reading of 10 s at rate 1, a change to rate 2 after 5 s stores 15; 3 s later the position
      // is 21, not 26.
      p.position = p.elapsedAt(now);
      p.positionAt = now;
      p.rate = next;
      notes.insert(names::kPlayerNowPlayingInfoDidChange);
    }
  }
  if (const Value* status = changed.find("PlaybackStatus")) {
    uint32_t state = playbackStateFrom(status);
    if (state != p.state) {
      // A stopped player starts its track from the beginning.
      p.position = p.state == 3 && state == 1 ? 0.0 : p.elapsedAt(now);
      p.positionAt = now;
      p.state = state;
      // The sequence number rather than a clock time orders the players, so two starts in the same
      // instant still have an order.
      if (state == 1) p.playingSince = ++sequence;
      notes.insert(names::kPlayerPlaybackStateDidChange);
      notes.insert(names::kPlayerIsPlayingDidChange);
      notes.insert(names::kPlayerNowPlayingInfoDidChange);
    }
  }
  for (const char* flag : {"CanControl", "CanPlay", "CanPause", "CanGoNext", "CanGoPrevious", "CanSeek"}) {
    if (changed.find(flag)) notes.insert(names::kPlayerNowPlayingInfoDidChange);
  }
}

// Seeked carries microseconds: 2500000 becomes 2.5 s. Negative values become 0.
void applySeeked(Player& p, int64_t micros, const foundation::Date& now) {
  p.position = std::max<double>(0, static_cast<double>(micros) / 1e6);
  p.positionAt = now;
}

// Picks the player that began playing last. Pausing does not clear playingSince, so with A at 3
// and B at 7, B stays chosen after it pauses, until A starts again and gets a higher number. The
// pointer goes into the map and holds until that entry is erased.
Player* chooseSystemClient(std::map<std::string, Player>& players) {
  Player* best = nullptr;
  for (auto& [name, p] : players) {
    if (p.loaded && p.playingSince > 0 && (!best || p.playingSince > best->playingSince)) best = &p;
  }
  if (best) return best;
  // Nothing has played yet: the player heard from last that has a track.
  for (auto& [name, p] : players) {
    if (p.loaded && !p.track.empty() && (!best || p.active > best->active)) best = &p;
  }
  return best;
}

// Created on first use and not destroyed. The callbacks capture `this` without checking it, which
// relies on the directory outliving them.
Directory& Directory::shared() {
  static Directory* directory = [] {
    auto* d = new Directory;  // lives as long as the process: its bus thread serves every caller
    return d;
  }();
  return *directory;
}

Directory::Directory() : bus_(std::make_unique<Bus>()) {
  // The bus's calls and matches belong to its own thread, so the constructor returns before the
  // players are known. whenReady() is the way to wait for them.
  bus_->post([this] { start(); });
}

// No lock covers ready_ and waiting_, so this must be called on the bus thread, where start()
// changes them. Once ready, the work runs inside this call.
void Directory::whenReady(std::function<void()> work) {
  if (ready_) {
    work();
  } else {
    waiting_.push_back(std::move(work));
  }
}

void Directory::start() {
  auto becomeReady = [this] {
    // Set before the waiting work runs, so work that calls whenReady() again runs at once. The
    // list is moved aside because it must not change while it is walked.
    ready_ = true;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& w : waiting) w();
  };
  if (!bus_->connected()) {
    becomeReady();  // no session bus: no players
    return;
  }
  bus_->onDisconnect([this] { onDisconnected(); });
  // The matches are set up before the names are listed. A player that appears in between is then
  // announced or listed, or both, but not missed.
  bus_->match(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'"
      ","
      "arg0namespace='org.mpris.MediaPlayer2'",
      [this](sd_bus_message* m) { onNameOwnerChanged(m); });
  // This rule names no sender, so any connection using this object path gets through. The handlers
  // sort that out by looking up the sender among the known owners.
  bus_->match(std::string("type='signal',path='") + kObjectPath +
                  "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
              [this](sd_bus_message* m) { onPropertiesChanged(m); });
  bus_->match(std::string("type='signal',path='") + kObjectPath + "',interface='" + kPlayerInterface +
                  "',member='Seeked'",
              [this](sd_bus_message* m) { onSeeked(m); });
  bus_->match(std::string("type='signal',path='") + kObjectPath + "',interface='" + kTrackListInterface + "'",
              [this](sd_bus_message* m) { onTrackList(m); });
  listNames(becomeReady);
}

// Loads every player on the bus. When the bus does not answer in time (a flood
// of signals can hold it up) it is asked again later; the players then appear
// as they load.
void Directory::listNames(std::function<void()> done) {
  bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
             kCallTimeout, nullptr, [this, done](sd_bus_message* reply, const BusError&) {
               std::vector<std::string> names;
               char** list = nullptr;
               // The list and its strings come from malloc and are freed one by one in the loop
               // below.
               const bool answered = reply && sd_bus_message_read_strv(reply, &list) >= 0;
               if (list) {
                 for (char** n = list; *n; ++n) {
                   if (isPlayerName(*n)) names.emplace_back(*n);
                   free(*n);
                 }
                 free(list);
               }
               // The retry passes no `done`, because with no names found it has already run below.
               // Startup is thus not held up by a slow bus.
               if (!answered && !lost_)
                 bus_->after(foundation::Duration(1.0), [this] { listNames(nullptr); });
               // Shared by the callbacks of this listing; the last player to finish runs `done`. A
               // player that fails to load counts as finished too.
               auto remaining = std::make_shared<size_t>(names.size());
               if (names.empty() && done) done();
               for (const auto& name : names) {
                 if (Player* known = find(name); known && known->loaded) {
                   if (--*remaining == 0 && done) done();
                   continue;
                 }
                 load(name, [remaining, done] {
                   if (--*remaining == 0 && done) done();
                 });
               }
             });
}

Player* Directory::find(const std::string& name) {
  auto it = players_.find(name);
  return it == players_.end() ? nullptr : &it->second;
}

// Signals carry the sender's unique connection name, such as ":1.42", not the player's name. One
// connection can own several player names, so there may be several matches. An empty owner matches
// nothing, which leaves out players whose owner is not known yet.
std::vector<Player*> Directory::byOwner(const std::string& owner) {
  std::vector<Player*> found;
  for (auto& [name, p] : players_) {
    if (!owner.empty() && p.owner == owner) found.push_back(&p);
  }
  return found;
}

// Fetches everything about a player with four calls made side by side, and creates the entry if it
// is new. While a load is running, a further request only sets reloadWanted and runs its `done` at
// once, so a burst of signals costs one more load, not one each.
void Directory::load(const std::string& name, std::function<void()> done) {
  Player& p = players_[name];
  p.name = name;
  if (p.loading) {
    p.reloadWanted = true;
    if (done) done();
    return;
  }
  p.loading = true;
  p.reloadWanted = false;
  // The replies carry this number back. If the entry has since moved on to another load, their
  // contents are not applied.
  const uint64_t generation = ++p.generation;
  // Must equal the number of calls below that end in step(). One too many and the load would not
  // finish; one too few and it would finish before the last answer.
  auto remaining = std::make_shared<int>(4);
  auto step = [this, name, generation, remaining, done](std::function<void(Player&)> apply) {
    Player* p = find(name);
    if (p && p->generation == generation && apply) apply(*p);
    // Counted even when the player has gone or the answer is stale, so that `done` still runs
    // after the fourth reply.
    if (--*remaining > 0) return;
    if (p && p->generation == generation) {
      p->loading = false;
      finishLoad(*p);
      // Changes signalled during the load may have come too late for its replies, so the player is
      // read once more.
      if (p->reloadWanted) load(name, nullptr);
    }
    if (done) done();
  };
  auto withName = [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); };
  bus_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
             kCallTimeout, withName, [step](sd_bus_message* reply, const BusError&) {
               std::string owner = reply ? text(reply) : "";
               step([owner](Player& p) { p.owner = owner; });
             });
  bus_->call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      kCallTimeout, withName, [step](sd_bus_message* reply, const BusError&) {
        uint32_t pid = 0;
        if (reply && sd_bus_message_read_basic(reply, 'u', &pid) <= 0) pid = 0;
        // Zero marks an unknown process, and finishLoad() then refuses the player. Numbers above
        // INT32_MAX would not fit the signed field.
        step([pid](Player& p) { p.pid = pid > 0 && pid <= INT32_MAX ? static_cast<int32_t>(pid) : 0; });
      });
  auto interfaceArgument = [](const char* interface) {
    return [interface](sd_bus_message* m) { return sd_bus_message_append(m, "s", interface); };
  };
  bus_->call(
      name, kObjectPath, "org.freedesktop.DBus.Properties", "GetAll", kCallTimeout,
      interfaceArgument(kPlayerInterface), [step](sd_bus_message* reply, const BusError&) {
        Value all;
        bool ok = reply && readProperties(reply, all);
        // The None kind tells finishLoad() that the properties did not arrive, as opposed to a
        // player that has few of them.
        step([ok, all = std::move(all)](Player& p) { p.properties = ok ? all : Value{Value::Kind::None}; });
      });
  bus_->call(name, kObjectPath, "org.freedesktop.DBus.Properties", "GetAll", kCallTimeout,
             interfaceArgument(kRootInterface), [step](sd_bus_message* reply, const BusError&) {
               Value all;
               bool ok = reply && readProperties(reply, all);
               step([ok, all = std::move(all)](Player& p) {
                 // Unlike the other three answers, this one may fail without failing the load. The
                 // desktop entry and identity keep what they had, and ensureApp() has other
                 // sources for a name.
                 if (!ok) return;
                 auto entry = all.find("DesktopEntry");
                 auto identity = all.find("Identity");
                 p.desktopEntry = entry ? entry->string() : std::nullopt;
                 p.identity = identity ? identity->string() : std::nullopt;
               });
             });
}

void Directory::finishLoad(Player& p) {
  const bool wasLoaded = p.loaded;
  // All three are needed: the properties to show, the process to tie the player to an application,
  // and the owner to recognise its signals.
  p.loaded = p.properties.kind == Value::Kind::Dict && p.pid > 0 && !p.owner.empty();
  if (!p.loaded) {
    // Tried again on its next signal, and a few times later on: a player that
    // is busy now may answer then (one that never answers costs a call timeout each time).
    if (!lost_ && ++p.failedLoads <= 4) {
      const std::string name = p.name;
      const uint64_t generation = p.generation;
      // The waits double: 0.5, 1, 2 and 4 s after the first four failures, then none until a
      // signal asks again. The checks inside skip the retry when another load has started or
      // succeeded meanwhile.
      bus_->after(foundation::Duration(0.5 * (1 << (p.failedLoads - 1))), [this, name, generation] {
        Player* again = find(name);
        if (again && again->generation == generation && !again->loaded) load(name, nullptr);
      });
    }
    return;
  }
  p.failedLoads = 0;
  // The properties are copied and then emptied, so that keys missing from the new reply do not
  // linger from an earlier load. With the state at 0, a playing status counts as a change below
  // and gets its sequence number.
  Value all = p.properties;
  p.properties = Value{Value::Kind::Dict};
  p.state = 0;
  std::set<std::string> notes;
  applyPlayerProperties(p, all, foundation::Date::now(), sequence_, notes);
  // applyPlayerProperties() skips Position and sets it to 0 for a new track, so the value in the
  // reply is taken here, after it.
  if (auto position = all.find("Position"); position && position->number()) {
    p.position = std::max(0.0, *position->number() / 1e6);
  }
  p.positionAt = foundation::Date::now();
  p.active = ++sequence_;
  // Comes before noteChanged(), so that a host reading in response to the notification finds the
  // application.
  ensureApp(p);
  if (!wasLoaded) notes.insert(names::kNowPlayingApplicationClientStateDidChange);
  notes.insert(names::kPlaybackQueueDidChange);
  noteChanged(p, std::move(notes));
  // Asked again on each load until the player has answered for a track list once.
  if (!p.trackList) probeTrackList(p);
}

// Probed by calling: players may announce no track list yet answer for one.
void Directory::probeTrackList(Player& p) {
  const std::string name = p.name;
  const uint64_t generation = p.generation;
  bus_->call(
      name, kObjectPath, "org.freedesktop.DBus.Properties", "Get", kCallTimeout,
      [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kTrackListInterface, "Tracks"); },
      [this, name, generation](sd_bus_message* reply, const BusError&) {
        Value tracks;
        bool answered = reply && readValue(reply, tracks) && tracks.kind == Value::Kind::Array;
        Player* p = find(name);
        // The player may have quit or been loaded again while the call was under way; the answer
        // then belongs to an older picture.
        if (!p || p->generation != generation) return;
        p->trackList = answered;
        if (answered) noteChanged(*p, {names::kPlaybackQueueDidChange});
      });
}

// Adds the system-wide notifications to a player's own and posts them together. The chosen player
// is worked out afresh each time, because a change in one player can move the choice to or from
// another.
void Directory::noteChanged(Player& p, std::set<std::string> notes) {
  Player* system = systemClient();
  std::optional<std::string> systemName = system ? std::optional(system->name) : std::nullopt;
  // Names are compared, not pointers, since the player chosen last time may have been erased. If B
  // starts while A was chosen, the change goes out as a new application even though neither left
  // the bus.
  if (systemName != lastSystem_) {
    lastSystem_ = systemName;
    notes.insert({names::kNowPlayingApplicationDidChange, names::kNowPlayingPlayerStateDidChange,
                  names::kNowPlayingInfoDidChange, names::kNowPlayingApplicationIsPlayingDidChange});
  } else if (system == &p) {
    if (notes.count(names::kPlayerNowPlayingInfoDidChange)) notes.insert(names::kNowPlayingInfoDidChange);
    if (notes.count(names::kPlayerIsPlayingDidChange))
      notes.insert(names::kNowPlayingApplicationIsPlayingDidChange);
  }
  post(std::move(notes));
}

void Directory::remove(const std::string& name) {
  auto it = players_.find(name);
  if (it == players_.end()) return;
  const bool wasLoaded = it->second.loaded;
  const int32_t pid = it->second.pid;
  // Erased before anything else looks at the players, so that the application's use and the
  // system-wide choice are both judged without it. That is why the process id was copied first.
  players_.erase(it);
  if (!wasLoaded) return;
  dropAppIfUnused(pid);
  Player gone;
  gone.name = name;
  noteChanged(gone, {names::kNowPlayingApplicationClientStateDidChange, names::kPlayerPlaybackStateDidChange,
                     names::kPlayerIsPlayingDidChange, names::kPlayerNowPlayingInfoDidChange});
}

void Directory::onNameOwnerChanged(sd_bus_message* m) {
  // The three strings are read in the signal's order: name, old owner, new owner.
  std::string name = text(m), oldOwner = text(m), newOwner = text(m);
  if (!isPlayerName(name)) return;
  if (newOwner.empty()) {
    removeOnceTheBusAnswers(name);
  } else if (newOwner != oldOwner) {
    // A direct handover from one owner to another is a different player under the same name, so
    // the old one is taken down first. When the old owner is empty, load() alone refreshes the
    // entry, and its new generation cancels a removal still being decided.
    if (Player* p = find(name); p && p->loaded && !oldOwner.empty()) remove(name);
    load(name, nullptr);
  }
}

// A bus that shuts down in order drops its connections one by one and announces
// each one's names as gone, though the players' processes may run on. Only a bus
// that still answers afterwards says the player itself left; one that is lost
// meanwhile keeps what was known, as any lost bus does, and one that does not
// answer in time is asked again. The decision is posted, so that it comes after
// a disconnection being handled now.
void Directory::removeOnceTheBusAnswers(const std::string& name, int attempt) {
  const Player* p = find(name);
  // A player that is not loaded has nothing on show worth keeping, so it goes without asking the
  // bus.
  if (!p || !p->loaded) {
    remove(name);
    return;
  }
  const uint64_t generation = p->generation;
  auto decide = [this, name, generation, attempt](bool answered) {
    bus_->post([this, name, generation, attempt, answered] {
      const Player* still = find(name);
      // A name that came back meanwhile has been loaded under a new generation and must not be
      // removed on the strength of the old signal.
      if (lost_ || !still || still->generation != generation) return;
      if (answered) {
        remove(name);
        return;
      }
      // With attempt at 0, 1, 2 and 3 the wait is 0.25, 0.5, 1 and 2 s, and 4 s from then on. The
      // inner min bounds the shift, whatever the number of attempts.
      const foundation::Duration wait{std::min(0.25 * (1 << std::min(attempt, 5)), 4.0)};
      bus_->after(wait, [this, name, generation, attempt] {
        const Player* again = find(name);
        if (!lost_ && again && again->generation == generation) removeOnceTheBusAnswers(name, attempt + 1);
      });
    });
  };
  bus_->call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", kCallTimeout,
      [](sd_bus_message*) { return 0; },
      [decide](sd_bus_message* reply, const BusError&) { decide(reply != nullptr); });
}

// The message holds the interface name, the changed properties and the names of invalidated ones,
// and is read in that order. A signal for the track list ends after the first, as its contents are
// not needed to announce a change.
void Directory::onPropertiesChanged(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  if (!sender) return;
  auto players = byOwner(sender);
  if (players.empty()) return;
  std::string interface = text(m);
  if (interface == kTrackListInterface) {
    for (Player* p : players) noteChanged(*p, {names::kPlaybackQueueDidChange});
    return;
  }
  if (interface != kPlayerInterface) return;
  Value changed;
  if (!readProperties(m, changed)) return;
  char** invalidated = nullptr;
  bool reread = false;
  if (sd_bus_message_read_strv(m, &invalidated) >= 0 && invalidated) {
    for (char** n = invalidated; *n; ++n) {
      // An invalidated property comes without its value, so the whole player has to be read again.
      // Position is excepted, since readPosition() fetches it when someone asks.
      reread = reread || std::string_view(*n) != "Position";
      free(*n);
    }
    free(invalidated);
  }
  for (Player* p : players) {
    // The changes in the signal are not applied here, because the load reads all properties anew.
    // For a player that failed to load, this is the signal that gives it another try.
    if (!p->loaded || reread) {
      load(p->name, nullptr);
      continue;
    }
    std::set<std::string> notes;
    applyPlayerProperties(*p, changed, foundation::Date::now(), sequence_, notes);
    // Counts as being heard from, which decides between players in clients() and, when none has
    // played, in chooseSystemClient().
    p->active = ++sequence_;
    noteChanged(*p, std::move(notes));
  }
}

void Directory::onSeeked(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  int64_t micros = 0;
  if (!sender || sd_bus_message_read_basic(m, 'x', &micros) <= 0) return;
  // Each name of the sending connection is moved to the new position, as the signal does not say
  // which one it meant.
  for (Player* p : byOwner(sender)) {
    if (!p->loaded) continue;
    applySeeked(*p, micros, foundation::Date::now());
    p->active = ++sequence_;
    noteChanged(*p, {names::kPlayerNowPlayingInfoDidChange});
  }
}

void Directory::onTrackList(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  if (!sender) return;
  for (Player* p : byOwner(sender)) {
    if (p->loaded) noteChanged(*p, {names::kPlaybackQueueDidChange});
  }
}

// A lost bus does not come back, and nothing says the players quit: their
// processes may well run on. What was known stays, and a change is posted so a
// watching host reads at once and meets a framework that can no longer reach
// its players.
void Directory::onDisconnected() {
  // Stops the retries for listing, loading and removal, which could get no answer any more.
  lost_ = true;
  post({names::kNowPlayingInfoDidChange, names::kPlayerNowPlayingInfoDidChange,
        names::kNowPlayingApplicationIsPlayingDidChange, names::kPlayerPlaybackStateDidChange});
}

// Asks the player for its position and hands it over with the fresh reading. `done` runs once:
// with null when the player is unknown, not loaded or reloaded in the meantime, otherwise with the
// player. The pointer is meant for use inside `done`, since the entry can be erased later.
void Directory::readPosition(const std::string& name, std::function<void(Player*)> done) {
  const Player* p = find(name);
  if (!p || !p->loaded) {
    done(nullptr);
    return;
  }
  const uint64_t generation = p->generation;
  bus_->call(
      name, kObjectPath, "org.freedesktop.DBus.Properties", "Get", kCallTimeout,
      [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kPlayerInterface, "Position"); },
      [this, name, generation, done](sd_bus_message* reply, const BusError&) {
        Player* p = find(name);
        if (!p || p->generation != generation) {
          done(nullptr);
          return;
        }
        Value position;
        if (reply && readValue(reply, position) && position.number()) {
          p->position = std::max(0.0, *position.number() / 1e6);
          // Taken when the reply is handled, so elapsedAt() counts from there. Without an answer
          // both fields stay as they were and keep extrapolating together.
          p->positionAt = foundation::Date::now();
        }
        done(p);  // unanswered: the last reading, carried forward
      });
}

Player* Directory::systemClient() { return chooseSystemClient(players_); }

// Gives one player per process, the one heard from last, since a process may own several player
// names. The list is ordered by process id.
std::vector<Player*> Directory::clients() {
  std::map<int32_t, Player*> byPid;
  for (auto& [name, p] : players_) {
    if (!p.loaded) continue;
    Player*& chosen = byPid[p.pid];
    if (!chosen || p.active > chosen->active) chosen = &p;
  }
  std::vector<Player*> list;
  for (auto& [pid, p] : byPid) list.push_back(p);
  return list;
}

// Finds the player a path means. A path without a client stands for the system-wide player, while
// a null or foreign object gives null.
Player* Directory::resolve(const objc::NSObject* playerPath) {
  auto* path = dynamic_cast<const PlayerPathObject*>(playerPath);
  if (!path) return nullptr;
  auto* client = dynamic_cast<const ClientObject*>(path->client.get());
  if (!client) return systemClient();
  for (Player* p : clients()) {
    if (p->pid != client->processIdentifier) continue;
    // Process ids are reused, so a path that also names a bundle must agree with the application
    // known now. A mismatch gives null instead of another application's player.
    if (client->bundleIdentifier && bundleIdentifier(p->pid) != client->bundleIdentifier) return nullptr;
    return p;
  }
  return nullptr;
}

// Records the application behind a player once per process id; later players of the same process
// share the record. The lock is released for the lookups in between, so other threads are not held
// up by them.
void Directory::ensureApp(const Player& p) {
  {
    std::lock_guard lock(mutex_);
    if (apps_.count(p.pid)) return;
  }
  // Identity: the sandbox's app id, else the player's desktop entry, else its bus name.
  std::string id = busNameIdentity(p.name);
  if (auto flatpak = workspace::xdg::flatpakAppId(p.pid)) {
    id = *flatpak;
  } else if (p.desktopEntry && workspace::xdg::validDesktopId(*p.desktopEntry)) {
    id = *p.desktopEntry;
  }
  auto entry = workspace::xdg::findDesktopEntry(id);
  // The desktop entry's name is preferred, then the identity the player gave, then the name of its
  // process.
  std::optional<std::string> name = entry && entry->name ? entry->name : p.identity;
  if (!name) name = workspace::xdg::processName(p.pid);
  auto info = objc::make<objc::NSDictionary>();
  info->setObject(objc::string(id), "CFBundleIdentifier");
  if (name) info->setObject(objc::string(*name), "CFBundleName");
  if (entry && entry->isMusicPlayer())
    info->setObject(objc::string(kMusicCategory), "LSApplicationCategoryType");
  App app;
  // The desktop entry's path serves as the bundle's location, and bundle() finds the application
  // again by exactly this text. Without an entry it cannot be found that way.
  app.bundleURL = entry ? std::optional(entry->path) : std::nullopt;
  app.info = info;
  app.running = objc::make<workspace::RunningApplication>(p.pid, id, app.bundleURL, name);
  std::lock_guard lock(mutex_);
  apps_.emplace(p.pid, std::move(app));
}

void Directory::dropAppIfUnused(int32_t pid) {
  for (auto& [name, p] : players_) {
    // Another loaded player of the same process still needs the application. The caller has
    // already erased the one that left, so it does not count here.
    if (p.loaded && p.pid == pid) return;
  }
  Ref<workspace::RunningApplication> running;
  {
    std::lock_guard lock(mutex_);
    auto it = apps_.find(pid);
    if (it == apps_.end()) return;
    // Kept in a reference of its own, because the record is erased before the notification goes
    // out. That happens after the lock is released, so an observer can ask the directory for its
    // applications without meeting a held lock.
    running = it->second.running;
    apps_.erase(it);
  }
  running->markTerminated();
  auto userInfo = objc::make<objc::NSDictionary>();
  userInfo->setObject(running, workspace::NSWorkspaceApplicationKey);
  workspace::Workspace::shared().notificationCenter().post(
      workspace::NSWorkspaceDidTerminateApplicationNotification, nullptr, userInfo);
}

// Looks in apps_ under the lock and leaves players_ alone, so it does not depend on the bus
// thread. An unknown process gives nullopt.
std::optional<std::string> Directory::bundleIdentifier(int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(pid);
  return it == apps_.end() ? std::nullopt : it->second.running->bundleIdentifier();
}

std::optional<std::string> Directory::displayName(int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(pid);
  return it == apps_.end() ? std::nullopt : it->second.running->localizedName();
}

std::vector<Ref<workspace::RunningApplication>> Directory::runningApplications() {
  std::lock_guard lock(mutex_);
  std::vector<Ref<workspace::RunningApplication>> list;
  for (auto& [pid, app] : apps_) list.push_back(app.running);
  return list;
}

Ref<workspace::Bundle> Directory::bundle(std::string_view url) {
  std::lock_guard lock(mutex_);
  for (auto& [pid, app] : apps_) {
    if (app.bundleURL && *app.bundleURL == url)
      return objc::make<workspace::Bundle>(*app.bundleURL, app.info->mutableCopy());
  }
  return nullptr;
}

// A later registration replaces the queue. A null queue is accepted and means the notifications
// are posted from the bus thread.
void Directory::registerForNotifications(MRDispatchQueue queue) {
  std::lock_guard lock(mutex_);
  registered_ = true;
  registration_ = std::move(queue);
}

// Notes gather until the registration queue takes them, so a player flooding
// the bus with signals costs one batch of notifications, not one per signal.
void Directory::post(std::set<std::string> notes) {
  if (notes.empty()) return;
  MRDispatchQueue target;
  {
    std::lock_guard lock(mutex_);
    // Before the first registration notes are dropped, not saved up, so a host has to read the
    // current state once itself after registering.
    if (!registered_) return;
    pendingNotes_.insert(notes.begin(), notes.end());
    // The flush already on its way will take these notes along. Three changes of the same kind
    // before it runs become one notification, as the set holds each name once.
    if (flushScheduled_) return;
    flushScheduled_ = true;
    target = registration_;
  }
  auto flush = [this] {
    std::set<std::string> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(pendingNotes_);
      // Reset under the same lock that empties the set. A note added afterwards then schedules a
      // new flush instead of waiting for one that has already taken its batch.
      flushScheduled_ = false;
    }
    // Posted without the lock, so an observer may call back into the directory. The batch goes out
    // in the order of the names, not of the events.
    for (const auto& name : batch) workspace::NotificationCenter::defaultCenter().post(name);
  };
  if (target) {
    target->async(flush);
  } else {
    bus_->post(flush);
  }
}

// Runs a reply on the caller's queue, or on a private one when the caller gave none, so it is
// queued rather than run inside this call. The private queue is made once and not freed, so it
// outlasts the destruction of statics at exit.
void Directory::deliver(const MRDispatchQueue& queue, std::function<void()> reply) {
  static const auto* fallback =
      new MRDispatchQueue(dispatch::Queue::create("com.oxmere.media-mpris-replies"));
  (queue ? queue : *fallback)->async(std::move(reply));
}

}  // namespace oxmere::platform::media::mpris
