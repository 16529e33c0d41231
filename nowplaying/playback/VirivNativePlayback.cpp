#include "nowplaying/playback/VirivNativePlayback.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "nowplaying/framework/MethodShape.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/ReplyBox.h"
#include "nowplaying/protocol/VirivPlaybackCommand.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/Uptime.h"
#include "platform/foundation/WhiteSpace.h"
#include "platform/media/MediaRemote.h"
#include "platform/objc/Runtime.h"
#include "platform/workspace/Bundle.h"
#include "platform/workspace/Workspace.h"

namespace {

namespace objc = platform::objc;
using platform::workspace::RunningApplication;
using platform::workspace::Workspace;

struct SharedState {
  std::mutex lock;
  std::vector<VirivPlaybackSource> sources;
  std::optional<VirivPlaybackSource::Selection> selection;
  std::optional<double> releaseAt;
  std::optional<VirivNativePlayback::Target> selected;
  std::optional<VirivNativePlayback::Identity> identity;
  std::optional<VirivPlaybackContext> context;
};

SharedState& shared() {
  static auto* state = new SharedState;  // never destroyed: replies may still run at exit
  return *state;
}

template <typename F>
std::optional<F> bind(const mr::Function<F>& named) {
  return MediaRemoteBinding::function(named);
}

std::string trimmed(const std::string& text) {
  return std::string(platform::foundation::trimmingWhiteSpace(text));
}

bool hasTitle(const objc::NSDictionary* info) {
  if (info == nullptr) return false;
  auto title = objc::stringValue(info->objectForKey(mr::info::title));
  return title && !trimmed(*title).empty();
}

bool isPlayingRate(const objc::NSDictionary* info) {
  if (info == nullptr) return false;
  auto rate = objc::numericValue(info->objectForKey(mr::info::playbackRate));
  return rate && *rate > 0;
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
  const std::string title = trimmed(text(mr::info::title).value_or(""));
  if (title.empty()) return std::nullopt;
  auto item = text("itemIdentifier");
  if (!item) item = text(mr::info::contentItemIdentifier);
  if (item && VirivPlaybackCommand::validIdentifier(*item)) return Identity{item, {}};
  std::string duration;
  auto it = info.find(mr::info::duration);
  if (it != info.end() && it->is_number()) {
    const double value = it->get<double>();
    if (std::isfinite(value)) duration = std::to_string(static_cast<long long>(std::llround(value)));
  }
  return Identity{std::nullopt,
                  {title, text(mr::info::artist).value_or(""), text(mr::info::album).value_or(""), duration}};
}

std::atomic<bool>& VirivNativePlayback::includeOtherPlayers() {
  static std::atomic<bool> flag{false};
  return flag;
}

const std::shared_ptr<platform::dispatch::Queue>& VirivNativePlayback::callbacks() {
  static const auto* queue = new std::shared_ptr<platform::dispatch::Queue>(
      platform::dispatch::Queue::create("com.oxmere.now-playing-selection-callbacks"));
  return *queue;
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
  objc::Class* pathClass = objc::NSClassFromString(mr::cls::playerPath);
  objc::Class* clientClass = objc::NSClassFromString(mr::cls::client);
  if (pathClass == nullptr || clientClass == nullptr) return nullptr;
  if (!mr::classMethod(pathClass, mr::method::localPlayerPath)) return nullptr;
  if (!mr::instanceMethod(clientClass, mr::method::initWithBundleIdentifier)) return nullptr;
  if (!mr::classMethod(clientClass, mr::method::alloc)) return nullptr;

  auto local = objc::msgSend<Object>(pathClass, mr::method::localPlayerPath.selector);
  if (!mr::respondsWith(local.get(), mr::method::copy)) return nullptr;
  auto path = objc::msgSend<Object>(local.get(), mr::method::copy.selector);
  if (!path) return nullptr;

  auto allocated = objc::msgSend<Object>(clientClass, mr::method::alloc.selector);
  if (!allocated) return nullptr;
  auto client = objc::msgSend<Object>(allocated.get(), mr::method::initWithBundleIdentifier.selector,
                                      objc::string(bundleIdentifier));
  if (!mr::respondsWith(client.get(), mr::method::setProcessIdentifier)) return nullptr;
  if (!mr::respondsWith(path.get(), mr::method::setClient) ||
      !mr::respondsWith(path.get(), mr::method::setPlayer)) {
    return nullptr;
  }
  objc::msgSend(client.get(), mr::method::setProcessIdentifier.selector, pid);
  objc::msgSend(path.get(), mr::method::setClient.selector, client);
  objc::msgSend(path.get(), mr::method::setPlayer.selector, nullptr);
  return path;
}

void VirivNativePlayback::readInfo(const Target& target, bool artwork,
                                   const std::shared_ptr<platform::dispatch::Queue>& queue,
                                   InfoCompletion completion) {
  auto function = bind(mr::getNowPlayingInfoForPlayer);
  if (!target.isRunning() || !function) {
    completion(nullptr);
    return;
  }
  auto copyImage = bind(mr::artworkCopyImageData);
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
                    copy->setObject(data, mr::info::artworkData);
                  }
                }
                completion(copy);
              });
}

