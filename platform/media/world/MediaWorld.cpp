/*
 * Models media applications and their players in memory and announces changes to them as
 * notifications. A typical edit locks the one mutex in Impl, finds the application's record,
 * changes it and collects notification names in a set; it posts them only after the lock is
 * released, because post() takes the same mutex. Helpers such as find(), setState() and moveTo()
 * take no lock themselves, so their callers hold it. Playback position is not ticked forward: a
 * player stores a position and the time it was taken, and position() computes the rest on demand.
 */
#include "platform/media/world/MediaWorld.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Uptime.h"
#include "platform/media/world/ControlServer.h"
#include "platform/media/world/MediaWorldImpl.h"

namespace oxmere::platform::media {

using objc::Ref;

// Reserves without writing, so that the advice reaches the pages before assign() first touches
// them. The reserved capacity already fits size bytes, so assign() fills that same block instead
// of allocating another.
std::vector<uint8_t> filledBytes(size_t size, uint8_t byte) {
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, and only whole pages inside the block may be advised, so
  // the start rounds up and the end rounds down. With 4096-byte pages, data at 0x1010 and 10000
  // bytes, the range is 0x2000 to 0x3000, one page. With 100 bytes the end falls to 0x1000, below
  // the start, and the advice is skipped.
  const auto start = (reinterpret_cast<uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(bytes.data()) + size) & ~(page - 1);
  if (end > start) {
    // Advice only: where the kernel refuses either, the pages fault in one by one.
    auto* first = reinterpret_cast<void*>(start);
    madvise(first, end - start, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    madvise(first, end - start, MADV_POPULATE_WRITE);
#endif
  }
  bytes.assign(size, byte);
  return bytes;
}

std::vector<MediaCommandInfo> MediaPlayer::defaultCommands() {
  return {{0, true}, {1, true}, {2, true}, {4, true}, {5, true}, {24, true}, {131, true}};
}

// Null when there is no current index or when it lies past the end of the list, so callers that
// get an item may dereference current without a further check. The pointer refers into items and
// does not outlive a change to that list.
const MediaItem* MediaPlayer::playingItem() const {
  return current && *current < items.size() ? &items[*current] : nullptr;
}

// The application's own identifier wins, even over a different one in its Info.plist; the plist is
// read only when the application has none.
std::optional<std::string> MediaApplication::resolvedBundleIdentifier() const {
  if (bundleIdentifier) return bundleIdentifier;
  return infoPlist ? objc::stringValue(infoPlist->objectForKey("CFBundleIdentifier")) : std::nullopt;
}

MediaWorld::Impl::Impl() {
  now = clockNow();
  queue = dispatch::Queue::create("com.oxmere.media-world", *scheduler);
}

// The scheduler's clock is looked up once, when the function is made, and held by reference. A
// change of scheduler therefore needs a new function from here, and the clock must outlive the one
// returned.
std::function<foundation::Date()> MediaWorld::Impl::clockNow() {
  return [&clock = scheduler->clock()] { return clock.now(); };
}

// Locks for itself and returns a separate list, so the caller can walk it while applications
// launch or quit.
std::vector<Ref<workspace::RunningApplication>> MediaWorld::Impl::runningApplications() {
  std::lock_guard lock(mutex);
  std::vector<Ref<workspace::RunningApplication>> list;
  for (auto& record : apps) list.push_back(record.running);
  return list;
}

// Null both for an unknown URL and for a URL stored without a plist. Otherwise every call builds a
// new Bundle around a mutableCopy() of the stored dictionary.
Ref<workspace::Bundle> MediaWorld::Impl::bundle(std::string_view url) {
  std::lock_guard lock(mutex);
  auto it = bundles.find(std::string(url));
  if (it == bundles.end() || !it->second) return nullptr;
  return objc::make<workspace::Bundle>(it->first, it->second->mutableCopy());
}

// The result points into apps, so use it only while holding the mutex: launch(), quit() and
// reset() change that list. An application marked terminated but still listed is found too.
MediaWorld::Impl::AppRecord* MediaWorld::Impl::find(int32_t pid) {
  for (auto& record : apps) {
    if (record.app.pid == pid) return &record;
  }
  return nullptr;
}

MediaPlayer* MediaWorld::Impl::player(int32_t pid) {
  AppRecord* record = find(pid);
  return record && record->app.player ? &*record->app.player : nullptr;
}

// Only state 1 advances. With elapsed 10, rate 1.5 and a timestamp 4 seconds old the result is 10
// + 1.5 * 4 = 16; in other states it stays 10. The result is not capped at the item's duration.
double MediaWorld::Impl::position(const MediaPlayer& p) {
  if (p.playbackState != 1) return p.elapsed;
  return p.elapsed + p.playingRate * now().timeIntervalSince(p.timestamp);
}

Ref<objc::NSDictionary> MediaWorld::Impl::info(const MediaPlayer& p, bool includeArtworkData) {
  if (p.infoIsNull) return nullptr;
  auto d = objc::make<objc::NSDictionary>();
  if (const MediaItem* item = p.playingItem()) {
    if (item->title) d->setObject(objc::string(*item->title), names::kInfoTitle);
    if (item->artist) d->setObject(objc::string(*item->artist), names::kInfoArtist);
    if (item->album) d->setObject(objc::string(*item->album), names::kInfoAlbum);
    if (item->duration) d->setObject(objc::number(*item->duration), names::kInfoDuration);
    // Reports the stored position with its timestamp rather than position(), so a reader has to
    // add the time passed since then, multiplied by the rate.
    d->setObject(objc::number(p.elapsed), names::kInfoElapsedTime);
    d->setObject(objc::date(p.timestamp), names::kInfoTimestamp);
    const bool reportsRate = p.playbackState == 1 || p.keepsRateWhenPaused;
    d->setObject(objc::number(reportsRate ? p.playingRate : 0.0), names::kInfoPlaybackRate);
    if (!item->identifier.empty())
      d->setObject(objc::string(item->identifier), names::kInfoContentItemIdentifier);
    if (includeArtworkData && item->artwork)
      d->setObject(objc::sharedData(item->artwork.shared()), names::kInfoArtworkData);
  }
  // Overrides come last so that they win over the values from the item. They apply without a
  // playing item as well, so a player with no track can still report info.
  if (p.infoOverrides) {
    for (const auto& [key, value] : p.infoOverrides->entries()) {
      d->setObject(dynamic_cast<objc::NSNull*>(value.get()) ? nullptr : value, key);
    }
  }
  // An empty dictionary is reported as null, the same answer as infoIsNull gives.
  if (d->count() == 0) return nullptr;
  return d;
}

// Turns a player path into the pid of a listed application that has a player and has not
// terminated. A client in the path decides the pid; without one the system client does, and if
// that is unset too there is no result.
std::optional<int32_t> MediaWorld::Impl::resolve(const objc::NSObject* playerPath) {
  auto* path = dynamic_cast<const PlayerPathObject*>(playerPath);
  if (!path) return std::nullopt;
  auto* client = dynamic_cast<const ClientObject*>(path->client.get());
  int32_t pid;
  std::optional<std::string> bundle;
  if (client) {
    pid = client->processIdentifier;
    bundle = client->bundleIdentifier;
  } else if (systemClient) {
    pid = *systemClient;  // the local path without a client: the system's player
  } else {
    return std::nullopt;
  }
  AppRecord* record = find(pid);
  if (!record || record->running->isTerminated() || !record->app.player) return std::nullopt;
  // A bundle identifier in the path must match as well as the pid. An application that resolves to
  // no identifier fails this comparison, while a client without one is matched by pid alone.
  if (bundle && record->app.resolvedBundleIdentifier() != bundle) return std::nullopt;
  return pid;
}

// Builds a client even for a pid with no application; it then carries just the pid and whatever
// the spec names.
Ref<objc::NSObject> MediaWorld::Impl::clientObject(int32_t pid, const MediaClientSpec* spec) {
  auto client = makeObject("MRNowPlayingClient");
  client->pid = pid;
  AppRecord* record = find(pid);
  std::optional<std::string> name = spec ? spec->displayName : std::nullopt;
  std::optional<std::string> parent = spec ? spec->parentBundleIdentifier : std::nullopt;
  // The record supplies the names only when there is no spec. A field left out of a spec therefore
  // stays absent instead of falling back to the application's value, though the bundle identifier
  // below still comes from the record.
  if (record && !spec) {
    name = record->app.clientDisplayName;
    parent = record->app.parentBundleIdentifier;
  }
  if (name) client->properties["displayName"] = objc::string(*name);
  if (parent) client->properties["parentApplicationBundleIdentifier"] = objc::string(*parent);
  if (record) {
    if (auto id = record->app.resolvedBundleIdentifier())
      client->properties["bundleIdentifier"] = objc::string(*id);
  }
  return client;
}

// Names go into a set, so overlapping changes announce a name once, and post() sends them in
// sorted order, not in the order they were added. The system-wide name is added only while pid is
// the system client.
void MediaWorld::Impl::changedInfo(int32_t pid, std::set<std::string>& notes) {
  notes.insert(names::kPlayerNowPlayingInfoDidChange);
  if (isSystemClient(pid)) notes.insert(names::kNowPlayingInfoDidChange);
}

void MediaWorld::Impl::changedState(int32_t pid, std::set<std::string>& notes) {
  notes.insert(names::kPlayerPlaybackStateDidChange);
  notes.insert(names::kPlayerIsPlayingDidChange);
  if (isSystemClient(pid)) notes.insert(names::kNowPlayingApplicationIsPlayingDidChange);
  changedInfo(pid, notes);  // the rate is part of the info
}

// A new queue may mean a new playing item, so the info counts as changed too.
void MediaWorld::Impl::changedQueue(int32_t pid, std::set<std::string>& notes) {
  notes.insert(names::kPlaybackQueueDidChange);
  changedInfo(pid, notes);
}

void MediaWorld::Impl::setState(int32_t pid, MediaPlayer& p, uint32_t state, std::set<std::string>& notes) {
  // Setting the state a player already has leaves its timestamp alone and announces nothing.
  if (p.playbackState == state) return;
  // The position must be taken before the state and timestamp change, since it depends on both.
  // Pausing 5 seconds after elapsed was 10 at rate 1 stores 15; playing again later starts from 15
  // with a fresh timestamp, so the paused time is not counted.
  double at = position(p);
  p.elapsed = at;
  p.timestamp = now();
  p.playbackState = state;
  changedState(pid, notes);
}

// Restarts at zero and leaves the playback state as it is. The index is not checked here, so
// callers pass one inside items. Moving to the current index still counts as a queue change.
void MediaWorld::Impl::moveTo(int32_t pid, MediaPlayer& p, size_t index, std::set<std::string>& notes) {
  p.current = index;
  p.elapsed = 0;
  p.timestamp = now();
  changedQueue(pid, notes);
}

// Checks a command against the player and carries it out only when apply is true. With apply false
// the returned status is the same but neither the player nor notes changes.
int64_t MediaWorld::Impl::command(int32_t pid, MediaPlayer& p, int32_t command,
                                  const objc::NSDictionary* options, bool apply,
                                  std::set<std::string>& notes) {
  // A player without a command list skips this check, whereas an empty list refuses every command.
  if (p.supportedCommands) {
    bool enabled = false;
    for (const auto& c : *p.supportedCommands) enabled = enabled || (c.command == command && c.enabled);
    if (!enabled) return kHandlerCommandFailed;
  }
  const MediaItem* playing = p.playingItem();
  if (options) {
    // A command may name the item it is meant for. It is refused if another item is playing by
    // now, or if the playing item has no identifier to compare.
    if (objc::NSObject* wanted = options->objectForKey(names::kOptionNowPlayingContentItemID)) {
      auto id = objc::stringValue(wanted);
      if (!playing || !id || playing->identifier.empty() || *id != playing->identifier)
        return kHandlerNoSuchContent;
    }
  }
  switch (command) {
    case 0:
      if (!playing) return kHandlerNoSuchContent;
      if (apply) setState(pid, p, 1, notes);
      return kHandlerSuccess;
    case 1:
      // Needs no playing item, unlike the play and toggle cases, and also turns a stopped or
      // interrupted player into a paused one.
      if (apply) setState(pid, p, 2, notes);
      return kHandlerSuccess;
    case 2:
      if (!playing) return kHandlerNoSuchContent;
      if (apply) setState(pid, p, p.playbackState == 1 ? 2 : 1, notes);
      return kHandlerSuccess;
    case 4:
      // The last item has no successor and the list does not wrap: with 3 items and current 2, 2 +
      // 1 >= 3 refuses the command.
      if (!playing || *p.current + 1 >= p.items.size()) return kHandlerNoSuchContent;
      if (apply) moveTo(pid, p, *p.current + 1, notes);
      return kHandlerSuccess;
    case 5:
      if (!playing) return kHandlerNoSuchContent;
      // Goes back one item only within the first 3 seconds; later, or on the first item, it
      // restarts the current one. From index 2, position 2.5 leads to index 1, while position 10
      // leads to the start of index 2.
      if (apply) moveTo(pid, p, (*p.current > 0 && position(p) <= 3) ? *p.current - 1 : *p.current, notes);
      return kHandlerSuccess;
    case 24: {
      auto seconds =
          options ? objc::numericValue(options->objectForKey(names::kOptionPlaybackPosition)) : std::nullopt;
      // The finite check is needed because NaN would pass the comparison with zero. There is no
      // upper limit from the item's duration.
      if (!playing || !seconds || !std::isfinite(*seconds) || *seconds < 0) return kHandlerCommandFailed;
      if (apply) {
        p.elapsed = *seconds;
        // Must change together with elapsed; with the old timestamp, position() would add the time
        // played before the jump.
        p.timestamp = now();
        changedInfo(pid, notes);
      }
      return kHandlerSuccess;
    }
    case 131: {
      auto offset = options ? objc::numericValue(options->objectForKey(names::kOptionPlaybackQueueOffset))
                            : std::nullopt;
      auto id =
          options ? objc::stringValue(options->objectForKey(names::kOptionContentItemID)) : std::nullopt;
      if (!offset || !id) return kHandlerCommandFailed;
      if (!playing || *offset < 1 || *offset != std::floor(*offset)) return kHandlerNoSuchContent;
      // The offset counts from the playing item, so 1 is the next one: with current 1 and offset 2
      // the target is index 3. The identifier must match that item too, which refuses a request
      // made against a list that has since changed.
      size_t index = *p.current + static_cast<size_t>(*offset);
      if (index >= p.items.size() || p.items[index].identifier != *id) return kHandlerNoSuchContent;
      if (apply) {
        // Jumping to an item also starts playback. If the player was already playing, setState()
        // returns early and moveTo() alone has recorded the change.
        moveTo(pid, p, index, notes);
        setState(pid, p, 1, notes);
      }
      return kHandlerSuccess;
    }
    default: return kHandlerSuccess;  // other commands are accepted and change nothing here
  }
}

// Takes the mutex itself, so call it after releasing the lock that guarded the change.
void MediaWorld::Impl::post(const std::set<std::string>& notes) {
  if (notes.empty()) return;
  MRDispatchQueue target;
  std::vector<std::string> toPost;
  {
    std::lock_guard lock(mutex);
    // Without a registration the names are dropped, neither logged nor kept for a later one.
    if (!registered) return;
    target = registrationQueue;
    for (const auto& name : notes) {
      if (suppressed.count(name)) continue;
      // Logged before delivery, so a name can be in the log while its observers have yet to run on
      // the registration queue.
      posted.push_back(name);
      toPost.push_back(name);
    }
  }
  if (toPost.empty()) return;
  // Runs outside the lock, so observers do not hold up other threads' use of the world. The names
  // are copied into the closure because an asynchronous queue may run it after this function has
  // returned.
  auto work = [toPost] {
    for (const auto& name : toPost) workspace::NotificationCenter::defaultCenter().post(name);
  };
  if (target) {
    target->async(work);
  } else {
    work();
  }
}

// Sends a reply through the caller's queue, or through the world's own queue when none was given.
// The behaviour set for the function decides whether and when it goes out.
void MediaWorld::Impl::deliver(const std::string& function, const MRDispatchQueue& replyQueue,
                               std::function<void()> reply, bool artwork) {
  FunctionBehaviour b;
  MRDispatchQueue q = replyQueue;
  {
    std::lock_guard lock(mutex);
    b = behaviour(function);
    if (!q) q = queue;
  }
  if (b.neverReplies) return;
  // The two delays add up: 200 ms plus an artwork delay of 300 ms makes an artwork call wait 500
  // ms, while other calls wait 200 ms.
  const auto delay = b.delay + (artwork ? b.artworkDelay : foundation::Duration::zero());
  if (delay.count() > 0) {
    // Pending work keeps its queue alive, so a late reply still arrives after the
    // caller let go of the queue (and is then the caller's to ignore).
    q->asyncAfter(delay, [q, reply = std::move(reply)] { reply(); });
  } else {
    q->async(std::move(reply));
  }
}

// --- MediaWorld ---

MediaWorld::MediaWorld() : impl_(std::make_shared<Impl>()) {}

// The static is still being initialised while this lambda runs, so code called from it must work
// on *w; calling shared() again from the same thread would re-enter that initialisation.
MediaWorld& MediaWorld::shared() {
  static MediaWorld* world = [] {
    auto* w = new MediaWorld;  // lives as long as the process
    workspace::Workspace::shared().setApplicationSource(w->impl_);
    if (const char* path = std::getenv("OXMERE_MEDIA_WORLD"); path && *path) {
      try {
        std::ifstream file(path);
        if (!file) throw std::invalid_argument(std::string("cannot read ") + path);
        w->applyScenario(nlohmann::json::parse(file));
      } catch (const std::exception& e) {
        // A scenario that cannot be read or applied is reported on stderr, and the process carries
        // on with the world as it is.
        std::fprintf(stderr, "media world: scenario %s not loaded: %s\n", path, e.what());
      }
    }
    if (const char* socket = std::getenv("OXMERE_MEDIA_WORLD_SOCKET"); socket && *socket) {
      // Started after the scenario, so the server begins with a world that already holds it.
      ControlServer::start(*w, socket);
    }
    return w;
  }();
  return *world;
}

// The world exists from the moment its library is loaded, so that a scenario
// named in the environment is in place before anyone asks.
[[maybe_unused]] static const bool kWorldCreated = (MediaWorld::shared(), true);

// Empties the world in one locked step, then tells the objects and observers outside the lock,
// working from the copies gathered first.
void MediaWorld::reset() {
  std::vector<Ref<workspace::RunningApplication>> running;
  std::set<std::string> notes;
  {
    std::lock_guard lock(impl_->mutex);
    // Every application leaves as if it quit, so a registered watcher hears that the
    // world emptied.
    for (auto& record : impl_->apps) {
      running.push_back(record.running);
      if (record.app.player) {
        notes.insert(names::kNowPlayingApplicationClientStateDidChange);
        // Has to run before systemClient is cleared below, since the system-wide names are added
        // only for the current system client.
        impl_->changedState(record.app.pid, notes);
      }
    }
    if (impl_->systemClient) {
      notes.insert(names::kNowPlayingApplicationDidChange);
      notes.insert(names::kNowPlayingPlayerStateDidChange);
    }
    impl_->apps.clear();
    impl_->bundles.clear();
    // Assigned pids start over, so the first launch after a reset that leaves the pid at 0 gets
    // 2000.
    impl_->nextPid = 2000;
    impl_->systemClient.reset();
    impl_->clients.reset();
    impl_->behaviours.clear();
    impl_->faults.clear();
    impl_->suppressed.clear();
    // The registration stays: it belongs to the process that registered, which a
    // reset of the world does not end.
    impl_->posted.clear();
    impl_->commands.clear();
    impl_->callCounts.clear();
    // Drops a clock given to setClock() and goes back to that of the current scheduler, which is
    // kept.
    impl_->now = impl_->clockNow();
    ++impl_->generation;
  }
  // Comes before the notifications, so an observer that looks at the application already sees it
  // terminated.
  for (auto& app : running) app->markTerminated();  // objects handed out earlier see them gone
  if (frameworkClassesInstalled()) applyFrameworkClasses({});
  objc::clearRuntimeMisuses();
  impl_->post(notes);
  for (auto& app : running) {
    auto userInfo = objc::make<objc::NSDictionary>();
    userInfo->setObject(app, workspace::NSWorkspaceApplicationKey);
    workspace::Workspace::shared().notificationCenter().post(
        workspace::NSWorkspaceDidTerminateApplicationNotification, nullptr, userInfo);
  }
}

void MediaWorld::forgetRegistration() {
  std::lock_guard lock(impl_->mutex);
  impl_->registered = false;
  impl_->registrationQueue.reset();
}

// Fills in what the caller left out, then adds the application. A pid that is negative or taken
// throws before anything in the world has changed.
int32_t MediaWorld::launch(MediaApplication app) {
  std::set<std::string> notes;
  int32_t pid;
  {
    std::lock_guard lock(impl_->mutex);
    // Skips pids that are in use: if 2000 was taken by an explicit launch, the new application
    // gets 2001 and the next search starts at 2002.
    if (app.pid == 0) {
      while (impl_->find(impl_->nextPid)) ++impl_->nextPid;
      app.pid = impl_->nextPid++;
    } else if (app.pid < 0 || impl_->find(app.pid)) {
      throw std::invalid_argument("pid " + std::to_string(app.pid) + " is taken or invalid");
    }
    pid = app.pid;
    if (!app.bundleURL)
      app.bundleURL = "/Applications/" + (app.name.empty() ? std::to_string(pid) : app.name) + ".app";
    // The defaults go in only when there is no plist at all; a plist that was given is not
    // completed with the identifier or category.
    if (!app.infoPlist) {
      app.infoPlist = objc::make<objc::NSDictionary>();
      if (app.bundleIdentifier)
        app.infoPlist->setObject(objc::string(*app.bundleIdentifier), "CFBundleIdentifier");
      if (app.category) app.infoPlist->setObject(objc::string(*app.category), "LSApplicationCategoryType");
    }
    // A later launch with the same URL replaces this entry. quit() does not remove it, so the
    // bundle can still be looked up after its application has gone.
    impl_->bundles[*app.bundleURL] = app.infoPlist;
    // A default-constructed date counts as unset. Left alone, a player launched as playing would
    // be credited with all the time since that date.
    if (app.player && app.player->timestamp == foundation::Date{}) app.player->timestamp = impl_->now();
    auto running = objc::make<workspace::RunningApplication>(
        pid, app.bundleIdentifier, app.bundleURL,
        app.name.empty() ? std::nullopt : std::optional<std::string>(app.name), app.terminated);
    if (app.player) {
      notes.insert(names::kNowPlayingApplicationClientStateDidChange);
      impl_->changedQueue(pid, notes);
    }
    // Must stay the last use of app, which is moved from here; the code above still reads its
    // player and identifiers.
    impl_->apps.push_back({std::move(app), std::move(running)});
  }
  impl_->post(notes);
  return pid;
}

// Returns false and announces nothing for an unknown pid.
bool MediaWorld::quit(int32_t pid) {
  std::set<std::string> notes;
  Ref<workspace::RunningApplication> running;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = std::find_if(impl_->apps.begin(), impl_->apps.end(), [&](auto& r) { return r.app.pid == pid; });
    if (it == impl_->apps.end()) return false;
    // Keeps the object alive past the erase below, since it is marked and sent to observers
    // afterwards.
    running = it->running;
    if (it->app.player) {
      notes.insert(names::kNowPlayingApplicationClientStateDidChange);
      // Needs systemClient still set, so it comes before the reset of the system client.
      impl_->changedState(pid, notes);
    }
    if (impl_->isSystemClient(pid)) {
      impl_->systemClient.reset();
      notes.insert(names::kNowPlayingApplicationDidChange);
      notes.insert(names::kNowPlayingPlayerStateDidChange);
    }
    impl_->apps.erase(it);
  }
  running->markTerminated();
  impl_->post(notes);
  auto userInfo = objc::make<objc::NSDictionary>();
  userInfo->setObject(running, workspace::NSWorkspaceApplicationKey);
  workspace::Workspace::shared().notificationCenter().post(
      workspace::NSWorkspaceDidTerminateApplicationNotification, nullptr, userInfo);
  return true;
}

// Returns a copy, so assigning to its player fields does not reach the world; use updatePlayer()
// for that.
std::optional<MediaApplication> MediaWorld::application(int32_t pid) {
  std::lock_guard lock(impl_->mutex);
  auto* record = impl_->find(pid);
  return record ? std::optional(record->app) : std::nullopt;
}

std::vector<int32_t> MediaWorld::pids() {
  std::lock_guard lock(impl_->mutex);
  std::vector<int32_t> list;
  for (auto& record : impl_->apps) list.push_back(record.app.pid);
  return list;
}

// Replaces the whole player, or removes it when given none. Both state and queue changes are
// announced without comparing old and new.
bool MediaWorld::setPlayer(int32_t pid, std::optional<MediaPlayer> player) {
  std::set<std::string> notes;
  {
    std::lock_guard lock(impl_->mutex);
    auto* record = impl_->find(pid);
    if (!record) return false;
    if (player && player->timestamp == foundation::Date{}) player->timestamp = impl_->now();
    record->app.player = std::move(player);
    notes.insert(names::kNowPlayingApplicationClientStateDidChange);
    impl_->changedState(pid, notes);
    impl_->changedQueue(pid, notes);
  }
  impl_->post(notes);
  return true;
}

bool MediaWorld::updatePlayer(int32_t pid, const std::function<void(MediaPlayer&)>& edit) {
  std::set<std::string> notes;
  {
    std::lock_guard lock(impl_->mutex);
    MediaPlayer* p = impl_->player(pid);
    if (!p) return false;
    // Runs with the mutex held, so other threads wait until edit returns. Notifications follow
    // even if it changed nothing.
    edit(*p);
    impl_->changedState(pid, notes);
    impl_->changedQueue(pid, notes);
  }
  impl_->post(notes);
  return true;
}

// Uses a one-item queue, so it also creates a player where there is none and starts the item at
// zero.
bool MediaWorld::setTrack(int32_t pid, MediaItem item) { return setQueue(pid, {std::move(item)}, 0); }

bool MediaWorld::setQueue(int32_t pid, std::vector<MediaItem> items, size_t current) {
  std::set<std::string> notes;
  {
    std::lock_guard lock(impl_->mutex);
    auto* record = impl_->find(pid);
    if (!record) return false;
    // An application without a player gets a default one, which is paused; an existing player
    // keeps its playback state.
    if (!record->app.player) {
      record->app.player = MediaPlayer{};
      record->app.player->timestamp = impl_->now();
      notes.insert(names::kNowPlayingApplicationClientStateDidChange);
    }
    MediaPlayer& p = *record->app.player;
    p.items = std::move(items);
    if (current < p.items.size()) {
      impl_->moveTo(pid, p, current, notes);
    } else {
      // An index past the end, or an empty list, leaves the player without a current track rather
      // than failing.
      p.current.reset();
      impl_->changedQueue(pid, notes);
    }
  }
  impl_->post(notes);
  return true;
}

// Sets the state directly, so unlike command 0 it needs no playing item and ignores the list of
// supported commands.
bool MediaWorld::play(int32_t pid) {
  std::set<std::string> notes;
  {
    std::lock_guard lock(impl_->mutex);
    MediaPlayer* p = impl_->player(pid);
    if (!p) return false;
    impl_->setState(pid, *p, 1, notes);
  }
  impl_->post(notes);
  return true;
}

bool MediaWorld::pause(int32_t pid) {
  std::set<std::string> notes;
  {
    std::lock_guard lock(impl_->mutex);
    MediaPlayer* p = impl_->player(pid);
    if (!p) return false;
    impl_->setState(pid, *p, 2, notes);
  }
  impl_->post(notes);
  return true;
}

// Stores the value as given, without the range checks of command 24, and restarts the timestamp so
// that the position counts from now.
bool MediaWorld::seek(int32_t pid, double seconds) {
  std::set<std::string> notes;
  {
    std::lock_guard lock(impl_->mutex);
    MediaPlayer* p = impl_->player(pid);
    if (!p) return false;
    p->elapsed = seconds;
    p->timestamp = impl_->now();
    impl_->changedInfo(pid, notes);
  }
  impl_->post(notes);
  return true;
}

void MediaWorld::setSystemClient(std::optional<int32_t> pid) {
  std::set<std::string> notes;
  {
    std::lock_guard lock(impl_->mutex);
    // Setting the same client again announces nothing. The pid is not checked against the
    // applications; resolve() finds no player while it names none.
    if (impl_->systemClient == pid) return;
    impl_->systemClient = pid;
    notes = {names::kNowPlayingApplicationDidChange, names::kNowPlayingPlayerStateDidChange,
             names::kNowPlayingInfoDidChange, names::kNowPlayingApplicationIsPlayingDidChange};
  }
  impl_->post(notes);
}

std::optional<int32_t> MediaWorld::systemClient() {
  std::lock_guard lock(impl_->mutex);
  return impl_->systemClient;
}

void MediaWorld::setClients(std::optional<std::vector<MediaClientSpec>> clients) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->clients = std::move(clients);
  }
  impl_->post({names::kNowPlayingApplicationClientStateDidChange});
}

