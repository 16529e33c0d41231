#include "nowplaying/playback/VirivNativePlayback.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/ReplyBox.h"
#include "nowplaying/protocol/VirivPlaybackCommand.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/WhiteSpace.h"
#include "platform/media/MediaRemote.h"
#include "platform/objc/Runtime.h"
#include "platform/workspace/Bundle.h"
#include "platform/workspace/Workspace.h"

namespace {

namespace objc = platform::objc;
using platform::workspace::RunningApplication;
using platform::workspace::Workspace;

template <typename F>
std::optional<F> bind(const char* name) {
  return MediaRemoteBinding::function<F>(MediaRemoteBinding::handle(), name);
}

std::string trimmed(const std::string& text) {
  return std::string(platform::foundation::trimmingWhiteSpace(text));
}

bool hasTitle(const objc::NSDictionary* info) {
  if (info == nullptr) return false;
  auto title = objc::stringValue(info->objectForKey("kMRMediaRemoteNowPlayingInfoTitle"));
  return title && !trimmed(*title).empty();
}

bool isPlayingRate(const objc::NSDictionary* info) {
  if (info == nullptr) return false;
  auto rate = objc::numericValue(info->objectForKey("kMRMediaRemoteNowPlayingInfoPlaybackRate"));
  return rate && *rate > 0;
}

// The method's type encoding reduced to its kinds ("v24@0:8@16" -> "v@:@").
std::string shape(objc::Method method) {
  std::string kinds;
  for (char c : objc::method_getTypeEncoding(method)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) kinds += c;
  }
  return kinds;
}

bool classMethodHasShape(objc::Class* cls, const char* selector, const char* expected) {
  auto* method = objc::class_getClassMethod(cls, objc::NSSelectorFromString(selector));
  return method != nullptr && shape(method) == expected;
}

bool respondsWithShape(const objc::NSObject* object, const char* selector, const char* expected) {
  if (object == nullptr || !objc::respondsToSelector(object, objc::NSSelectorFromString(selector)))
    return false;
  auto* method =
      objc::class_getInstanceMethod(objc::object_getClass(object), objc::NSSelectorFromString(selector));
  return method != nullptr && shape(method) == expected;
}

std::optional<bool> stateIsPlaying(uint32_t state) {
  if (state == 1) return true;
  if (state >= 2 && state <= 4) return false;
  return std::nullopt;
}

bool stillRunning(int32_t pid, const std::string& bundleIdentifier) {
  auto app = Workspace::shared().runningApplication(pid);
  if (!app || app->isTerminated()) return false;
  auto resolved = VirivNativePlayback::resolvedBundleIdentifier(*app);
  return resolved && *resolved == bundleIdentifier;
}

}  // namespace

bool VirivNativePlayback::Target::isRunning() const { return stillRunning(pid, bundleIdentifier); }

