// Player selection: which players are examined, what each reports, how the user's
// choice is kept or released, and which player is shown.
#include <algorithm>
#include <map>
#include <mutex>

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/playback/VirivNativePlaybackInternal.h"
#include "nowplaying/protocol/VirivPlaybackCommand.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/MediaRemote.h"
#include "platform/objc/Runtime.h"
#include "platform/workspace/Workspace.h"

namespace oxmere::nowplaying {

namespace objc = platform::objc;
using platform::workspace::RunningApplication;
using namespace playback_internal;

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
  explicit Functions(const MediaRemoteBinding& framework)
      : getClient(framework.function(mr::getNowPlayingClient)),
        getPID(framework.function(mr::clientGetProcessIdentifier)),
        getName(framework.function(mr::clientGetDisplayName)),
        getParent(framework.function(mr::clientGetParentAppBundleIdentifier)),
        getInfo(framework.function(mr::getNowPlayingInfoForPlayer)),
        getState(framework.function(mr::getPlaybackStateForPlayer)),
        getClients(framework.function(mr::getNowPlayingClients)) {}
  std::optional<MRMediaRemoteGetNowPlayingClientFunction> getClient;
  std::optional<MRNowPlayingClientGetProcessIdentifierFunction> getPID;
  std::optional<MRNowPlayingClientGetDisplayNameFunction> getName;
  std::optional<MRNowPlayingClientGetParentAppBundleIdentifierFunction> getParent;
  std::optional<MRMediaRemoteGetNowPlayingInfoForPlayerFunction> getInfo;
  std::optional<MRMediaRemoteGetPlaybackStateForPlayerFunction> getState;
  std::optional<MRMediaRemoteGetNowPlayingClientsFunction> getClients;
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
  if (auto getClients = f.getClients) {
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

// The running applications to examine, at most maximumCandidates, in this order: the
// user's choice, the system client, the player shown last, music applications, the
// reported clients.
std::vector<VirivNativePlayback::Application> gatherCandidates(
    const VirivNativePlayback& playback, const std::optional<VirivPlaybackSource::Selection>& selection,
    std::optional<int32_t> systemPID, std::optional<int32_t> selectedPID,
    const std::vector<int32_t>& clientPIDs) {
  auto& workspace = playback.workspace();
  std::vector<int32_t> candidatePIDs;
  if (selection) candidatePIDs.push_back(selection->pid);
  if (systemPID) candidatePIDs.push_back(*systemPID);
  if (selectedPID) candidatePIDs.push_back(*selectedPID);
  for (const auto& app : workspace.runningApplications()) {
    if (isMusicByOwnBundle(playback, *app)) candidatePIDs.push_back(app->processIdentifier());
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
std::optional<Candidate> describe(const VirivNativePlayback& playback,
                                  const VirivNativePlayback::Application& app,
                                  const std::map<int32_t, Details>& details) {
  if (app->isTerminated()) return std::nullopt;
  const auto resolved = playback.resolvedBundleIdentifier(*app);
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
  const bool music = playback.isMusicApp(*app, target.applicationBundleIdentifier);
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
    auto candidate = describe(playback, app, details);
    if (!candidate) continue;
    const int32_t pid = candidate->first.pid;
    const bool running = stillRunning(playback, pid, candidate->first.bundleIdentifier);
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
void addCommandRules(const MediaRemoteBinding& framework, VirivNativePlayback::Target& target,
                     std::optional<int32_t> systemPID) {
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
    target.allowsDirectCommands = framework.stringConstant(mr::option::nowPlayingContentItemID).has_value();
    target.requiresCurrentPlayer = false;
  } else {
    const bool current = systemPID && *systemPID == target.pid;
    target.allowsDirectCommands = current;
    target.requiresCurrentPlayer = current;
  }
}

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
// kept for releaseDelay, a quit one is dropped at once) and publishes the
// sources: those with a track, and the chosen one while it counts down.
Applied applyChoice(const VirivNativePlayback& playback, VirivNativePlayback::State& state,
                    const std::vector<Candidate>& candidates, platform::foundation::Duration now) {
  std::lock_guard guard(state.lock);
  if (state.selection) {
    const auto& chosen = *state.selection;
    const bool stale = !stillRunning(playback, chosen.pid, chosen.bundleIdentifier);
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

std::optional<VirivNativePlayback::Target> VirivNativePlayback::select() {
  auto& state = *state_;
  const Functions f(framework_);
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
  const auto applications =
      gatherCandidates(*this, choice.selection, systemPID, choice.selectedPID, clientPIDs);
  const auto candidates = readCandidates(*this, f, run, applications, details);
  const auto applied = applyChoice(*this, state, candidates, scheduler_.clock().uptime());
  auto target = rank(candidates, applied, systemPID, includeOtherPlayers_);
  if (target) addCommandRules(framework_, *target, systemPID);
  return target;
}

}  // namespace oxmere::nowplaying
