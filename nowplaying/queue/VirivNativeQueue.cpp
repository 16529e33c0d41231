/*
 * Reads the up-next list of the shown player, publishes it as JSON under the observed request's
 * UUID, and plays chosen entries. Reads, publications and play actions are run one after another
 * on the `work` queue, which blocks with a time limit while framework replies land on `callbacks`.
 * A text-only list goes out first; a cover pass on `covers` then repeats the read with pictures
 * and returns to `work` to publish. Since a read may take seconds, results are checked against the
 * wanted request and, for covers, against a revision that is renewed whenever the request,
 * identity or list is read anew.
 */
#include "nowplaying/queue/VirivNativeQueue.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "nowplaying/framework/MethodShape.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/ReplyBox.h"
#include "nowplaying/protocol/Emit.h"
#include "nowplaying/protocol/VirivPlaybackCommand.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Base64.h"
#include "platform/imageio/Thumbnail.h"
#include "platform/media/MediaRemote.h"
#include "platform/objc/Runtime.h"
#include "platform/workspace/NotificationCenter.h"

namespace oxmere::nowplaying {

namespace {

using platform::objc::NSArray;
using platform::objc::NSData;
using platform::objc::NSDictionary;
using platform::objc::NSNumber;
using platform::objc::NSObject;
using platform::objc::NSString;
using platform::objc::Ref;
using UUID = platform::foundation::UUID;
using Q = VirivNativeQueue;

constexpr const char* queueChangeNotification = mr::notification::playbackQueueDidChange;
constexpr const char* contentItemKey = mr::info::contentItemIdentifier;
// Counted in code points, so a title or artist can take up to 4096 bytes of UTF-8.
constexpr size_t maximumTextCharacters = 1024;

}  // namespace

// Blocks put on the queues hold this through shared_from_this, so it lives on until the last of
// them has run, even after the VirivNativeQueue is gone.
struct VirivNativeQueue::State : std::enable_shared_from_this<State> {
  State(platform::dispatch::Scheduler& scheduler, MediaRemoteBinding framework,
        platform::workspace::NotificationCenter& notifications, Q::Lines lines)
      : scheduler(scheduler),
        framework(framework),
        notifications(notifications),
        lines(std::move(lines)),
        work(platform::dispatch::Queue::create("com.oxmere.now-playing-queue", scheduler)),
        callbacks(platform::dispatch::Queue::create("com.oxmere.now-playing-queue-callbacks", scheduler)),
        covers(platform::dispatch::Queue::create("com.oxmere.now-playing-queue-covers", scheduler)),
        secondCover(platform::dispatch::Queue::create("com.oxmere.now-playing-queue-covers-2", scheduler)) {}

  platform::dispatch::Scheduler& scheduler;
  const MediaRemoteBinding framework;
  platform::workspace::NotificationCenter& notifications;
  const Q::Lines lines;
  const DispatchQueue work;
  // Separate from `work`, because `work` is blocked waiting while the replies arrive; a reply
  // queued behind that wait could not end it.
  const DispatchQueue callbacks;
  const DispatchQueue covers;
  const DispatchQueue secondCover;  // the second worker of a cover pass

  // Guarded by lifetimeLock.
  std::mutex lifetimeLock;
  // What configure() last asked for, set on the caller's thread. It can be ahead of requestID,
  // which follows once `work` gets to it; that gap is how a running read learns that it is
  // outdated.
  std::optional<UUID> desiredRequest;
  // Replaced by each refresh() made while a request is wanted; drainRefresh compares it before and
  // after a read to see whether another read is due.
  UUID refreshGeneration = UUID::random();
  // True from the moment a drain is queued until one finds nothing newer, so at most one drain is
  // queued or running.
  bool refreshPending = false;
  std::optional<UUID> coverToken;  // the revision a cover pass may still serve
  // Guarded because setPlayer may replace it from another thread during a read.
  std::shared_ptr<Q::Player> player;

