// The framework's entry points over the players of the session bus.

#include "platform/media/Framework.h"

#include <systemd/sd-bus.h>

#include <cmath>

#include "platform/media/FrameworkObjects.h"
#include "platform/media/mpris/Classes.h"
#include "platform/media/mpris/Directory.h"

namespace oxmere::platform::media::framework {

using mpris::Directory;
using mpris::Player;
using objc::Ref;

namespace {

constexpr char kObjectPath[] = "/org/mpris/MediaPlayer2";
constexpr char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";
constexpr char kTrackListInterface[] = "org.mpris.MediaPlayer2.TrackList";

// The outcome of a command as the caller gets it, boxed as the single number in the results array
// of sendCommandToPlayer. It is separate from the block's own first argument, which only tells
// whether a player was found.
enum HandlerStatus : int64_t { kSuccess = 0, kNoSuchContent = 1, kCommandFailed = 2 };

Directory& directory() { return Directory::shared(); }

// Runs `work` on the bus thread once the directory has had its first look.
void onBus(std::function<void(Directory&)> work) {
  // A reference is enough for the closures below because the directory is the process's shared
  // one, not a per-call object.
  auto& d = directory();
  // Two steps are needed: post() moves to the bus thread, where player state may be touched, and
  // whenReady() holds the work back until the first look at the bus is complete. Without the
  // second step an early question would be answered as if no player existed.
  d.bus().post([&d, work = std::move(work)] { d.whenReady([&d, work] { work(d); }); });
}

// Call this on the bus thread, since both name lookups belong there. A name that is not known is
// left out of the properties rather than stored as an empty string.
Ref<objc::NSObject> clientObject(Directory& d, const Player& p) {
  auto client = mpris::makeObject("MRNowPlayingClient");
  client->pid = p.pid;
  if (auto name = d.displayName(p.pid)) client->properties["displayName"] = objc::string(*name);
  if (auto id = d.bundleIdentifier(p.pid)) client->properties["bundleIdentifier"] = objc::string(*id);
  return client;
}

// The cast alone is not enough: clients, artwork and command infos are all read through
// PropertyObject, so the class name tells them apart. An artwork object passed where a client is
// expected therefore gives null.
template <class T>
T* objectOf(MRObject object, const char* className) {
  auto* p = objc::as<T>(object);
  return p && p->getClass()->name() == className ? p : nullptr;
}

// Takes a reference of our own, because the entry points return before their work runs on the bus
// thread and the caller may release its object in between.
Ref<objc::NSObject> keep(MRObject object) { return Ref<objc::NSObject>::retain(object); }

}  // namespace

// Call this before the workspace is asked about running applications, since it makes the directory
// their source. The shared_ptr has a deleter that does nothing: the directory belongs to
// Directory::shared(), and the workspace must not destroy it.
void load() {
  mpris::installClasses();
  auto& d = Directory::shared();
  workspace::Workspace::shared().setApplicationSource(
      std::shared_ptr<workspace::ApplicationSource>(&d, [](workspace::ApplicationSource*) {}));
}

// With the bus lost, a now-playing read is never answered, as by a framework
// whose service has gone: the reader's own bounded wait ends it (in watch mode
// the host then exits). The questions that choose a player are still answered
// from what was last known, so the reader gets as far as that read.
void getNowPlayingInfo(MRDispatchQueue queue, MRNowPlayingInfoBlock block) {
  onBus([queue, block](Directory& d) {
    if (d.lost()) return;
    Player* system = d.systemClient();
    if (!system) {
      Directory::deliver(queue, [block] { block(nullptr); });
      return;
    }
    // The read finishes later, so the player is passed by name and handed back as a fresh pointer.
    // It is null when there is no player to report on, and the block is then still answered, with
    // null.
    d.readPosition(system->name, [queue, block](Player* p) {
      if (!p) {
        Directory::deliver(queue, [block] { block(nullptr); });
        return;
      }
      // Track and playback are copied here, on the bus thread, because the delivered closure must
      // not touch the Player. The position is worked out for this moment, not for when the
      // caller's queue gets round to the block.
      auto track = p->track;
      auto playback = p->playbackAt(foundation::Date::now());
      Directory::deliver(queue, [block, track, playback] {
        // Artwork is loaded in the delivered reply rather than in the bus callback, so a slow
        // image does not hold up handling of the bus there. A failed load still leaves the rest of
        // the dictionary to deliver.
        auto artwork = track.artUrl ? mpris::loadArtwork(*track.artUrl) : std::nullopt;
        auto info = mpris::infoDictionary(track, playback, artwork);
        // The block borrows the dictionary: our reference ends with this closure, so a receiver
        // that wants to keep it must retain it.
        block(info.get());
      });
    });
  });
}

void getNowPlayingApplicationPID(MRDispatchQueue queue, MRNowPlayingPIDBlock block) {
  onBus([queue, block](Directory& d) {
    Player* p = d.systemClient();
    // Zero stands for "no player", so the block is called in either case.
    int32_t pid = p ? p->pid : 0;
    Directory::deliver(queue, [block, pid] { block(pid); });
  });
}

void getNowPlayingApplicationDisplayID(MRDispatchQueue queue, MRNowPlayingDisplayIDBlock block) {
  onBus([queue, block](Directory& d) {
    Player* p = d.systemClient();
    // Null reaches the block in two cases: there is no system player, or its process has no known
    // bundle identifier.
    auto id = p ? d.bundleIdentifier(p->pid) : std::nullopt;
    Ref<objc::NSObject> value = id ? Ref<objc::NSObject>(objc::string(*id)) : nullptr;
    Directory::deliver(queue, [block, value] { block(value.get()); });
  });
}

void getNowPlayingApplicationIsPlaying(MRDispatchQueue queue, MRNowPlayingIsPlayingBlock block) {
  onBus([queue, block](Directory& d) {
    Player* p = d.systemClient();
    // Only state 1 counts as playing; other states and a missing player both give false.
    bool playing = p && p->state == 1;
    Directory::deliver(queue, [block, playing] { block(playing); });
  });
}

void getNowPlayingClient(MRDispatchQueue queue, MRNowPlayingClientBlock block) {
  onBus([queue, block](Directory& d) {
    Player* p = d.systemClient();
    Ref<objc::NSObject> client = p ? clientObject(d, *p) : nullptr;
    Directory::deliver(queue, [block, client] { block(client.get()); });
  });
}

void getNowPlayingClients(MRDispatchQueue queue, MRNowPlayingClientsBlock block) {
  onBus([queue, block](Directory& d) {
    // With no players the block gets an empty array, not null.
    auto list = objc::array();
    for (Player* p : d.clients()) list->addObject(clientObject(d, *p));
    Directory::deliver(queue, [block, list] { block(list.get()); });
  });
}

int32_t clientGetProcessIdentifier(MRObject client) {
  auto* c = objectOf<PropertyObject>(client, "MRNowPlayingClient");
  return c ? c->pid : 0;
}

// The result is borrowed from the client object and is not retained for the caller, unlike that of
// artworkCopyImageData.
MRObject clientGetDisplayName(MRObject client) {
  auto* c = objectOf<PropertyObject>(client, "MRNowPlayingClient");
  return c ? c->property("displayName") : nullptr;
}

MRObject clientGetParentAppBundleIdentifier(MRObject client) {
  auto* c = objectOf<PropertyObject>(client, "MRNowPlayingClient");
  return c ? c->property("parentApplicationBundleIdentifier") : nullptr;
}

void getNowPlayingInfoForPlayer(MRObject playerPath, bool artwork, MRDispatchQueue queue,
                                MRNowPlayingInfoForPlayerBlock block) {
  Ref<objc::NSObject> path = keep(playerPath);
  onBus([path, artwork, queue, block](Directory& d) {
    if (d.lost() && artwork) return;  // a now-playing read; see getNowPlayingInfo
    Player* target = d.resolve(path.get());
    if (!target) {
      Directory::deliver(queue, [block] { block(nullptr, nullptr); });
      return;
    }
    d.readPosition(target->name, [artwork, queue, block](Player* p) {
      if (!p) {
        Directory::deliver(queue, [block] { block(nullptr, nullptr); });
        return;
      }
      auto track = p->track;
      auto playback = p->playbackAt(foundation::Date::now());
      Directory::deliver(queue, [artwork, block, track, playback] {
        // The dictionary is built without artwork on purpose: here the image travels as a separate
        // MRArtwork object in the block's second argument. That argument stays null when artwork
        // was not asked for, the track has no art URL or loading fails, while the info is
        // delivered all the same.
        auto info = mpris::infoDictionary(track, playback, std::nullopt);
        Ref<objc::NSObject> picture;
        if (artwork && track.artUrl) {
          if (auto bytes = mpris::loadArtwork(*track.artUrl)) {
            auto object = mpris::makeObject("MRArtwork");
            object->properties["imageData"] = objc::data(std::move(*bytes));
            picture = object;
          }
        }
        block(info.get(), picture.get());
      });
    });
  });
}

MRObject artworkCopyImageData(MRObject artwork) {
  auto* a = objectOf<PropertyObject>(artwork, "MRArtwork");
  if (!a) return nullptr;
  // The retained reference is leaked out of its Ref, so the caller owns one reference to the data
  // and has to release it.
  return Ref<objc::NSObject>::retain(a->property("imageData")).leak();
}

void getPlaybackStateForPlayer(MRObject playerPath, MRDispatchQueue queue, MRPlaybackStateBlock block) {
  Ref<objc::NSObject> path = keep(playerPath);
  onBus([path, queue, block](Directory& d) {
    Player* p = d.resolve(path.get());
    uint32_t state = p ? p->state : 0;
    Directory::deliver(queue, [block, state] { block(state); });
  });
}

namespace {

// Whether the player says it would carry out `command` now.
bool enabled(const Player& p, int32_t command) {
  // A track list that has not been probed yet has no value and counts as absent, so the answer can
  // change once a probe or readQueue has filled it in.
  return mpris::commandEnabled(p.properties, p.state, p.trackList.value_or(false), command);
}

// The commands reported to callers, in this order. In sendCommandToPlayer 131 goes to a queue item
// and 24 sets the position; the others are turned into a method name by transportMethod.
constexpr int32_t kCommands[] = {0, 1, 2, 4, 5, 24, 131};

}  // namespace

void getSupportedCommandsForPlayer(MRObject playerPath, MRDispatchQueue queue,
                                   MRSupportedCommandsBlock block) {
  Ref<objc::NSObject> path = keep(playerPath);
  onBus([path, queue, block](Directory& d) {
    Player* p = d.resolve(path.get());
    // Stays null when no player answers the path. A player that is found gives all seven commands,
    // with the unavailable ones listed as disabled rather than left out.
    Ref<objc::NSArray> list;
    if (p) {
      list = objc::array();
      for (int32_t command : kCommands) {
        auto info = mpris::makeObject("MRCommandInfo");
        info->command = command;
        // This is the same test that sendCommandToPlayer applies before acting, so the two agree
        // for the same player state.
        info->enabled = enabled(*p, command);
        list->addObject(info);
      }
    }
    Directory::deliver(queue, [block, list] { block(list.get()); });
  });
}

int32_t commandInfoGetCommand(MRObject commandInfo) {
  auto* c = objectOf<PropertyObject>(commandInfo, "MRCommandInfo");
  // Zero is itself a command in kCommands, so -1 marks an object that is not a command info.
  return c ? c->command : -1;
}

bool commandInfoGetEnabled(MRObject commandInfo) {
  auto* c = objectOf<PropertyObject>(commandInfo, "MRCommandInfo");
  return c && c->enabled;
}

namespace {

// One track of the queue. The id is kept beside the track as a plain string because GoTo needs it,
// whereas the track's own id is optional.
struct QueueEntry {
  std::string trackId;
  mpris::Track track;
};
using QueueEntries = std::vector<QueueEntry>;

// Appends the paths as one D-Bus array of object paths. After the first failure r stays negative,
// the remaining appends are skipped and that error is returned without closing the container. An
// empty list gives an empty array.
int appendPaths(sd_bus_message* m, const std::vector<std::string>& paths) {
  int r = sd_bus_message_open_container(m, 'a', "o");
  for (const auto& path : paths) {
    if (r >= 0) r = sd_bus_message_append(m, "o", path.c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// The player's track list from its current track on: `first` and `count` pick
// the entries (0 is the current track) whose metadata is read. Nothing when the
// player does not answer the track-list interface (whatever it says it has).
void readQueue(Directory& d, const std::string& name, size_t first, size_t count,
               std::function<void(std::optional<QueueEntries>)> done) {
  d.bus().call(
      name, kObjectPath, "org.freedesktop.DBus.Properties", "Get", mpris::kCallTimeout,
      [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kTrackListInterface, "Tracks"); },
      [&d, name, first, count, done](sd_bus_message* reply, const mpris::BusError&) {
        mpris::Value tracks;
        const bool answered =
            reply && mpris::readValue(reply, tracks) && tracks.kind == mpris::Value::Kind::Array;
        // The player may have gone or been replaced while the call was under way, so it is looked
        // up again by name instead of holding a pointer across the call.
        Player* p = d.find(name);
        if (!p) return done(std::nullopt);
        // Remembers the outcome for enabled(). A call that fails or gets no reply in time also
        // sets false, not just a reply of the wrong kind.
        p->trackList = answered;
        if (!answered) return done(std::nullopt);
        std::vector<std::string> ids;
        for (const auto& t : tracks.items) {
          if (auto id = t.string(); id && mpris::usableTrackId(*id)) ids.push_back(*id);
        }
        // With tracks A, B, C, D and B current, first 1 and count 2 select C and D. Without a
        // current track id there is no place to count from, so nothing is selected.
        std::vector<std::string> wanted = p->track.trackId
                                              ? mpris::upNextTracks(ids, *p->track.trackId, first, count)
                                              : std::vector<std::string>{};
        // An empty selection is a valid answer, distinct from nullopt, which means the queue could
        // not be read. It also saves the metadata call.
        if (wanted.empty()) return done(QueueEntries{});
        d.bus().call(
            name, kObjectPath, kTrackListInterface, "GetTracksMetadata", mpris::kCallTimeout,
            [wanted](sd_bus_message* m) { return appendPaths(m, wanted); },
            [wanted, done](sd_bus_message* reply, const mpris::BusError&) {
              mpris::Value list;
              if (!reply || !mpris::readValue(reply, list) || list.kind != mpris::Value::Kind::Array) {
                return done(std::nullopt);
              }
              QueueEntries entries;
              for (const auto& metadata : list.items) {
                auto track = mpris::trackFromMetadata(metadata);
                // Only tracks the player names, in the order asked.
                if (!track.trackId || std::find(wanted.begin(), wanted.end(), *track.trackId) == wanted.end())
                  continue;
                // The id is copied before the track is moved, since the members of a braced list
                // are initialised from left to right.
                entries.push_back({*track.trackId, std::move(track)});
              }
              done(std::move(entries));
            });
      });
}

// Any reply counts as success and its contents are not read; an error or a missing answer becomes
// kCommandFailed. A null `append` is for methods without arguments.
void sendMethod(Directory& d, const Player& p, const char* interface, const char* member,
                mpris::Bus::Append append, std::function<void(std::optional<int64_t>)> reply) {
  d.bus().call(p.name, kObjectPath, interface, member, mpris::kCommandTimeout, append,
               [reply](sd_bus_message* r, const mpris::BusError&) { reply(r ? kSuccess : kCommandFailed); });
}

// Plays an entry given by both its offset from the current track and its content identifier. The
// offset finds the entry and the identifier confirms it, so a queue that has shifted since the
// caller read it does not start the wrong track.
void playQueueItem(Directory& d, const Player& p, const objc::NSDictionary* options,
                   std::function<void(std::optional<int64_t>)> reply) {
  auto offset =
      options ? objc::numericValue(options->objectForKey(names::kOptionPlaybackQueueOffset)) : std::nullopt;
  auto id = options ? objc::stringValue(options->objectForKey(names::kOptionContentItemID)) : std::nullopt;
  if (!offset || !id) return reply(kCommandFailed);
  // Offset 0 is the current track, so the smallest accepted value is 1, the next one. An offset of
  // 2 passes, while 2.5, 0, NaN and 100001 are refused before the cast to size_t, which could not
  // represent all of them.
  if (!std::isfinite(*offset) || *offset < 1 || *offset > 100000 || *offset != std::floor(*offset)) {
    return reply(kNoSuchContent);
  }
  const std::string name = p.name;
  readQueue(
      d, name, static_cast<size_t>(*offset), 1, [&d, name, id, reply](std::optional<QueueEntries> entries) {
        Player* p = d.find(name);
        if (!p || !entries) return reply(kCommandFailed);
        // An offset past the end arrives as an empty list and fails the size test. A track without
        // an identifier cannot match either, because `id` is known to hold a value here.
        if (entries->size() != 1 || entries->front().track.contentItemIdentifier() != id)
          return reply(kNoSuchContent);
        std::string target = entries->front().trackId;
        sendMethod(
            d, *p, kTrackListInterface, "GoTo",
            [target](sd_bus_message* m) { return sd_bus_message_append(m, "o", target.c_str()); }, reply);
      });
}

}  // namespace

// The return value says nothing about the outcome: it is true before the command has been carried
// out. The result comes through the block.
bool sendCommandToPlayer(int32_t command, MRObject options, MRObject playerPath, MRObject /*reserved*/,
                         MRDispatchQueue queue, MRSendCommandBlock block) {
  Ref<objc::NSObject> path = keep(playerPath);
  auto* dictionary = objc::as<objc::NSDictionary>(options);
  // A copy of our own, so changes the caller makes to its options after this returns cannot alter
  // a command still waiting for the bus thread.
  Ref<objc::NSDictionary> kept = dictionary ? dictionary->mutableCopy() : nullptr;
  onBus([command, path, kept, queue, block](Directory& d) {
    // A handler status means a player was found, even if it refused: a disabled command gives 0
    // with an array holding 2. Without a status the block gets 1 and null results.
    auto reply = [queue, block](std::optional<int64_t> handler) {
      Directory::deliver(queue, [block, handler] {
        Ref<objc::NSArray> results;
        if (handler) results = objc::array({objc::number(*handler)});
        block(handler ? 0u : 1u, results.get());  // 1: no player answers this path
      });
    };
    Player* p = d.resolve(path.get());
    if (!p) return reply(std::nullopt);
    if (!enabled(*p, command)) return reply(kCommandFailed);
    if (kept) {
      // The check applies only when the caller names the item it believes is playing. A value that
      // is not a string, or a track without an identifier, counts as a mismatch, so the command
      // does not hit a different track.
      if (objc::NSObject* wanted = kept->objectForKey(names::kOptionNowPlayingContentItemID)) {
        auto id = objc::stringValue(wanted);
        if (!id || id != p->track.contentItemIdentifier()) return reply(kNoSuchContent);
      }
    }
    switch (command) {
      case 131: return playQueueItem(d, *p, kept.get(), reply);
      case 24: {
        // Checked here: some players apply a foreign track id or a negative position.
        auto seconds =
            kept ? objc::numericValue(kept->objectForKey(names::kOptionPlaybackPosition)) : std::nullopt;
        if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return reply(kCommandFailed);
        // A position equal to the duration is still accepted. When the duration is unknown there
        // is no upper limit here.
        if (p->track.duration && *seconds > *p->track.duration) return reply(kCommandFailed);
        if (!p->track.trackId || !mpris::usableTrackId(*p->track.trackId)) return reply(kNoSuchContent);
        std::string trackId = *p->track.trackId;
        // The bus takes whole microseconds: 12.5 seconds become 12500000. Rounding avoids losing
        // one to a product that falls just below a whole number.
        int64_t micros = std::llround(*seconds * 1e6);
        return sendMethod(
            d, *p, kPlayerInterface, "SetPosition",
            [trackId, micros](sd_bus_message* m) {
              return sd_bus_message_append(m, "ox", trackId.c_str(), micros);
            },
            reply);
      }
      default: break;
    }
    // The method depends on the player's properties and state as well as the command. Null means
    // there is none to send, which is reported as a failure.
    const char* member = mpris::transportMethod(p->properties, p->state, command);
    if (!member) return reply(kCommandFailed);
    sendMethod(d, *p, kPlayerInterface, member, nullptr, reply);
  });
  return true;
}

void registerForNowPlayingNotifications(MRDispatchQueue queue) {
  directory().registerForNotifications(std::move(queue));
}

// The answer arrives through the block; this function does not wait for it. The block gets either
// a response or an error, with the other argument null.
void requestNowPlayingPlaybackQueueForPlayerSync(MRObject request, MRObject playerPath, MRDispatchQueue queue,
                                                 MRPlaybackQueueBlock block) {
  Ref<objc::NSObject> path = keep(playerPath);
  Ref<objc::NSObject> asked = keep(request);
  onBus([path, asked, queue, block](Directory& d) {
    auto fail = [queue, block](int64_t code, const char* text) {
      Ref<objc::NSObject> error = objc::make<objc::NSError>("MRMediaRemoteErrorDomain", code, text);
      Directory::deliver(queue, [block, error] { block(nullptr, error.get()); });
    };
    auto* r = objc::as<QueueRequestObject>(asked.get());
    if (!r) return fail(2, "invalid request");
    Player* p = d.resolve(path.get());
    if (!p) return fail(5, "no player");
    const bool metadata = r->includeMetadata;
    // Either dimension above zero turns artwork on. The sizes are not used further, so the image
    // is delivered as loaded, without scaling.
    const bool artwork = r->artworkWidth > 0 || r->artworkHeight > 0;
    // Both limits are applied in 64 bits, before narrowing to size_t. A request for location
    // 250000 and length 5000 is read as 100000 and 1000.
    const size_t first = static_cast<size_t>(std::min<uint64_t>(r->range.location, 100000));
    const size_t count = static_cast<size_t>(std::min<uint64_t>(r->range.length, 1000));
    readQueue(d, p->name, first, count,
              [queue, block, fail, metadata, artwork](std::optional<QueueEntries> entries) {
                if (!entries) return fail(3, "queue unavailable");
                Directory::deliver(queue, [block, metadata, artwork, entries = std::move(*entries)] {
                  // With no entries the response carries an empty list, so an empty queue is a
                  // success and not an error.
                  auto items = objc::array();
                  for (const auto& e : entries) {
                    auto item = mpris::makeObject("MRContentItem");
                    if (auto id = e.track.contentItemIdentifier())
                      item->properties["identifier"] = objc::string(*id);
                    if (metadata) {
                      auto m = mpris::makeObject("MRContentItemMetadata");
                      if (e.track.title) m->properties["title"] = objc::string(*e.track.title);
                      if (e.track.artist) m->properties["trackArtistName"] = objc::string(*e.track.artist);
                      if (e.track.album) m->properties["albumName"] = objc::string(*e.track.album);
                      item->properties["metadata"] = m;
                    }
                    if (artwork && e.track.artUrl) {
                      if (auto bytes = mpris::loadArtwork(*e.track.artUrl)) {
                        auto a = mpris::makeObject("MRArtwork");
                        a->properties["imageData"] = objc::data(std::move(*bytes));
                        item->properties["artwork"] = a;
                      }
                    }
                    items->addObject(item);
                  }
                  auto response = mpris::makeObject("MRPlaybackQueue");
                  response->properties["contentItems"] = items;
                  block(response.get(), nullptr);
                });
              });
  });
}

}  // namespace oxmere::platform::media::framework