std::optional<VirivNativePlayback::Identity> VirivNativePlayback::Identity::of(const nlohmann::json& info) {
  if (!info.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string title = trimmed(text("kMRMediaRemoteNowPlayingInfoTitle").value_or(""));
  if (title.empty()) return std::nullopt;
  auto item = text("itemIdentifier");
  if (!item) item = text("kMRMediaRemoteNowPlayingInfoContentItemIdentifier");
  if (item && VirivPlaybackCommand::validIdentifier(*item)) return Identity{item, {}};
  std::string duration;
  auto it = info.find("kMRMediaRemoteNowPlayingInfoDuration");
  if (it != info.end() && it->is_number()) {
    const double value = it->get<double>();
    if (std::isfinite(value)) duration = std::to_string(static_cast<long long>(std::llround(value)));
  }
  return Identity{std::nullopt,
                  {title, text("kMRMediaRemoteNowPlayingInfoArtist").value_or(""),
                   text("kMRMediaRemoteNowPlayingInfoAlbum").value_or(""), duration}};
}

std::optional<std::string> VirivNativePlayback::resolvedBundleIdentifier(const RunningApplication& app) {
  std::optional<std::string> identifier = app.bundleIdentifier();
  if (!identifier && app.bundleURL()) {
    if (auto bundle = platform::workspace::Bundle::bundleWithURL(*app.bundleURL())) {
      identifier = bundle->bundleIdentifier();
    }
  }
  if (identifier && !VirivPlaybackCommand::validIdentifier(*identifier)) return std::nullopt;
  return identifier;
}

namespace {

std::optional<std::string> categoryOf(const RunningApplication& app) {
  if (!app.bundleURL()) return std::nullopt;
  auto bundle = platform::workspace::Bundle::bundleWithURL(*app.bundleURL());
  if (!bundle) return std::nullopt;
  return objc::stringValue(bundle->objectForInfoDictionaryKey("LSApplicationCategoryType"));
}

bool isMusicByOwnBundle(const RunningApplication& app) {
  const auto resolved = VirivNativePlayback::resolvedBundleIdentifier(app);
  const auto category = categoryOf(app);
  return VirivPlaybackSource::isMusicApplication(
      resolved ? std::optional<std::string_view>(*resolved) : std::nullopt, std::nullopt,
      category ? std::optional<std::string_view>(*category) : std::nullopt);
}

}  // namespace

bool VirivNativePlayback::isMusicApp(const RunningApplication& app,
                                     const std::optional<std::string>& parentBundleIdentifier) {
  const auto resolved = resolvedBundleIdentifier(app);
  const auto category = categoryOf(app);
  return VirivPlaybackSource::isMusicApplication(
      resolved ? std::optional<std::string_view>(*resolved) : std::nullopt,
      parentBundleIdentifier ? std::optional<std::string_view>(*parentBundleIdentifier) : std::nullopt,
      category ? std::optional<std::string_view>(*category) : std::nullopt);
}

VirivNativePlayback::Object VirivNativePlayback::playerPath(const std::string& bundleIdentifier,
                                                            int32_t pid) {
  objc::Class* pathClass = objc::NSClassFromString("MRPlayerPath");
  objc::Class* clientClass = objc::NSClassFromString("MRClient");
  if (pathClass == nullptr || clientClass == nullptr) return nullptr;
  if (!classMethodHasShape(pathClass, "localPlayerPath", "@@:")) return nullptr;
  auto* init =
      objc::class_getInstanceMethod(clientClass, objc::NSSelectorFromString("initWithBundleIdentifier:"));
  if (init == nullptr || shape(init) != "@@:@") return nullptr;
  if (!classMethodHasShape(clientClass, "alloc", "@@:")) return nullptr;

  auto local = objc::msgSend<Object>(pathClass, "localPlayerPath");
  if (!respondsWithShape(local.get(), "copy", "@@:")) return nullptr;
  auto path = objc::msgSend<Object>(local.get(), "copy");
  if (!path) return nullptr;

  auto allocated = objc::msgSend<Object>(clientClass, "alloc");
  if (!allocated) return nullptr;
  auto client =
      objc::msgSend<Object>(allocated.get(), "initWithBundleIdentifier:", objc::string(bundleIdentifier));
  if (!respondsWithShape(client.get(), "setProcessIdentifier:", "v@:i")) return nullptr;
  if (!respondsWithShape(path.get(), "setClient:", "v@:@") ||
      !respondsWithShape(path.get(), "setPlayer:", "v@:@")) {
    return nullptr;
  }
  objc::msgSend(client.get(), "setProcessIdentifier:", pid);
  objc::msgSend(path.get(), "setClient:", client);
  objc::msgSend(path.get(), "setPlayer:", nullptr);
  return path;
}

void VirivNativePlayback::readInfo(const Target& target, bool artwork,
                                   const std::shared_ptr<platform::dispatch::Queue>& queue,
                                   InfoCompletion completion) {
  auto function =
      bind<MRMediaRemoteGetNowPlayingInfoForPlayerFunction>("MRMediaRemoteGetNowPlayingInfoForPlayer");
  if (!target.isRunning() || !function) {
    completion(nullptr);
    return;
  }
  auto copyImage = bind<MRNowPlayingArtworkCopyImageDataFunction>("MRNowPlayingArtworkCopyImageData");
  (*function)(target.path.get(), artwork, queue,
              [completion = std::move(completion), copyImage](MRObject info, MRObject art) {
                auto* dictionary = objc::as<objc::NSDictionary>(info);
                if (dictionary == nullptr) {
                  completion(nullptr);
                  return;
                }
                auto copy = dictionary->mutableCopy();
                if (art != nullptr && copyImage) {
                  auto data = Object::adopt((*copyImage)(art));
                  if (objc::as<objc::NSData>(data) != nullptr) {
                    copy->setObject(data, "kMRMediaRemoteNowPlayingInfoArtworkData");
                  }
                }
                completion(copy);
              });
}

void VirivNativePlayback::readPlaybackState(const Target& target,
                                            const std::shared_ptr<platform::dispatch::Queue>& queue,
                                            std::function<void(std::optional<bool>)> completion) {
  auto function =
      bind<MRMediaRemoteGetPlaybackStateForPlayerFunction>("MRMediaRemoteGetPlaybackStateForPlayer");
  if (!target.isRunning() || !function) {
    completion(std::nullopt);
    return;
  }
  (*function)(target.path.get(), queue,
              [completion = std::move(completion)](uint32_t state) { completion(stateIsPlaying(state)); });
}

void VirivNativePlayback::supportedCommands(const Target& target,
                                            const std::shared_ptr<platform::dispatch::Queue>& queue,
                                            std::function<void(Object)> completion) {
  auto function =
      bind<MRMediaRemoteGetSupportedCommandsForPlayerFunction>("MRMediaRemoteGetSupportedCommandsForPlayer");
  if (!function) {
    completion(nullptr);
    return;
  }
  (*function)(target.path.get(), queue, [completion = std::move(completion)](MRObject commands) {
    completion(objc::as<objc::NSArray>(commands) ? Object::retain(commands) : nullptr);
  });
}

std::optional<int32_t> VirivNativePlayback::currentPlayerPID() {
  auto getClient = bind<MRMediaRemoteGetNowPlayingClientFunction>("MRMediaRemoteGetNowPlayingClient");
  auto getPID =
      bind<MRNowPlayingClientGetProcessIdentifierFunction>("MRNowPlayingClientGetProcessIdentifier");
  if (!getClient || !getPID) return std::nullopt;
  auto box = std::make_shared<ReplyBox<int32_t>>(scheduler_);
  (*getClient)(callbacks(), [box, getPID](MRObject client) {
    if (client != nullptr) {
      box->put((*getPID)(client));
    } else {
      box->done();
    }
  });
  return box->wait(systemClientWait);
}

namespace {

struct Details {
  std::optional<std::string> displayName;
  std::optional<std::string> parent;
};

using Candidate = std::pair<VirivNativePlayback::Target, VirivPlaybackSource>;

// What the replies of one selection pass fill in; shared with the reply blocks, which
// may come after the pass gave up on them.
struct Run {
  std::mutex lock;
  std::optional<int32_t> systemPID;
  std::vector<int32_t> clientPIDs;
  std::map<int32_t, Details> details;
  std::vector<Candidate> candidates;
  std::map<int32_t, bool> states;
};

// The framework functions a selection pass uses; the first two are required.
struct Functions {
  std::optional<MRMediaRemoteGetNowPlayingClientFunction> getClient =
      bind<MRMediaRemoteGetNowPlayingClientFunction>("MRMediaRemoteGetNowPlayingClient");
  std::optional<MRNowPlayingClientGetProcessIdentifierFunction> getPID =
      bind<MRNowPlayingClientGetProcessIdentifierFunction>("MRNowPlayingClientGetProcessIdentifier");
  std::optional<MRNowPlayingClientGetDisplayNameFunction> getName =
      bind<MRNowPlayingClientGetDisplayNameFunction>("MRNowPlayingClientGetDisplayName");
  std::optional<MRNowPlayingClientGetParentAppBundleIdentifierFunction> getParent =
      bind<MRNowPlayingClientGetParentAppBundleIdentifierFunction>(
          "MRNowPlayingClientGetParentAppBundleIdentifier");
  std::optional<MRMediaRemoteGetNowPlayingInfoForPlayerFunction> getInfo =
      bind<MRMediaRemoteGetNowPlayingInfoForPlayerFunction>("MRMediaRemoteGetNowPlayingInfoForPlayer");
  std::optional<MRMediaRemoteGetPlaybackStateForPlayerFunction> getState =
      bind<MRMediaRemoteGetPlaybackStateForPlayerFunction>("MRMediaRemoteGetPlaybackStateForPlayer");
};

void clearSources(VirivNativePlayback::State& state);

// Asks for the system's client and the client list. False when the system client did
// not answer in time; the list is waited for briefly and may be missing.
bool discoverClients(VirivNativePlayback& playback, const Functions& f, const std::shared_ptr<Run>& run) {
  auto& scheduler = playback.scheduler();
  auto systemGroup = platform::dispatch::Group::create(scheduler);
  systemGroup->enter();
  (*f.getClient)(playback.callbacks(), [run, systemGroup, getPID = *f.getPID](MRObject client) {
    {
      std::lock_guard guard(run->lock);
      if (client != nullptr) run->systemPID = getPID(client);
    }
    systemGroup->leave();
  });
  auto clientsGroup = platform::dispatch::Group::create(scheduler);
  if (auto getClients =
          bind<MRMediaRemoteGetNowPlayingClientsFunction>("MRMediaRemoteGetNowPlayingClients")) {
    clientsGroup->enter();
    (*getClients)(playback.callbacks(), [run, clientsGroup, f](MRObject clients) {
      {
        std::lock_guard guard(run->lock);
        if (auto* list = objc::as<objc::NSArray>(clients)) {
          for (size_t i = 0; i < std::min(list->count(), VirivNativePlayback::maximumClients); ++i) {
            objc::NSObject* client = list->objectAtIndex(i);
            const int32_t pid = (*f.getPID)(client);
            run->clientPIDs.push_back(pid);
            Details details;
            if (f.getName) details.displayName = objc::stringValue((*f.getName)(client));
            if (f.getParent) details.parent = objc::stringValue((*f.getParent)(client));
            run->details[pid] = details;
          }
        }
      }
      clientsGroup->leave();
    });
  }
  if (!systemGroup->wait(VirivNativePlayback::systemClientWait)) return false;
  clientsGroup->wait(VirivNativePlayback::clientListWait);
  return true;
}

bool isMusicByOwnBundle(const RunningApplication& app);

// The running applications to examine, at most maximumCandidates, in this order: the
// user's choice, the system client, the player shown last, music applications, the
// reported clients.
std::vector<VirivNativePlayback::Application> gatherCandidates(
    const std::optional<VirivPlaybackSource::Selection>& selection, std::optional<int32_t> systemPID,
    std::optional<int32_t> selectedPID, const std::vector<int32_t>& clientPIDs) {
  auto& workspace = Workspace::shared();
  std::vector<int32_t> candidatePIDs;
  if (selection) candidatePIDs.push_back(selection->pid);
  if (systemPID) candidatePIDs.push_back(*systemPID);
  if (selectedPID) candidatePIDs.push_back(*selectedPID);
  for (const auto& app : workspace.runningApplications()) {
    if (isMusicByOwnBundle(*app)) candidatePIDs.push_back(app->processIdentifier());
  }
  candidatePIDs.insert(candidatePIDs.end(), clientPIDs.begin(), clientPIDs.end());

  std::vector<VirivNativePlayback::Application> applications;
  std::vector<int32_t> collected;
  for (int32_t pid : candidatePIDs) {
    if (applications.size() >= VirivNativePlayback::maximumCandidates) break;
    if (pid <= 0 || std::find(collected.begin(), collected.end(), pid) != collected.end()) continue;
    if (auto app = workspace.runningApplication(pid)) {
      collected.push_back(pid);
      applications.push_back(app);
    }
  }
  return applications;
}

// Starts the playback-state read of one candidate; without one its state is unknown.
void askState(VirivNativePlayback& playback, const Functions& f, const std::shared_ptr<Run>& run,
              const std::shared_ptr<platform::dispatch::Group>& group, objc::NSObject* path, int32_t pid,
              bool running) {
  if (!running || !f.getState) {
    std::lock_guard guard(run->lock);
    run->states.erase(pid);
    return;
  }
  group->enter();
  (*f.getState)(path, playback.callbacks(), [run, group, pid](uint32_t value) {
    {
      std::lock_guard guard(run->lock);
      if (auto playing = stateIsPlaying(value)) {
        run->states[pid] = *playing;
      } else {
        run->states.erase(pid);
      }
    }
    group->leave();
  });
}

// Starts the info read of one candidate, which then joins the list; without one it
// joins at once, with no track and not playing.
void askInfo(VirivNativePlayback& playback, const Functions& f, const std::shared_ptr<Run>& run,
             const std::shared_ptr<platform::dispatch::Group>& group, Candidate candidate, bool running) {
  if (!running || !f.getInfo) {
    std::lock_guard guard(run->lock);
    run->candidates.push_back(std::move(candidate));
    return;
  }
  group->enter();
  auto* path = candidate.first.path.get();
  (*f.getInfo)(path, false, playback.callbacks(),
               [run, group, candidate = std::move(candidate)](MRObject info, MRObject) mutable {
                 auto* dictionary = objc::as<objc::NSDictionary>(info);
                 candidate.second.isPlaying = isPlayingRate(dictionary);
                 candidate.second.hasTrack = hasTitle(dictionary);
                 {
                   std::lock_guard guard(run->lock);
                   run->candidates.push_back(std::move(candidate));
                 }
                 group->leave();
               });
}

// The Target and source of one application, or nothing when it cannot be addressed.
std::optional<Candidate> describe(const VirivNativePlayback::Application& app,
                                  const std::map<int32_t, Details>& details) {
  if (app->isTerminated()) return std::nullopt;
  const auto resolved = VirivNativePlayback::resolvedBundleIdentifier(*app);
  if (!resolved) return std::nullopt;
  const int32_t pid = app->processIdentifier();
  auto path = VirivNativePlayback::playerPath(*resolved, pid);
  if (!path) return std::nullopt;
  VirivNativePlayback::Target target;
  target.pid = pid;
  target.bundleIdentifier = *resolved;
  target.path = path;
  auto found = details.find(pid);
  if (found != details.end() && found->second.parent &&
      VirivPlaybackCommand::validIdentifier(*found->second.parent)) {
    target.applicationBundleIdentifier = found->second.parent;
  }
  std::optional<std::string> displayName =
      found != details.end() && found->second.displayName ? found->second.displayName : app->localizedName();
  const bool music = VirivNativePlayback::isMusicApp(*app, target.applicationBundleIdentifier);
  VirivPlaybackSource source{pid, *resolved, music, false, false, displayName};
  return Candidate{std::move(target), std::move(source)};
}

// Reads info and playback state of every candidate, waiting a bounded time for each
// kind; the playback state, where known, decides whether a source plays.
std::vector<Candidate> readCandidates(VirivNativePlayback& playback, const Functions& f,
                                      const std::shared_ptr<Run>& run,
                                      const std::vector<VirivNativePlayback::Application>& applications,
                                      const std::map<int32_t, Details>& details) {
  auto infoGroup = platform::dispatch::Group::create(playback.scheduler());
  auto stateGroup = platform::dispatch::Group::create(playback.scheduler());
  for (const auto& app : applications) {
    auto candidate = describe(app, details);
    if (!candidate) continue;
    const int32_t pid = candidate->first.pid;
    const bool running = stillRunning(pid, candidate->first.bundleIdentifier);
    askState(playback, f, run, stateGroup, candidate->first.path.get(), pid, running);
    askInfo(playback, f, run, infoGroup, std::move(*candidate), running);
  }
  infoGroup->wait(VirivNativePlayback::playerInfoWait);
  stateGroup->wait(VirivNativePlayback::playbackStateWait);

  std::lock_guard guard(run->lock);
  std::vector<Candidate> candidates = run->candidates;
  for (auto& [target, source] : candidates) {
    auto recorded = run->states.find(source.pid);
    if (recorded != run->states.end()) source.isPlaying = recorded->second;
  }
  return candidates;
}

// Direct commands: system media applications take them when the content item option
// exists; any other player only while it is the system's current one.
void addCommandRules(VirivNativePlayback::Target& target, std::optional<int32_t> systemPID) {
  bool systemApplication = false;
  for (const char* getter :
       {"isSystemMediaApplication", "isSystemPodcastsApplication", "isSystemBooksApplication"}) {
    if (respondsWithShape(target.path.get(), getter, "B@:") &&
        objc::msgSend<bool>(target.path.get(), getter)) {
      systemApplication = true;
      break;
    }
  }
  if (systemApplication) {
    target.allowsDirectCommands =
        MediaRemoteBinding::stringConstant("kMRMediaRemoteOptionNowPlayingContentItemID").has_value();
    target.requiresCurrentPlayer = false;
  } else {
    const bool current = systemPID && *systemPID == target.pid;
    target.allowsDirectCommands = current;
    target.requiresCurrentPlayer = current;
  }
}

}  // namespace

struct VirivNativePlayback::State {
  std::mutex lock;
  std::vector<VirivPlaybackSource> sources;
  std::optional<VirivPlaybackSource::Selection> selection;
  std::optional<double> releaseAt;
  std::optional<Target> selected;
  std::optional<Identity> identity;
  std::optional<VirivPlaybackContext> context;
};

namespace {

void clearSources(VirivNativePlayback::State& state) {
  std::lock_guard guard(state.lock);
  state.sources.clear();
}

// What the user's choice and the shown player were when a pass began.
struct Choice {
  std::optional<VirivPlaybackSource::Selection> selection;
  std::optional<int32_t> selectedPID;
};

Choice currentChoice(VirivNativePlayback::State& state) {
  std::lock_guard guard(state.lock);
  return {state.selection, state.selected ? std::optional<int32_t>(state.selected->pid) : std::nullopt};
}

// The outcome of the release rule for one pass.
struct Applied {
  std::optional<VirivPlaybackSource::Selection> selection;
  std::optional<int32_t> previousPID;
  bool countingDown = false;
};

// Applies the release rule to the user's choice (a chosen source without a track is
// kept for releaseDelay seconds, a quit one is dropped at once) and publishes the
// sources: those with a track, and the chosen one while it counts down.
Applied applyChoice(VirivNativePlayback::State& state, const std::vector<Candidate>& candidates, double now) {
  std::lock_guard guard(state.lock);
  if (state.selection) {
    const auto& chosen = *state.selection;
    const bool stale = !stillRunning(chosen.pid, chosen.bundleIdentifier);
    auto match = std::find_if(candidates.begin(), candidates.end(),
                              [&](const auto& c) { return c.second.selection() == chosen; });
    if (match != candidates.end()) {
      if (match->second.hasTrack) {
        state.releaseAt.reset();
      } else if (!state.releaseAt) {
        state.releaseAt = now + VirivNativePlayback::releaseDelay;
      }
    }
    if (stale || (state.releaseAt && *state.releaseAt <= now)) {
      state.selection.reset();
      state.releaseAt.reset();
    }
  }
  Applied applied;
  applied.countingDown = state.selection && state.releaseAt.has_value();
  std::vector<VirivPlaybackSource> listed;
  for (const auto& [target, source] : candidates) {
    if (source.hasTrack || (applied.countingDown && source.selection() == *state.selection))
      listed.push_back(source);
  }
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  state.sources = std::move(listed);
  applied.selection = state.selection;
  if (state.selected) applied.previousPID = state.selected->pid;
  return applied;
}

// The candidate to show: nothing while the user's choice is not listed (unless it
// counts down), else the preferred source.
std::optional<VirivNativePlayback::Target> rank(const std::vector<Candidate>& candidates,
                                                const Applied& applied, std::optional<int32_t> systemPID,
                                                bool includeOtherPlayers) {
  if (applied.selection && !applied.countingDown) {
    const bool listed = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
      return c.second.hasTrack && c.second.selection() == *applied.selection;
    });
    if (!listed) return std::nullopt;
  }
  std::vector<VirivPlaybackSource> sources;
  for (const auto& candidate : candidates) sources.push_back(candidate.second);
  auto preferred = VirivPlaybackSource::preferred(sources, applied.previousPID, systemPID, applied.selection,
                                                  includeOtherPlayers);
  if (!preferred) return std::nullopt;
  auto chosen = std::find_if(candidates.begin(), candidates.end(),
                             [&](const auto& c) { return c.second == *preferred; });
  if (chosen == candidates.end()) return std::nullopt;
  return chosen->first;
}

}  // namespace