  // Touched only on `work`.
  std::optional<UUID> requestID;
  // Names the current state of the list. Only `work` may read it; cover threads use coverToken,
  // its copy under the lock.
  UUID revision = UUID::random();
  // The player and item last given to observe(), not the result of a read here.
  std::optional<Q::Identity> identity;
  std::shared_ptr<platform::workspace::NotificationCenter::Observer> observer;
};

namespace {

using State = VirivNativeQueue::State;

// On work. A cover pass made for an older revision stops at its next check.
void newRevision(State& s) {
  // The plain member may be written before locking, as this runs on `work`; the lock is for
  // coverToken, which the cover threads compare.
  s.revision = UUID::random();
  std::lock_guard lock(s.lifetimeLock);
  s.coverToken = s.revision;
}

// Whether a cover pass for `request` at revision `token` may still be published.
bool coverPassCurrent(State& s, const UUID& request, const UUID& token) {
  std::lock_guard lock(s.lifetimeLock);
  // Both are compared under one lock, so a pass never sees the token of one moment with the
  // request of another.
  return s.coverToken == token && s.desiredRequest == request;
}

// Returns a shared copy, so a player replaced during a read stays alive until that read ends.
std::shared_ptr<Q::Player> player(State& s) {
  std::lock_guard lock(s.lifetimeLock);
  return s.player;
}

// Asks for the wanted request, not for requestID, so it turns false as soon as configure() is
// called, before `work` has handled the change.
bool isCurrent(State& s, const UUID& request) {
  std::lock_guard lock(s.lifetimeLock);
  return s.desiredRequest == request;
}

// Null and objects of another class both give nothing, so callers can pass the result of
// property() without checking it.
std::optional<std::string> stringValue(NSObject* object) {
  auto* s = dynamic_cast<NSString*>(object);
  if (!s) return std::nullopt;
  return s->value();
}

// Null in gives null out, and so does an object that does not answer the selector. Lookups can
// therefore be chained, and the selector is never sent to an object that lacks it.
Ref<NSObject> property(NSObject* object, const char* name) {
  if (!object) return nullptr;
  auto sel = platform::objc::NSSelectorFromString(name);
  if (!platform::objc::respondsToSelector(object, sel)) return nullptr;
  return platform::objc::performSelector(object, sel);
}

// The first `limit` characters (code points) of UTF-8 text.
std::string cut(const std::string& text, size_t limit) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx and are not counted, so the cut falls before a
    // lead byte. For "aéb" with limit 2, the bytes are 61 C3 A9 62: two characters are counted by
    // C3, A9 is passed over, and at 62 the first three bytes, "aé", are returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == limit) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

// Request identifiers in published objects go through here, so queue objects and play outcomes
// spell them alike.
std::string upper(const UUID& id) { return id.uuidString(); }

// Calls a one-argument setter when it has the expected shape; the argument kind follows it.
bool callSetter(NSObject* object, const mr::Signature& setter, bool flag) {
  auto method = mr::instanceMethod(platform::objc::object_getClass(object), setter);
  if (!method) return false;
  auto sel = platform::objc::NSSelectorFromString(setter.selector);
  auto imp = platform::objc::method_getImplementation(method);
  // `flag` chooses the argument's type and is not itself the value: true passes a bool `true`,
  // false passes artworkDimension as a double. The implementation is called through a cast, so the
  // type must agree with the signature checked above.
  if (flag)
    platform::objc::callImplementation<void>(imp, object, sel, true);
  else
    platform::objc::callImplementation<void>(imp, object, sel, Q::artworkDimension);
  return true;
}

bool setFlag(NSObject* object, const mr::Signature& setter) { return callSetter(object, setter, true); }
bool setDimension(NSObject* object, const mr::Signature& setter) { return callSetter(object, setter, false); }

// Asks the player itself which item is playing, waiting up to identityWait. A player that is not
// running, a late reply, and a missing or invalid identifier all give nothing, which callers treat
// as a failed read. It blocks, so it must not run on `callbacks`.
std::optional<Q::Identity> currentIdentity(State& s, const std::shared_ptr<Q::Player>& p,
                                           const std::optional<Q::ShownPlayer>& target) {
  if (!p || !target || !p->isRunning(*target)) return std::nullopt;
  // Shared with the completion, because a reply may still come after the wait has given up and
  // this function has returned.
  auto box = std::make_shared<ReplyBox<std::optional<std::string>>>(s.scheduler);
  p->readInfo(*target, false, s.callbacks, [box](Ref<NSDictionary> info) {
    std::optional<std::string> item;
    if (info) item = stringValue(info->objectForKey(contentItemKey));
    box->put(item);
  });
  auto item = box->wait(Q::identityWait);
  // Two layers: the outer optional is empty when no reply came in time, the inner one when the
  // reply had no identifier.
  if (!item || !*item || !VirivPlaybackCommand::validIdentifier(**item)) return std::nullopt;
  return Q::Identity{target->pid, **item};
}

// True/false when the player's command list says, nothing when it cannot be told.
std::optional<bool> supportsPlayItem(State& s, const std::shared_ptr<Q::Player>& p,
                                     const Q::ShownPlayer& target) {
  auto getCommand = s.framework.function(mr::commandInfoGetCommand);
  auto getEnabled = s.framework.function(mr::commandInfoGetEnabled);
  if (!getCommand || !getEnabled) return std::nullopt;
  auto box = std::make_shared<ReplyBox<Ref<NSObject>>>(s.scheduler);
  p->supportedCommands(target, s.callbacks, [box](Ref<NSObject> list) { box->put(std::move(list)); });
  auto list = box->wait(Q::commandsWait);
  if (!list || !*list) return std::nullopt;
  auto* array = dynamic_cast<NSArray*>(list->get());
  if (!array) return std::nullopt;
  // One enabled play-item entry is enough. False is returned only after a readable list was
  // searched to its end; failures before that give nothing, and readSnapshot treats the two
  // differently.
  for (const auto& info : array->objects())
    if ((*getCommand)(info.get()) == MRMediaRemoteCommandPlayItemInQueue && (*getEnabled)(info.get()))
      return true;
  return false;
}

// A request for the first `count` entries with their metadata (and covers of
// artworkDimension when asked), or null when the class or a method has another shape.
Ref<NSObject> queueRequest(uint64_t count, bool covers) {
  auto* cls = platform::objc::NSClassFromString(mr::cls::playbackQueueRequest);
  if (!cls) return nullptr;
  auto rangeSel =
      platform::objc::NSSelectorFromString(mr::method::defaultPlaybackQueueRequestWithRange.selector);
  auto rangeMethod = mr::classMethod(cls, mr::method::defaultPlaybackQueueRequestWithRange);
  // The implementation is called directly with fixed argument types, so a method of another shape
  // has to end the attempt before the call.
  if (!rangeMethod) return nullptr;
  auto request =
      platform::objc::callImplementation<Ref<NSObject>>(platform::objc::method_getImplementation(rangeMethod),
                                                        cls, rangeSel, platform::objc::NSRange{0, count});
  if (!request) return nullptr;
  if (!setFlag(request.get(), mr::method::setIncludeMetadata) ||
      !setFlag(request.get(), mr::method::setIncludeInfo))
    return nullptr;
  // Width and height are set only for a cover pass; the text-only read leaves them alone.
  if (covers && (!setDimension(request.get(), mr::method::setArtworkWidth) ||
                 !setDimension(request.get(), mr::method::setArtworkHeight)))
    return nullptr;
  return request;
}

// The published object of the up-next entry at `offset`, or nothing when it has no
// valid identifier or no title.
std::optional<nlohmann::json> entryObject(NSObject* entry, size_t offset) {
  auto identifier = stringValue(property(entry, mr::property::identifier).get());
  // An identifier that fails this check could not be chosen later, since play requests name
  // entries by it.
  if (!identifier || !VirivPlaybackCommand::validIdentifier(*identifier)) return std::nullopt;
  auto metadata = property(entry, mr::property::metadata);
  if (!metadata) return std::nullopt;
  auto title = stringValue(property(metadata.get(), mr::property::title).get());
  if (!title || title->empty()) return std::nullopt;
  auto artist = stringValue(property(metadata.get(), mr::property::trackArtistName).get());
  return nlohmann::json{{"id", *identifier},
                        {"offset", static_cast<int64_t>(offset)},
                        {"title", cut(*title, maximumTextCharacters)},
                        {"artist", artist ? cut(*artist, maximumTextCharacters) : std::string()}};
}

// Covers for `entries`, whose objects are `objects`, made by two workers that each
// take the next picture: on two cores a pass over large pictures takes about half
// the time, with two sources in flight at most. False once `stale` answers true.
bool addCovers(State& s, nlohmann::json& objects, const std::vector<Ref<NSObject>>& entries,
               const std::function<bool()>& stale) {
  using Picture = std::optional<std::vector<uint8_t>>;
  constexpr platform::foundation::Duration helperWait{60};  // a bound for a stuck decoder only
  struct Pass {
    std::atomic<size_t> next{0};
    std::vector<Picture> made;
  };
  // Shared with the helper, which may still be running when the wait below gives up. `made` gets
  // its full size before either worker starts, so its elements do not move while they are filled.
  auto pass = std::make_shared<Pass>();
  pass->made.resize(entries.size());
  const auto work = [pass, entries, stale] {
    // fetch_add gives each index to one worker, so the slots need no lock. With three entries this
    // thread may take 0 and 2 and the helper 1; the next numbers, 3 and 4, are past the end and
    // stop both.
    for (size_t i; (i = pass->next.fetch_add(1)) < entries.size();) {
      if (stale && stale()) return;
      pass->made[i] = Q::cover(entries[i].get(), stale);
    }
  };
  auto helper = std::make_shared<ReplyBox<bool>>(s.scheduler);
  if (entries.size() > 1)
    // Holds the state: `stale` reads it, and this may outlive a wait that gave up.
    s.secondCover->async([work, helper, keep = s.shared_from_this()] { work(), helper->put(true); });
  else
    helper->put(true);
  work();
  // The JSON is touched only after the helper has reported, and only on this thread. `stale` is
  // asked again because a worker that stopped early leaves its remaining slots empty, which would
  // look like entries without artwork.
  if (!helper->wait(helperWait) || (stale && stale())) return false;
  for (size_t i = 0; i < entries.size(); ++i)
    if (pass->made[i]) objects[i]["artworkBase64"] = platform::foundation::Base64::encode(*pass->made[i]);
  return true;
}

// `stale`, for a cover pass, is asked between pictures and while one is made: once it
// answers true the pass ends with nothing.
std::optional<Q::Snapshot> readSnapshot(State& s, bool covers, const std::function<bool()>& stale = {}) {
  // The player is asked several times during one read and may change between the answers, so the
  // identity is taken first, compared with the head of the list, and confirmed twice more. A
  // mismatch gives nothing, never a mixed snapshot.
  auto p = player(s);
  if (!p) return std::nullopt;
  auto target = p->target();
  if (!target) return std::nullopt;
  auto id = currentIdentity(s, p, target);
  if (!id) return std::nullopt;

  auto queueFunction = s.framework.function(mr::requestPlaybackQueueForPlayerSync);
  if (!queueFunction) return std::nullopt;
  // One more than the entries that can be shown, because entry 0 is the item now playing.
  const uint64_t count = VirivQueueSelection::maximumItems + 1;
  auto request = queueRequest(count, covers);
  if (!request) return std::nullopt;

  auto box = std::make_shared<ReplyBox<Ref<NSObject>>>(s.scheduler);
  (*queueFunction)(request.get(), target->path.get(), s.callbacks, [box](NSObject* queue, NSObject* error) {
    // Retained so that the queue object outlives the callback that delivers it.
    if (!error && queue)
      box->put(Ref<NSObject>::retain(queue));
    else
      box->done();
  });
  auto queue = box->wait(covers ? Q::coverQueueWait : Q::queueWait);
  if (!queue || !*queue) return std::nullopt;

  auto items = property(queue->get(), mr::property::contentItems);
  auto* entries = dynamic_cast<NSArray*>(items.get());
  // More entries than asked for means the reply does not fit the request, so it is rejected whole.
  if (!entries || entries->objects().empty() || entries->objects().size() > count) return std::nullopt;
  const auto& list = entries->objects();
  auto first = stringValue(property(list[0].get(), mr::property::identifier).get());
  // The list must start with the item that is playing. If the track changed between the two reads,
  // the offsets would count from another item.
  if (!first || *first != id->item) return std::nullopt;

  // Asks again for both the item and the shown player: the first player may still be playing the
  // same item after another one has taken its place.
  auto samePlayer = [&] {
    auto again = currentIdentity(s, p, target);
    auto now = p->target();
    return again && *again == *id && now && now->pid == target->pid;
  };
  if (!samePlayer()) return std::nullopt;

  Q::Snapshot snapshot;
  std::vector<Ref<NSObject>> shown;  // the entries behind snapshot.items
  for (size_t i = 1; i < list.size(); ++i) {
    auto listed = entryObject(list[i].get(), i);
    // A skipped entry leaves a gap in the offsets and does not shift them: if entry 2 has no
    // title, the items carry offsets 1 and 3. `shown` grows in step with the items, so that covers
    // find their entry by index.
    if (!listed) continue;
    snapshot.items.push_back(std::move(*listed));
    shown.push_back(list[i]);
  }
  if (covers && !addCovers(s, snapshot.items, shown, stale)) return std::nullopt;

  auto ok = supportsPlayItem(s, p, *target);
  // A list with nothing after the playing item, from a player known not to play queue entries,
  // counts as no queue. When support could not be told, the empty list is still returned.
  if (list.size() == 1 && ok == false) return std::nullopt;
  if (!samePlayer()) return std::nullopt;
  if (covers) snapshot.currentCover = Q::cover(list[0].get(), stale);
  // cover() returns nothing both for missing artwork and for a cancelled pass, so `stale` has to
  // tell them apart.
  if (stale && stale()) return std::nullopt;
  // Needs a definite yes: an unknown answer from supportsPlayItem shows the list but does not
  // offer playing from it.
  snapshot.canPlay = ok == true && target->allowsDirectCommands && target->itemIdentifier.has_value();
  snapshot.target = *target;
  snapshot.identity = *id;
  return snapshot;
}

void readCovers(State& s, const UUID& request, const UUID& token) {
  {
    std::lock_guard lock(s.lifetimeLock);
    s.coverToken = token;
  }
  // Covers are made away from `work`, so refreshes and play actions need not wait for them.
  s.covers->async([self = s.shared_from_this(), request, token] {
    const auto stale = [&s = *self, request, token] { return !coverPassCurrent(s, request, token); };
    if (stale()) return;
    // Two pictures in flight at most; the framework's reply holds the sources.
    auto snapshot = readSnapshot(*self, true, stale);
    if (!snapshot) return;
    // Back on `work`, where requestID and revision may be read. If the item changed while the
    // pictures were made, the revision no longer equals `token` and the covers are dropped; the
    // newer read publishes its own.
    self->work->async([self, request, token, snapshot = std::move(*snapshot)] {
      auto& s = *self;
      if (s.requestID != request || s.revision != token || !isCurrent(s, request)) return;
      s.lines(Q::reply(request, snapshot));
    });
  });
}

// On work.
void refreshNow(State& s) {
  if (!s.requestID || !isCurrent(s, *s.requestID)) return;
  // Renewed before reading, so a cover pass for the previous list stops early, and the value given
  // to readCovers below belongs to this read.
  newRevision(s);
  auto snapshot = readSnapshot(s, false);
  // The read may have blocked for seconds, and configure() may have been called meanwhile.
  if (!isCurrent(s, *s.requestID)) return;
  // Published without a snapshot too; the object then says that the queue is not available.
  s.lines(Q::reply(*s.requestID, snapshot));
  if (snapshot && !snapshot->items.empty()) readCovers(s, *s.requestID, s.revision);
}

void drainRefresh(State& s) {
  UUID generation;
  {
    std::lock_guard lock(s.lifetimeLock);
    // Taken before the read, so that a refresh() arriving during it is noticed afterwards.
    generation = s.refreshGeneration;
  }
  if (s.requestID) refreshNow(s);
  {
    std::lock_guard lock(s.lifetimeLock);
    // Comparing and clearing under one lock keeps a request from being lost: a refresh() before it
    // changes the generation, one after it finds refreshPending false and queues a new drain. Two
    // calls during a read, say g1 to g2 to g3, differ from g1 once and cause one more read.
    if (!s.desiredRequest || s.refreshGeneration == generation) {
      s.refreshPending = false;
      return;
    }
  }
  // Queued anew and not looped, so that other blocks waiting on `work` get their turn between
  // reads. refreshPending stays true meanwhile.
  s.work->async([self = s.shared_from_this()] { drainRefresh(*self); });
}

void writeOutcome(State& s, const UUID& request, bool ok) {
  s.lines({{"queueAction", upper(request)}, {"queueActionOK", ok}});
}

// On work.
void verify(State& s, const UUID& request, const std::string& item, int32_t pid, const UUID& token,
            int attempts) {
  // Once another request is wanted, the check ends without an outcome.
  if (s.requestID != request || !isCurrent(s, request)) return;
  auto p = player(s);
  auto identity = currentIdentity(s, p, p ? p->target() : std::nullopt);
  bool outcome = false;
  if (identity && identity->pid == pid && identity->item == item) {
    outcome = true;
  } else if (attempts >= 2 && s.revision == token && identity && identity->pid == pid) {
    s.work->asyncAfter(Q::verifyDelay, [self = s.shared_from_this(), request, item, pid, token, attempts] {
      verify(*self, request, item, pid, token, attempts - 1);
    });
    return;
  }
  // The outcome goes out before the re-read list, whether it is true or false.
  writeOutcome(s, request, outcome);
  refreshNow(s);
}

// On work.
void playNow(State& s, const VirivQueueSelection& selection) {
  // Each early exit below goes through this, so a refused selection is answered with a false
  // outcome under its own request.
  auto refuse = [&] { writeOutcome(s, selection.requestID, false); };
  if (!selection.isValid()) return refuse();
  if (s.requestID != selection.requestID || !isCurrent(s, selection.requestID)) return refuse();
  // Read afresh, because the list the choice was made from may have changed since it was
  // published.
  auto snapshot = readSnapshot(s, false);
  if (!snapshot || !snapshot->canPlay || snapshot->items.empty()) return refuse();
  std::optional<int64_t> offset;
  for (const auto& item : snapshot->items)
    if (item["id"] == selection.itemIdentifier) {
      offset = item["offset"].get<int64_t>();
      break;
    }
  if (!offset) return refuse();
  // The offset comes from the fresh list; the choice is then compared with the player, item and
  // offset that hold now, so an entry that has moved is not played from its old place.
  if (!selection.matches(snapshot->identity.pid, snapshot->identity.item, selection.itemIdentifier, *offset))
    return refuse();
  auto p = player(s);
  auto offsetKey = p->stringConstant(mr::option::playbackQueueOffset);
  auto itemKey = p->stringConstant(mr::option::contentItemID);
  if (!offsetKey || !itemKey) return refuse();
  auto now = p->target();
  // Last look before the command: the reads above took time, and the request or the shown player
  // may have changed.
  if (!isCurrent(s, selection.requestID) || !now || now->pid != snapshot->target.pid) return refuse();
  auto options = Ref<NSDictionary>::adopt(new NSDictionary());
  options->setObject(Ref<NSObject>::adopt(new NSNumber(static_cast<int64_t>(*offset))), *offsetKey);
  options->setObject(Ref<NSObject>::adopt(new NSString(selection.itemIdentifier)), *itemKey);
  if (!p->send(MRMediaRemoteCommandPlayItemInQueue, options, snapshot->target)) return refuse();
  // readSnapshot leaves the revision alone, so this is the one the selection was checked under. A
  // change before verification makes them differ and ends the retries.
  UUID token = s.revision;
  auto request = selection.requestID;
  auto item = selection.itemIdentifier;
  auto pid = snapshot->identity.pid;
  s.work->asyncAfter(Q::verifyDelay, [self = s.shared_from_this(), request, item, pid, token] {
    verify(*self, request, item, pid, token, Q::verifyAttempts);
  });
}

// May be called from any thread. The generation is renewed even when a drain is pending, which is
// how that drain learns of this call.
void refresh(State& s) {
  {
    std::lock_guard lock(s.lifetimeLock);
    if (!s.desiredRequest) return;
    s.refreshGeneration = UUID::random();
    if (s.refreshPending) return;
    s.refreshPending = true;
  }
  s.work->async([self = s.shared_from_this()] { drainRefresh(*self); });
}

}  // namespace

VirivNativeQueue::VirivNativeQueue(platform::dispatch::Scheduler& scheduler, MediaRemoteBinding framework,
                                   platform::workspace::NotificationCenter& notifications, Lines lines)
    : state_(std::make_shared<State>(scheduler, framework, notifications, std::move(lines))) {}

// The queued block holds the state, so the observer is still removed after this object is gone.
VirivNativeQueue::~VirivNativeQueue() { configure(std::nullopt); }

const VirivNativeQueue::DispatchQueue& VirivNativeQueue::work() const { return state_->work; }
const VirivNativeQueue::DispatchQueue& VirivNativeQueue::callbacks() const { return state_->callbacks; }
const VirivNativeQueue::DispatchQueue& VirivNativeQueue::covers() const { return state_->covers; }

void VirivNativeQueue::setPlayer(std::shared_ptr<Player> p) {
  std::lock_guard lock(state_->lifetimeLock);
  state_->player = std::move(p);
}

bool VirivNativeQueue::isCurrent(const UUID& request) { return nowplaying::isCurrent(*state_, request); }

void VirivNativeQueue::configure(const std::optional<UUID>& request) {
  {
    std::lock_guard lock(state_->lifetimeLock);
    // Set at once on the caller's thread, so reads already running drop their results without
    // waiting for the block below.
    state_->desiredRequest = request;
  }
  state_->work->async([self = state_, request] {
    auto& s = *self;
    {
      std::lock_guard lock(s.lifetimeLock);
      // After configure(A) and configure(B) in quick succession, A's block finds B wanted and
      // leaves; B's own block does the switch.
      if (s.desiredRequest != request) return;
    }
    s.requestID = request;
    newRevision(s);
    // Removed before a new one is added, so switching requests never leaves two observers.
    if (s.observer) {
      s.notifications.removeObserver(s.observer);
      s.observer = nullptr;
    }
    if (!request) return;
    // Weak: the observer lives in the state it would otherwise keep alive.
    s.observer = s.notifications.addObserver(
        queueChangeNotification, nullptr, nullptr,
        [weak = std::weak_ptr<State>(self)](const platform::workspace::Notification&) {
          if (auto alive = weak.lock()) nowplaying::refresh(*alive);
        });
    refreshNow(s);
  });
}

void VirivNativeQueue::refresh() { nowplaying::refresh(*state_); }

void VirivNativeQueue::observe(const std::optional<Identity>& identity) {
  // The identity is kept also while nothing is observed: a request started later must
  // compare the next publication with what is really playing, or a player that quits
  // right after "queue" would leave the list shown as available.
  state_->work->async([self = state_, identity] {
    auto& s = *self;
    // Repeated reports of the same item must not renew the revision, as that would cancel a cover
    // pass still being made.
    if (identity == s.identity) return;
    s.identity = identity;
    newRevision(s);
    if (s.requestID) refreshNow(s);
  });
}

void VirivNativeQueue::play(const VirivQueueSelection& selection) {
  state_->work->async([self = state_, selection] { playNow(*self, selection); });
}

nlohmann::json VirivNativeQueue::reply(const UUID& request, const std::optional<Snapshot>& snapshot) {
  // Without a snapshot only these two keys are sent.
  nlohmann::json object = {{"queueRequest", upper(request)}, {"queueAvailable", snapshot.has_value()}};
  if (!snapshot) return object;
  object["currentIdentifier"] = snapshot->identity.item;
  object["pid"] = snapshot->identity.pid;
  object["queueItems"] = snapshot->items;
  object["queueCanPlay"] = snapshot->canPlay;
  if (snapshot->currentCover)
    object["currentArtworkBase64"] = platform::foundation::Base64::encode(*snapshot->currentCover);
  return object;
}

std::optional<std::vector<uint8_t>> VirivNativeQueue::cover(NSObject* item,
                                                            const std::function<bool()>& cancelled) {
  auto artwork = property(item, mr::property::artwork);
  auto data = property(artwork.get(), mr::property::imageData);
  auto* bytes = dynamic_cast<NSData*>(data.get());
  // The size limit is checked before decoding, so oversized pictures never reach the decoder.
  // Missing artwork arrives here as null through property().
  if (!bytes || bytes->bytes().empty() || bytes->bytes().size() > maximumArtworkBytes) return std::nullopt;
  return platform::imageio::jpegThumbnail(bytes->bytes(), cancelled);
}

}  // namespace oxmere::nowplaying