void VirivNativePlayback::readPlaybackState(const Target& target,
                                            const std::shared_ptr<platform::dispatch::Queue>& queue,
                                            std::function<void(std::optional<bool>)> completion) {
  auto function = bind(mr::getPlaybackStateForPlayer);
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
  auto function = bind(mr::getSupportedCommandsForPlayer);
  if (!function) {
    completion(nullptr);
    return;
  }
  (*function)(target.path.get(), queue, [completion = std::move(completion)](MRObject commands) {
    completion(objc::as<objc::NSArray>(commands) ? Object::retain(commands) : nullptr);
  });
}

std::optional<int32_t> VirivNativePlayback::currentPlayerPID() {
  auto getClient = bind(mr::getNowPlayingClient);
  auto getPID = bind(mr::clientGetProcessIdentifier);
  if (!getClient || !getPID) return std::nullopt;
  auto box = std::make_shared<ReplyBox<int32_t>>();
  (*getClient)(callbacks(), [box, getPID](MRObject client) {
    if (client != nullptr) {
      box->put((*getPID)(client));
    } else {
      box->done();
    }
  });
  return box->wait(systemClientWait);
}

std::optional<VirivNativePlayback::Target> VirivNativePlayback::select() {
  auto& state = shared();
  auto getClient = bind(mr::getNowPlayingClient);
  auto getPID = bind(mr::clientGetProcessIdentifier);
  if (!getClient || !getPID) {
    std::lock_guard guard(state.lock);
    state.sources.clear();
    return std::nullopt;
  }

  struct Details {
    std::optional<std::string> displayName;
    std::optional<std::string> parent;
  };
  struct Run {
    std::mutex lock;
    std::optional<int32_t> systemPID;
    std::vector<int32_t> clientPIDs;
    std::map<int32_t, Details> details;
    std::vector<std::pair<Target, VirivPlaybackSource>> candidates;
    std::map<int32_t, bool> states;
  };
  auto run = std::make_shared<Run>();
  auto getName = bind(mr::clientGetDisplayName);
  auto getParent = bind(mr::clientGetParentAppBundleIdentifier);

  auto systemGroup = platform::dispatch::Group::create();
  systemGroup->enter();
  (*getClient)(callbacks(), [run, systemGroup, getPID](MRObject client) {
    {
      std::lock_guard guard(run->lock);
      if (client != nullptr) run->systemPID = (*getPID)(client);
    }
    systemGroup->leave();
  });
  auto clientsGroup = platform::dispatch::Group::create();
  if (auto getClients = bind(mr::getNowPlayingClients)) {
    clientsGroup->enter();
    (*getClients)(callbacks(), [run, clientsGroup, getPID, getName, getParent](MRObject clients) {
      {
        std::lock_guard guard(run->lock);
        if (auto* list = objc::as<objc::NSArray>(clients)) {
          for (size_t i = 0; i < std::min(list->count(), maximumClients); ++i) {
            objc::NSObject* client = list->objectAtIndex(i);
            const int32_t pid = (*getPID)(client);
            run->clientPIDs.push_back(pid);
            Details details;
            if (getName) details.displayName = objc::stringValue((*getName)(client));
            if (getParent) details.parent = objc::stringValue((*getParent)(client));
            run->details[pid] = details;
          }
        }
      }
      clientsGroup->leave();
    });
  }
  if (!systemGroup->wait(systemClientWait)) {
    std::lock_guard guard(state.lock);
    state.sources.clear();
    return std::nullopt;
  }
  clientsGroup->wait(clientListWait);

  std::optional<int32_t> systemPID;
  std::vector<int32_t> clientPIDs;
  std::map<int32_t, Details> details;
  {
    std::lock_guard guard(run->lock);
    systemPID = run->systemPID;
    clientPIDs = run->clientPIDs;
    details = run->details;
  }
  std::optional<VirivPlaybackSource::Selection> selection;
  std::optional<int32_t> selectedPID;
  {
    std::lock_guard guard(state.lock);
    selection = state.selection;
    if (state.selected) selectedPID = state.selected->pid;
  }

  auto& workspace = Workspace::shared();
  const auto running = workspace.runningApplications();
  std::vector<int32_t> candidatePIDs;
  if (selection) candidatePIDs.push_back(selection->pid);
  if (systemPID) candidatePIDs.push_back(*systemPID);
  if (selectedPID) candidatePIDs.push_back(*selectedPID);
  for (const auto& app : running) {
    const auto resolved = resolvedBundleIdentifier(*app);
    const auto category = categoryOf(*app);
    if (VirivPlaybackSource::isMusicApplication(
            resolved ? std::optional<std::string_view>(*resolved) : std::nullopt, std::nullopt,
            category ? std::optional<std::string_view>(*category) : std::nullopt)) {
      candidatePIDs.push_back(app->processIdentifier());
    }
  }
  candidatePIDs.insert(candidatePIDs.end(), clientPIDs.begin(), clientPIDs.end());

  std::vector<Application> applications;
  std::vector<int32_t> collected;
  for (int32_t pid : candidatePIDs) {
    if (applications.size() >= maximumCandidates) break;
    if (pid <= 0 || std::find(collected.begin(), collected.end(), pid) != collected.end()) continue;
    if (auto app = workspace.runningApplication(pid)) {
      collected.push_back(pid);
      applications.push_back(app);
    }
  }

  auto getInfo = bind(mr::getNowPlayingInfoForPlayer);
  auto getState = bind(mr::getPlaybackStateForPlayer);
  auto infoGroup = platform::dispatch::Group::create();
  auto stateGroup = platform::dispatch::Group::create();
  for (const auto& app : applications) {
    if (app->isTerminated()) continue;
    const auto resolved = resolvedBundleIdentifier(*app);
    if (!resolved) continue;
    const int32_t pid = app->processIdentifier();
    auto path = playerPath(*resolved, pid);
    if (!path) continue;
    Target target;
    target.pid = pid;
    target.bundleIdentifier = *resolved;
    target.path = path;
    auto found = details.find(pid);
    if (found != details.end() && found->second.parent &&
        VirivPlaybackCommand::validIdentifier(*found->second.parent)) {
      target.applicationBundleIdentifier = found->second.parent;
    }
    std::optional<std::string> displayName = found != details.end() && found->second.displayName
                                                 ? found->second.displayName
                                                 : app->localizedName();
    const bool music = isMusicApp(*app, target.applicationBundleIdentifier);
    const bool running = stillRunning(pid, *resolved);

    if (running && getState) {
      stateGroup->enter();
      (*getState)(path.get(), callbacks(), [run, stateGroup, pid](uint32_t value) {
        {
          std::lock_guard guard(run->lock);
          if (auto playing = stateIsPlaying(value)) {
            run->states[pid] = *playing;
          } else {
            run->states.erase(pid);
          }
        }
        stateGroup->leave();
      });
    } else {
      std::lock_guard guard(run->lock);
      run->states.erase(pid);
    }

    VirivPlaybackSource source{pid, *resolved, music, false, false, displayName};
    if (running && getInfo) {
      infoGroup->enter();
      (*getInfo)(path.get(), false, callbacks(),
                 [run, infoGroup, target, source](MRObject info, MRObject) mutable {
                   auto* dictionary = objc::as<objc::NSDictionary>(info);
                   source.isPlaying = isPlayingRate(dictionary);
                   source.hasTrack = hasTitle(dictionary);
                   {
                     std::lock_guard guard(run->lock);
                     run->candidates.emplace_back(std::move(target), std::move(source));
                   }
                   infoGroup->leave();
                 });
    } else {
      std::lock_guard guard(run->lock);
      run->candidates.emplace_back(std::move(target), std::move(source));
    }
  }
  infoGroup->wait(playerInfoWait);
  stateGroup->wait(playbackStateWait);

  std::vector<std::pair<Target, VirivPlaybackSource>> candidates;
  {
    std::lock_guard guard(run->lock);
    candidates = run->candidates;
    for (auto& [target, source] : candidates) {
      auto recorded = run->states.find(source.pid);
      if (recorded != run->states.end()) source.isPlaying = recorded->second;
    }
  }

  const double now = platform::foundation::systemUptime();
  std::optional<VirivPlaybackSource::Selection> currentSelection;
  std::optional<int32_t> previousPID;
  bool countingDown = false;
  {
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
          state.releaseAt = now + releaseDelay;
        }
      }
      if (stale || (state.releaseAt && *state.releaseAt <= now)) {
        state.selection.reset();
        state.releaseAt.reset();
      }
    }
    countingDown = state.selection && state.releaseAt.has_value();
    std::vector<VirivPlaybackSource> listed;
    for (const auto& [target, source] : candidates) {
      if (source.hasTrack || (countingDown && source.selection() == *state.selection))
        listed.push_back(source);
    }
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    state.sources = std::move(listed);
    currentSelection = state.selection;
    if (state.selected) previousPID = state.selected->pid;
  }

  if (currentSelection && !countingDown) {
    const bool listed = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
      return c.second.hasTrack && c.second.selection() == *currentSelection;
    });
    if (!listed) return std::nullopt;
  }

  std::vector<VirivPlaybackSource> sources;
  for (const auto& candidate : candidates) sources.push_back(candidate.second);
  auto preferred = VirivPlaybackSource::preferred(sources, previousPID, systemPID, currentSelection,
                                                  includeOtherPlayers());
  if (!preferred) return std::nullopt;
  auto chosen = std::find_if(candidates.begin(), candidates.end(),
                             [&](const auto& c) { return c.second == *preferred; });
  if (chosen == candidates.end()) return std::nullopt;
  Target target = chosen->first;

  bool systemApplication = false;
  for (const auto& getter : {mr::method::isSystemMediaApplication, mr::method::isSystemPodcastsApplication,
                             mr::method::isSystemBooksApplication}) {
    if (mr::respondsWith(target.path.get(), getter) &&
        objc::msgSend<bool>(target.path.get(), getter.selector)) {
      systemApplication = true;
      break;
    }
  }
  if (systemApplication) {
    target.allowsDirectCommands =
        MediaRemoteBinding::stringConstant(mr::option::nowPlayingContentItemID).has_value();
    target.requiresCurrentPlayer = false;
  } else {
    const bool current = systemPID && *systemPID == target.pid;
    target.allowsDirectCommands = current;
    target.requiresCurrentPlayer = current;
  }
  return target;
}

