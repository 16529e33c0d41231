/*
 * Answers the media framework's functions from the shared MediaWorld instead of a real system
 * service. Most getters go through answer, which notes the call and reads the state under the
 * world's mutex, then hands a copy of the result to the caller's block on the caller's queue.
 * Sending a command takes its own path, because it also changes the player, records what arrived
 * and posts notifications once the lock is released. The small accessors for clients, artwork and
 * command infos take no lock, since they only read objects handed out earlier. The load function
 * installs the framework's classes.
 */
#include "platform/media/Framework.h"

#include "platform/dispatch/Queue.h"
#include "platform/media/world/MediaWorldImpl.h"

namespace oxmere::platform::media::framework {

using objc::Ref;

namespace {

MediaWorld::Impl& world() { return MediaWorld::shared().impl(); }

// Several framework classes share the C++ type PropertyObject, so the cast alone cannot tell a
// client from an artwork. The class name must match as well, and anything else gives null, which
// the accessors below turn into a neutral answer.
PropertyObject* propertyObject(MRObject object, const char* className) {
  auto* p = objc::as<PropertyObject>(object);
  return p && p->getClass()->name() == className ? p : nullptr;
}

Ref<objc::NSObject> artworkObject(const SharedBytes& bytes) {
  auto artwork = makeObject("MRArtwork");
  artwork->properties["imageData"] = objc::sharedData(bytes.shared());
  return artwork;
}

// Runs `read` under the world's lock (counting the call), then delivers `reply`
// built from its result on the caller's queue. `artwork`: the call asked for artwork.
template <class Read, class Reply>
void answer(const char* function, const MRDispatchQueue& queue, Read read, Reply reply,
            bool artwork = false) {
  auto& w = world();
  // Value-initialised, because this is what the block receives when the behaviour asks for a null
  // answer and read is skipped: a null object, pid 0 or false.
  decltype(read(w)) value{};
  {
    std::lock_guard lock(w.mutex);
    w.noteCall(function);
    if (!w.behaviour(function).answersNull) value = read(w);
  }
  // Called after the lock is released. The reply works on its own copy of the value, so later
  // changes to the world cannot alter an answer already on its way.
  w.deliver(
      function, queue, [reply, value]() { reply(value); }, artwork);
}

}  // namespace

void load() { installFrameworkClasses(); }

// The block gets a null dictionary when there is no system client and also when that client has no
// player.
void getNowPlayingInfo(MRDispatchQueue queue, MRNowPlayingInfoBlock block) {
  answer(
      "MRMediaRemoteGetNowPlayingInfo", queue,
      [](MediaWorld::Impl& w) -> Ref<objc::NSDictionary> {
        MediaPlayer* p = w.systemClient ? w.player(*w.systemClient) : nullptr;
        return p ? w.info(*p, true) : nullptr;
      },
      [block](const Ref<objc::NSDictionary>& info) { block(info.get()); });
}

void getNowPlayingApplicationPID(MRDispatchQueue queue, MRNowPlayingPIDBlock block) {
  answer(
      "MRMediaRemoteGetNowPlayingApplicationPID", queue,
      [](MediaWorld::Impl& w) -> int32_t {
        // The client's pid is only reported while an application with it is found; a leftover pid
        // answers 0, just like having no client.
        return w.systemClient && w.find(*w.systemClient) ? *w.systemClient : 0;
      },
      [block](int32_t pid) { block(pid); });
}

void getNowPlayingApplicationDisplayID(MRDispatchQueue queue, MRNowPlayingDisplayIDBlock block) {
  answer(
      "MRMediaRemoteGetNowPlayingApplicationDisplayID", queue,
      [](MediaWorld::Impl& w) -> Ref<objc::NSObject> {
        auto* record = w.systemClient ? w.find(*w.systemClient) : nullptr;
        // Null covers three cases: no system client, no application with its pid, and an
        // application without a bundle identifier.
        auto id = record ? record->app.resolvedBundleIdentifier() : std::nullopt;
        return id ? Ref<objc::NSObject>(objc::string(*id)) : nullptr;
      },
      [block](const Ref<objc::NSObject>& id) { block(id.get()); });
}

void getNowPlayingApplicationIsPlaying(MRDispatchQueue queue, MRNowPlayingIsPlayingBlock block) {
  answer(
      "MRMediaRemoteGetNowPlayingApplicationIsPlaying", queue,
      [](MediaWorld::Impl& w) -> bool {
        MediaPlayer* p = w.systemClient ? w.player(*w.systemClient) : nullptr;
        // Only state 1 counts as playing; every other value answers false. The raw number is
        // available through getPlaybackStateForPlayer.
        return p && p->playbackState == 1;
      },
      [block](bool playing) { block(playing); });
}

void getNowPlayingClient(MRDispatchQueue queue, MRNowPlayingClientBlock block) {
  answer(
      "MRMediaRemoteGetNowPlayingClient", queue,
      [](MediaWorld::Impl& w) -> Ref<objc::NSObject> {
        return w.systemClient ? w.clientObject(*w.systemClient, nullptr) : nullptr;
      },
      [block](const Ref<objc::NSObject>& client) { block(client.get()); });
}

void getNowPlayingClients(MRDispatchQueue queue, MRNowPlayingClientsBlock block) {
  answer(
      "MRMediaRemoteGetNowPlayingClients", queue,
      [](MediaWorld::Impl& w) -> Ref<objc::NSObject> {
        auto list = objc::array();
        // A list set on the world is answered as it stands, in its order, without comparing it
        // with the applications.
        if (w.clients) {
          for (const auto& spec : *w.clients) list->addObject(w.clientObject(spec.pid, &spec));
        } else {
          // Otherwise each application that has a player and has not terminated counts as a
          // client. With three applications, one lacking a player and one terminated, the list
          // holds one entry; with none it is empty, not null.
          for (auto& record : w.apps) {
            if (record.app.player && !record.running->isTerminated()) {
              list->addObject(w.clientObject(record.app.pid, nullptr));
            }
          }
        }
        return list;
      },
      [block](const Ref<objc::NSObject>& clients) { block(clients.get()); });
}

int32_t clientGetProcessIdentifier(MRObject client) {
  auto* c = propertyObject(client, "MRNowPlayingClient");
  return c ? c->pid : 0;
}

// Returns the object the client holds without retaining it for the caller, unlike
// artworkCopyImageData.
MRObject clientGetDisplayName(MRObject client) {
  auto* c = propertyObject(client, "MRNowPlayingClient");
  return c ? c->property("displayName") : nullptr;
}

MRObject clientGetParentAppBundleIdentifier(MRObject client) {
  auto* c = propertyObject(client, "MRNowPlayingClient");
  return c ? c->property("parentApplicationBundleIdentifier") : nullptr;
}

void getNowPlayingInfoForPlayer(MRObject playerPath, bool artwork, MRDispatchQueue queue,
                                MRNowPlayingInfoForPlayerBlock block) {
  Ref<objc::NSObject> path = Ref<objc::NSObject>::retain(playerPath);
  answer(
      "MRMediaRemoteGetNowPlayingInfoForPlayer", queue,
      [path, artwork](MediaWorld::Impl& w) -> std::pair<Ref<objc::NSDictionary>, Ref<objc::NSObject>> {
        auto pid = w.resolve(path.get());
        MediaPlayer* p = pid ? w.player(*pid) : nullptr;
        if (!p) return {};
        // Artwork is added only when the caller asked for it and the playing item has some, so a
        // null picture beside a valid info is a normal answer.
        const MediaItem* item = p->playingItem();
        Ref<objc::NSObject> picture =
            artwork && item && item->artwork ? artworkObject(item->artwork) : nullptr;
        return {w.info(*p, false), picture};
      },
      [block](const std::pair<Ref<objc::NSDictionary>, Ref<objc::NSObject>>& r) {
        block(r.first.get(), r.second.get());
      },
      artwork);
}

MRObject artworkCopyImageData(MRObject artwork) {
  auto* a = propertyObject(artwork, "MRArtwork");
  if (!a) return nullptr;
  // The retain is leaked on purpose: the caller receives its own reference and must release it.
  return Ref<objc::NSObject>::retain(a->property("imageData")).leak();
}

void getPlaybackStateForPlayer(MRObject playerPath, MRDispatchQueue queue, MRPlaybackStateBlock block) {
  Ref<objc::NSObject> path = Ref<objc::NSObject>::retain(playerPath);
  answer(
      "MRMediaRemoteGetPlaybackStateForPlayer", queue,
      [path](MediaWorld::Impl& w) -> uint32_t {
        auto pid = w.resolve(path.get());
        MediaPlayer* p = pid ? w.player(*pid) : nullptr;
        // A path that leads to no player answers 0, which cannot be told apart from a player whose
        // state is 0.
        return p ? p->playbackState : 0;
      },
      [block](uint32_t state) { block(state); });
}

void getSupportedCommandsForPlayer(MRObject playerPath, MRDispatchQueue queue,
                                   MRSupportedCommandsBlock block) {
  Ref<objc::NSObject> path = Ref<objc::NSObject>::retain(playerPath);
  answer(
      "MRMediaRemoteGetSupportedCommandsForPlayer", queue,
      [path](MediaWorld::Impl& w) -> Ref<objc::NSObject> {
        auto pid = w.resolve(path.get());
        MediaPlayer* p = pid ? w.player(*pid) : nullptr;
        // Null means there is no player or it has no command list set; a list that is set but
        // empty gives an empty array.
        if (!p || !p->supportedCommands) return nullptr;
        auto list = objc::array();
        for (const auto& c : *p->supportedCommands) {
          auto info = makeObject("MRCommandInfo");
          info->command = c.command;
          info->enabled = c.enabled;
          list->addObject(info);
        }
        return list;
      },
      [block](const Ref<objc::NSObject>& commands) { block(commands.get()); });
}

int32_t commandInfoGetCommand(MRObject commandInfo) {
  auto* c = propertyObject(commandInfo, "MRCommandInfo");
  // Uses -1 rather than 0 for a wrong object, so that it is not taken for command number 0.
  return c ? c->command : -1;
}

bool commandInfoGetEnabled(MRObject commandInfo) {
  auto* c = propertyObject(commandInfo, "MRCommandInfo");
  return c && c->enabled;
}

// Returns false only when the behaviour says so. A command that finds no player still returns
// true, and its failure reaches the block as status 1.
bool sendCommandToPlayer(int32_t command, MRObject options, MRObject playerPath, MRObject /*reserved*/,
                         MRDispatchQueue queue, MRSendCommandBlock block) {
  static const char* const kFunction = "MRMediaRemoteSendCommandToPlayer";
  auto& w = world();
  std::set<std::string> notes;
  MediaCommandReply reply;
  {
    std::lock_guard lock(w.mutex);
    w.noteCall(kFunction);
    const FunctionBehaviour behaviour = w.behaviour(kFunction);
    // Leaves before anything is recorded and without ever calling the block; only the call itself
    // has been noted.
    if (behaviour.returnsFalse) return false;
    auto* dictionary = objc::as<objc::NSDictionary>(options);
    ReceivedCommand received;
    received.command = command;
    // A copy, so that the caller changing its dictionary afterwards affects neither the record nor
    // a delayed command.
    received.options = dictionary ? dictionary->mutableCopy() : nullptr;
    received.uptime = w.scheduler->clock().uptime();
    auto pid = w.resolve(playerPath);
    MediaPlayer* p = pid ? w.player(*pid) : nullptr;
    if (!p) {
      reply = {1, std::nullopt};  // no player answers this path
    } else {
      received.pid = *pid;
      received.bundleIdentifier = w.find(*pid)->app.resolvedBundleIdentifier();
      // The first call, with false, yields the handler's status. The effect comes from a second
      // call with true, made only if that status is success and the player lets commands take
      // effect.
      int64_t status = w.command(*pid, *p, command, dictionary, false, notes);
      reply = {0, std::vector<int64_t>{status}};
      if (status == kHandlerSuccess && p->commandsTakeEffect) {
        if (p->commandDelay.count() > 0) {
          // The delayed block keeps the generation and the pid, not the player pointer, which may
          // be stale by then. It looks the player up again and does nothing if the generation has
          // changed or the player is gone.
          uint64_t generation = w.generation;
          int32_t target = *pid;
          Ref<objc::NSDictionary> kept = received.options;
          w.queue->asyncAfter(p->commandDelay, [generation, target, command, kept] {
            auto& later = world();
            std::set<std::string> changed;
            {
              std::lock_guard relock(later.mutex);
              MediaPlayer* player = later.generation == generation ? later.player(target) : nullptr;
              if (player) later.command(target, *player, command, kept.get(), true, changed);
            }
            // Posted outside the lock, as in the direct case, from a set of its own because the
            // outer call has long returned.
            later.post(changed);
          });
        } else {
          w.command(*pid, *p, command, dictionary, true, notes);
        }
      }
      // A scripted reply replaces only the answer, after the handler has run, so a command can
      // take effect and still report a failure.
      if (auto it = p->replies.find(command); it != p->replies.end()) reply = it->second;
    }
    // The player still gets the command; only its answer is lost on the way back.
    if (behaviour.answersNull) reply = {0, std::nullopt};
    // Stored after all the overrides, so the record shows exactly what the caller is told.
    received.reply = reply;
    w.commands.push_back(std::move(received));
    w.recorded.notify_all();
  }
  w.post(notes);
  w.deliver(kFunction, queue, [block, reply] {
    Ref<objc::NSArray> results;
    if (reply.results) {
      results = objc::array();
      for (int64_t r : *reply.results) results->addObject(objc::number(r));
    }
    block(reply.status, results.get());
  });
  return true;
}

// Has no block to answer. Registering again replaces the queue kept from the previous
// registration.
void registerForNowPlayingNotifications(MRDispatchQueue queue) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.noteCall("MRMediaRemoteRegisterForNowPlayingNotifications");
  w.registered = true;
  w.registrationQueue = std::move(queue);
}