void MediaWorld::setFunctionBehaviour(const std::string& function, FunctionBehaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the function's earlier behaviour as a whole, so fields left at their defaults do not
  // keep old values.
  impl_->behaviours[function] = behaviour;
}

void MediaWorld::applyRuntimeFault(RuntimeFault fault) {
  std::vector<RuntimeFault> faults;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(std::move(fault));
    // Faults accumulate until reset(), and the full list is applied each time, not just the new
    // one. The copy lets that happen outside the lock.
    faults = impl_->faults;
  }
  if (frameworkClassesInstalled()) applyFrameworkClasses(faults);
}

void MediaWorld::post(const std::string& name) { impl_->post({name}); }

bool MediaWorld::notificationsRegistered() {
  std::lock_guard lock(impl_->mutex);
  return impl_->registered;
}

std::vector<std::string> MediaWorld::postedNotifications() {
  std::lock_guard lock(impl_->mutex);
  return impl_->posted;
}

std::vector<ReceivedCommand> MediaWorld::receivedCommands() {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}

std::map<std::string, int> MediaWorld::calls() {
  std::lock_guard lock(impl_->mutex);
  return impl_->callCounts;
}

// The condition is checked before waiting, so calls already counted since the last reset can
// satisfy it at once. A function without an entry does not satisfy even a count of 0. The timeout
// goes straight to wait_for and does not pass through the world's scheduler.
bool MediaWorld::waitForCalls(const std::string& function, int count, foundation::Duration timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, timeout, [&] {
    auto it = impl_->callCounts.find(function);
    return it != impl_->callCounts.end() && it->second >= count;
  });
}