void VirivNativePlayback::choose(const std::optional<VirivPlaybackSource::Selection>& selection) {
  auto& state = shared();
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
  auto& state = shared();
  std::lock_guard guard(state.lock);
  return state.selected;
}

nlohmann::json VirivNativePlayback::sourceReply() {
  auto& state = shared();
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
  auto& state = shared();
  std::lock_guard guard(state.lock);
  if (state.selection && state.releaseAt && *state.releaseAt > platform::foundation::systemUptime()) {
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
    auto value = info.find(mr::info::playbackRate);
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
  auto& state = shared();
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
  auto& state = shared();
  std::lock_guard guard(state.lock);
  if (state.selected && state.selected->path == target.path && state.selected->pid == target.pid &&
      state.selected->bundleIdentifier == target.bundleIdentifier && state.identity == identity) {
    state.selected->playPauseCommand = playPauseCommand(info);
  }
}

VirivNativePlayback::Published VirivNativePlayback::published() {
  auto& state = shared();
  std::lock_guard guard(state.lock);
  return {state.selected, state.identity, state.context};
}

void VirivNativePlayback::resetForTesting() {
  auto& state = shared();
  std::lock_guard guard(state.lock);
  state.sources.clear();
  state.selection.reset();
  state.releaseAt.reset();
  state.selected.reset();
  state.identity.reset();
  state.context.reset();
}