VirivNativePlayback::VirivNativePlayback(platform::dispatch::Scheduler& scheduler)
    : scheduler_(scheduler), state_(std::make_shared<State>()) {}

VirivNativePlayback::~VirivNativePlayback() = default;

const std::shared_ptr<platform::dispatch::Queue>& VirivNativePlayback::callbacks() const {
  std::call_once(callbacksMade_, [this] {
    callbacks_ = platform::dispatch::Queue::create("com.oxmere.now-playing-selection-callbacks", scheduler_);
  });
  return callbacks_;
}

std::optional<VirivNativePlayback::Target> VirivNativePlayback::select() {
  auto& state = *state_;
  const Functions f;
  if (!f.getClient || !f.getPID) {
    clearSources(state);
    return std::nullopt;
  }
  auto run = std::make_shared<Run>();
  if (!discoverClients(*this, f, run)) {
    clearSources(state);
    return std::nullopt;
  }
  std::optional<int32_t> systemPID;
  std::vector<int32_t> clientPIDs;
  std::map<int32_t, Details> details;
  {
    std::lock_guard guard(run->lock);
    systemPID = run->systemPID;
    clientPIDs = run->clientPIDs;
    details = run->details;
  }
  const auto choice = currentChoice(state);
  const auto applications = gatherCandidates(choice.selection, systemPID, choice.selectedPID, clientPIDs);
  const auto candidates = readCandidates(*this, f, run, applications, details);
  const auto applied = applyChoice(state, candidates, scheduler_.clock().uptime());
  auto target = rank(candidates, applied, systemPID, includeOtherPlayers_);
  if (target) addCommandRules(*target, systemPID);
  return target;
}