bool MediaWorld::waitForCommands(int32_t command, int count, foundation::Duration timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->recorded.wait_for(lock, timeout, [&] {
    // Counts matching entries in the whole log since the last reset, including commands received
    // before this wait began.
    return std::count_if(impl_->commands.begin(), impl_->commands.end(),
                         [&](const ReceivedCommand& c) { return c.command == command; }) >= count;
  });
}

// Null covers an unknown pid, an application without a player and a player that reports no info.
Ref<objc::NSDictionary> MediaWorld::nowPlayingInfo(int32_t pid, bool includeArtworkData) {
  std::lock_guard lock(impl_->mutex);
  MediaPlayer* p = impl_->player(pid);
  return p ? impl_->info(*p, includeArtworkData) : nullptr;
}

void MediaWorld::setScheduler(dispatch::Scheduler& scheduler) {
  auto queue = dispatch::Queue::create("com.oxmere.media-world", scheduler);
  // Declared outside the locked block so that the world's reference to the old queue is let go
  // after the mutex is released.
  std::shared_ptr<dispatch::Queue> previous;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->scheduler = &scheduler;
    // Must follow the new scheduler pointer, because clockNow() reads it. This also discards a
    // clock set through setClock().
    impl_->now = impl_->clockNow();
    previous = std::exchange(impl_->queue, std::move(queue));
  }
}

// Affects timestamps and computed positions, not the delays of replies, which the queues time. The
// function is called with the mutex held, for instance from launch() and seek(), and must not be
// empty.
void MediaWorld::setClock(std::function<foundation::Date()> now) {
  std::lock_guard lock(impl_->mutex);
  impl_->now = std::move(now);
}

}  // namespace oxmere::platform::media