void requestNowPlayingPlaybackQueueForPlayerSync(MRObject request, MRObject playerPath, MRDispatchQueue queue,
                                                 MRPlaybackQueueBlock block) {
  Ref<objc::NSObject> path = Ref<objc::NSObject>::retain(playerPath);
  Ref<objc::NSObject> asked = Ref<objc::NSObject>::retain(request);
  const auto* askedRequest = objc::as<QueueRequestObject>(asked.get());
  // Asking for a positive width or height is what counts as asking for artwork. It is worked out
  // here as well because the delivery needs to know it, not just the read.
  const bool artwork = askedRequest && (askedRequest->artworkWidth > 0 || askedRequest->artworkHeight > 0);
  answer(
      "MRMediaRemoteRequestNowPlayingPlaybackQueueForPlayerSync", queue,
      [path, asked](MediaWorld::Impl& w) -> std::pair<Ref<objc::NSObject>, Ref<objc::NSObject>> {
        auto fail = [](int64_t code,
                       const char* text) -> std::pair<Ref<objc::NSObject>, Ref<objc::NSObject>> {
          return {nullptr, objc::make<objc::NSError>("MRMediaRemoteErrorDomain", code, text)};
        };
        auto* r = objc::as<QueueRequestObject>(asked.get());
        // The checks run in a fixed order: a bad request gives code 2, a missing player 5, a queue
        // fault 3. The null fault passes neither a queue nor an error.
        if (!r) return fail(2, "invalid request");
        auto pid = w.resolve(path.get());
        MediaPlayer* p = pid ? w.player(*pid) : nullptr;
        if (!p) return fail(5, "no player");
        if (p->queueFault == QueueFault::error) return fail(3, "queue unavailable");
        if (p->queueFault == QueueFault::null) return {};
        auto items = objc::array();
        // Without a current item the response is a valid queue with no items, not an error.
        if (p->current) {
          // The range counts from the current item, not from the start of the queue. With current
          // 2 and location 1 it starts at index 3, or at 4 when the fault skips the current item.
          size_t start = *p->current + (p->queueFault == QueueFault::skipCurrent ? 1 : 0) + r->range.location;
          size_t end = p->items.size();
          // With ten items, a start of 2 and a length of 3, end becomes 5 and items 2, 3 and 4 are
          // returned. The ignoreRange fault leaves end at 10, so items 2 to 9 come back.
          if (p->queueFault != QueueFault::ignoreRange && start < end) {
            end = std::min<uint64_t>(end, start + r->range.length);
          }
          bool withArtwork = r->artworkWidth > 0 || r->artworkHeight > 0;
          for (size_t i = start; i < end; ++i) {
            const MediaItem& item = p->items[i];
            auto entry = makeObject("MRContentItem");
            if (!item.identifier.empty()) entry->properties["identifier"] = objc::string(item.identifier);
            // Fields the item lacks are left out of the metadata, but the metadata object itself
            // is there whenever it was requested.
            if (r->includeMetadata) {
              auto metadata = makeObject("MRContentItemMetadata");
              if (item.title) metadata->properties["title"] = objc::string(*item.title);
              if (item.artist) metadata->properties["trackArtistName"] = objc::string(*item.artist);
              if (item.album) metadata->properties["albumName"] = objc::string(*item.album);
              entry->properties["metadata"] = metadata;
            }
            if (withArtwork && item.artwork) entry->properties["artwork"] = artworkObject(item.artwork);
            items->addObject(entry);
          }
        }
        auto response = makeObject("MRPlaybackQueue");
        response->properties["contentItems"] = items;
        return {response, nullptr};
      },
      [block](const std::pair<Ref<objc::NSObject>, Ref<objc::NSObject>>& r) {
        block(r.first.get(), r.second.get());
      },
      artwork);
}

}  // namespace oxmere::platform::media::framework