void VirivNativePlayback::choose(const std::optional<VirivPlaybackSource::Selection>& selection) {
  auto& state = *state_;
  std::lock_guard guard(state.lock);
  if (selection) {
    const bool listed = std::any_of(state.sources.begin(), state.sources.end(), [&](const auto& source) {
      return source.selection() == *selection && source.hasTrack;
    });
    if (!listed) return;
  }
  state.selection = selection;
  state.releaseAt.reset();
}

std::optional<VirivNativePlayback::Target> VirivNativePlayback::target() {
  auto& state = *state_;
  std::lock_guard guard(state.lock);
  return state.selected;
}

nlohmann::json VirivNativePlayback::sourceReply() {
  auto& state = *state_;
  std::lock_guard guard(state.lock);
  nlohmann::json reply = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& source : state.sources) list.push_back(source.reply());
  reply["sources"] = std::move(list);
  reply["sourceIsAutomatic"] = !state.selection.has_value();
  if (state.selection) reply["selectedPID"] = state.selection->pid;
  return reply;
}

std::optional<double> VirivNativePlayback::pendingRelease() {
  auto& state = *state_;
  std::lock_guard guard(state.lock);
  if (state.selection && state.releaseAt && *state.releaseAt > scheduler_.clock().uptime()) {
    return state.releaseAt;
  }
  return std::nullopt;
}

int32_t VirivNativePlayback::playPauseCommand(const nlohmann::json& info) {
  double rate = 2;
  bool known = false;
  auto playing = info.find("isPlaying");
  if (playing != info.end() && playing->is_boolean()) {
    rate = playing->get<bool>() ? 1 : 0;
    known = true;
  } else {
    auto value = info.find("kMRMediaRemoteNowPlayingInfoPlaybackRate");
    if (value != info.end() && value->is_number()) {
      rate = value->get<double>();
      known = true;
    }
  }
  if (!known || !std::isfinite(rate)) return 2;
  const auto flag = [&](const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->is_boolean() && it->get<bool>();
  };
  if (rate > 0 && flag("canPause")) return 1;
  if (rate == 0 && flag("canPlay")) return 0;
  return 2;
}

std::optional<VirivPlaybackContext> VirivNativePlayback::publish(const std::optional<Target>& target,
                                                                 const nlohmann::json& info) {
  auto& state = *state_;
  const auto identity = target ? Identity::of(info) : std::nullopt;
  std::lock_guard guard(state.lock);
  if (!target || !identity) {
    state.selected = target;
    state.identity.reset();
    state.context.reset();
    return std::nullopt;
  }
  const bool same = state.selected && state.selected->pid == target->pid &&
                    state.selected->bundleIdentifier == target->bundleIdentifier &&
                    state.identity == identity && state.context;
  if (!same) state.context = VirivPlaybackContext{target->pid, platform::foundation::UUID::random()};
  Target recorded = *target;
  recorded.itemIdentifier = identity->item;
  recorded.playPauseCommand = playPauseCommand(info);
  state.selected = std::move(recorded);
  state.identity = identity;
  return state.context;
}

void VirivNativePlayback::updatePlayPauseCommand(const Target& target, const nlohmann::json& info) {
  const auto identity = Identity::of(info);
  if (!identity) return;
  auto& state = *state_;
  std::lock_guard guard(state.lock);
  if (state.selected && state.selected->path == target.path && state.selected->pid == target.pid &&
      state.selected->bundleIdentifier == target.bundleIdentifier && state.identity == identity) {
    state.selected->playPauseCommand = playPauseCommand(info);
  }
}

VirivNativePlayback::Published VirivNativePlayback::published() {
  auto& state = *state_;
  std::lock_guard guard(state.lock);
  return {state.selected, state.identity, state.context};
}
