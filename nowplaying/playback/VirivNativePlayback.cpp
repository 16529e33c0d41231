/*
 * Keeps the record of which player is shown and commanded, and wraps the framework calls that read
 * from one player. publish stores a target with its track identity and context; target,
 * sourceReply, pendingRelease and published read the shared state back under one lock, while
 * choose and updatePlayPauseCommand change parts of it. Framework functions are looked up through
 * the binding at the time of the call, and a failed lookup yields an empty result. Reads of a
 * single player answer through a completion, whereas currentPlayerPID blocks on a ReplyBox.
 */
#include "nowplaying/playback/VirivNativePlayback.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/ReplyBox.h"
#include "nowplaying/playback/VirivNativePlaybackInternal.h"
#include "nowplaying/protocol/VirivPlaybackCommand.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/WhiteSpace.h"
#include "platform/media/MediaRemote.h"
#include "platform/objc/Runtime.h"
#include "platform/workspace/Bundle.h"
#include "platform/workspace/Workspace.h"

namespace oxmere::nowplaying {

namespace objc = platform::objc;
using platform::workspace::RunningApplication;
using platform::workspace::Workspace;
using namespace playback_internal;

namespace {

std::string trimmed(const std::string& text) {
  return std::string(platform::foundation::trimmingWhiteSpace(text));
}

}  // namespace

// A title made up of white space counts as none, which matches the rule Identity::of applies to
// the published JSON.
bool playback_internal::hasTitle(const objc::NSDictionary* info) {
  if (info == nullptr) return false;
  auto title = objc::stringValue(info->objectForKey(mr::info::title));
  return title && !trimmed(*title).empty();
}

bool playback_internal::isPlayingRate(const objc::NSDictionary* info) {
  if (info == nullptr) return false;
  auto rate = objc::numericValue(info->objectForKey(mr::info::playbackRate));
  return rate && *rate > 0;
}

// States outside 1 to 4, 0 included, give nothing, so a caller can tell an unknown state from a
// stopped player.
std::optional<bool> playback_internal::stateIsPlaying(uint32_t state) {
  if (state == 1) return true;
  if (state >= 2 && state <= 4) return false;
  return std::nullopt;
}

// The pid alone is not enough: the system can give it to another process once the application
// quits. Comparing the resolved bundle identifier as well catches that case, and an application
// without a resolvable identifier counts as not running.
bool playback_internal::stillRunning(const VirivNativePlayback& playback, int32_t pid,
                                     const std::string& bundleIdentifier) {
  auto app = playback.workspace().runningApplication(pid);
  if (!app || app->isTerminated()) return false;
  auto resolved = playback.resolvedBundleIdentifier(*app);
  return resolved && *resolved == bundleIdentifier;
}

bool VirivNativePlayback::isRunning(const Target& target) const {
  return stillRunning(*this, target.pid, target.bundleIdentifier);
}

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
  // The framework key is consulted only when "itemIdentifier" is missing or not a string. A string
  // that is present but fails validation leads to the metadata below, not to this second key.
  if (!item) item = text(mr::info::contentItemIdentifier);
  // With a valid item identifier the metadata stays empty, so a title or duration corrected later
  // during the same item does not make it a different track.
  if (item && VirivPlaybackCommand::validIdentifier(*item)) return Identity{item, {}};
  std::string duration;
  auto it = info.find(mr::info::duration);
  if (it != info.end() && it->is_number()) {
    const double value = it->get<double>();
    // Rounding hides small differences between reports: 215.2 and 215.4 both become "215".
    // Infinite and NaN values are kept from llround, which has no meaningful result for them, and
    // leave the duration empty.
    if (std::isfinite(value)) duration = std::to_string(static_cast<long long>(std::llround(value)));
  }
  return Identity{std::nullopt,
                  {title, text(mr::info::artist).value_or(""), text(mr::info::album).value_or(""), duration}};
}

std::optional<std::string> VirivNativePlayback::resolvedBundleIdentifier(
    const RunningApplication& app) const {
  std::optional<std::string> identifier = app.bundleIdentifier();
  // The bundle on disk is read only when the application itself reports no identifier. One that is
  // reported but invalid ends in nothing at the check below, without trying the bundle.
  if (!identifier && app.bundleURL()) {
    if (auto bundle = workspace_.bundle(*app.bundleURL())) {
      identifier = bundle->bundleIdentifier();
    }
  }
  if (identifier && !VirivPlaybackCommand::validIdentifier(*identifier)) return std::nullopt;
  return identifier;
}

namespace {

std::optional<std::string> categoryOf(Workspace& workspace, const RunningApplication& app) {
  if (!app.bundleURL()) return std::nullopt;
  auto bundle = workspace.bundle(*app.bundleURL());
  if (!bundle) return std::nullopt;
  return objc::stringValue(bundle->objectForInfoDictionaryKey("LSApplicationCategoryType"));
}

}  // namespace

bool playback_internal::isMusicByOwnBundle(const VirivNativePlayback& playback,
                                           const RunningApplication& app) {
  // The string views passed below point into these two locals, so both must stay alive until the
  // call returns.
  const auto resolved = playback.resolvedBundleIdentifier(app);
  const auto category = categoryOf(playback.workspace(), app);
  // No parent identifier is passed, so the application is judged by its own identifier and
  // category alone; isMusicApp is the variant that takes the parent into account.
  return VirivPlaybackSource::isMusicApplication(
      resolved ? std::optional<std::string_view>(*resolved) : std::nullopt, std::nullopt,
      category ? std::optional<std::string_view>(*category) : std::nullopt);
}

bool VirivNativePlayback::isMusicApp(const RunningApplication& app,
                                     const std::optional<std::string>& parentBundleIdentifier) const {
  const auto resolved = resolvedBundleIdentifier(app);
  const auto category = categoryOf(workspace_, app);
  return VirivPlaybackSource::isMusicApplication(
      resolved ? std::optional<std::string_view>(*resolved) : std::nullopt,
      parentBundleIdentifier ? std::optional<std::string_view>(*parentBundleIdentifier) : std::nullopt,
      category ? std::optional<std::string_view>(*category) : std::nullopt);
}

VirivNativePlayback::Object VirivNativePlayback::playerPath(const std::string& bundleIdentifier,
                                                            int32_t pid) {
  objc::Class* pathClass = objc::NSClassFromString(mr::cls::playerPath);
  objc::Class* clientClass = objc::NSClassFromString(mr::cls::client);
  // The classes and methods are looked up at run time, so each message is checked before it is
  // sent. A null result tells the caller that no path can be built for this player.
  if (pathClass == nullptr || clientClass == nullptr) return nullptr;
  if (!mr::classMethod(pathClass, mr::method::localPlayerPath)) return nullptr;
  if (!mr::instanceMethod(clientClass, mr::method::initWithBundleIdentifier)) return nullptr;
  if (!mr::classMethod(clientClass, mr::method::alloc)) return nullptr;

  auto local = objc::msgSend<Object>(pathClass, mr::method::localPlayerPath.selector);
  if (!mr::respondsWith(local.get(), mr::method::copy)) return nullptr;
  // The setters below change the path, so they work on a copy and leave the object returned by
  // localPlayerPath as it was.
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
  // The pid is set before the client is handed to the path, so the path receives a client that is
  // already complete.
  objc::msgSend(client.get(), mr::method::setProcessIdentifier.selector, pid);
  objc::msgSend(path.get(), mr::method::setClient.selector, client);
  // A null player leaves the path naming the application without a particular player inside it.
  objc::msgSend(path.get(), mr::method::setPlayer.selector, nullptr);
  return path;
}

void VirivNativePlayback::readInfo(const Target& target, bool artwork,
                                   const std::shared_ptr<platform::dispatch::Queue>& queue,
                                   InfoCompletion completion) const {
  auto function = framework_.function(mr::getNowPlayingInfoForPlayer);
  // On this branch the completion runs before readInfo returns, on the caller's thread. A caller
  // must therefore not hold a lock that its completion also takes.
  if (!isRunning(target) || !function) {
    completion(nullptr);
    return;
  }
  // Looked up before the read and captured by the reply block. When it is missing, the info is
  // still delivered, just without artwork data.
  auto copyImage = framework_.function(mr::artworkCopyImageData);
  (*function)(target.path.get(), artwork, queue,
              [completion = std::move(completion), copyImage](MRObject info, MRObject art) {
                auto* dictionary = objc::as<objc::NSDictionary>(info);
                if (dictionary == nullptr) {
                  completion(nullptr);
                  return;
                }
                // Artwork is added to a copy, so the dictionary that belongs to the framework is
                // not modified.
                auto copy = dictionary->mutableCopy();
                if (art != nullptr && copyImage) {
                  // The copy function hands over a reference the caller owns; adopt takes it over
                  // without retaining again, so it is released once. Data of another type is
                  // dropped and the rest of the info is still delivered.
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
                                            std::function<void(std::optional<bool>)> completion) const {
  auto function = framework_.function(mr::getPlaybackStateForPlayer);
  // Nothing stands for both a player that is gone and a state that stateIsPlaying does not
  // recognise, so a caller cannot tell the two apart.
  if (!isRunning(target) || !function) {
    completion(std::nullopt);
    return;
  }
  (*function)(target.path.get(), queue,
              [completion = std::move(completion)](uint32_t state) { completion(stateIsPlaying(state)); });
}

void VirivNativePlayback::supportedCommands(const Target& target,
                                            const std::shared_ptr<platform::dispatch::Queue>& queue,
                                            std::function<void(Object)> completion) const {
  // Unlike the two reads above, this one does not check that the application still runs; it relies
  // on the path alone.
  auto function = framework_.function(mr::getSupportedCommandsForPlayer);
  if (!function) {
    completion(nullptr);
    return;
  }
  (*function)(target.path.get(), queue, [completion = std::move(completion)](MRObject commands) {
    // The reply arrives as a bare pointer, so it is retained to stay valid in the completion's
    // hands. A reply that is not an array becomes null.
    completion(objc::as<objc::NSArray>(commands) ? Object::retain(commands) : nullptr);
  });
}

std::optional<int32_t> VirivNativePlayback::currentPlayerPID() {
  auto getClient = framework_.function(mr::getNowPlayingClient);
  auto getPID = framework_.function(mr::clientGetProcessIdentifier);
  if (!getClient || !getPID) return std::nullopt;
  // Shared with the reply block, because a reply may arrive after the wait has ended and still
  // needs a live box to write to.
  auto box = std::make_shared<ReplyBox<int32_t>>(scheduler_);
  (*getClient)(callbacks(), [box, getPID](MRObject client) {
    if (client != nullptr) {
      box->put((*getPID)(client));
    } else {
      // Without a client the waiter is released at once instead of sitting out the full
      // systemClientWait.
      box->done();
    }
  });
  return box->wait(systemClientWait);
}

VirivNativePlayback::VirivNativePlayback(platform::dispatch::Scheduler& scheduler,
                                         MediaRemoteBinding framework, Workspace& workspace)
    : scheduler_(scheduler),
      framework_(framework),
      workspace_(workspace),
      state_(std::make_shared<State>()) {}

VirivNativePlayback::~VirivNativePlayback() = default;

const std::shared_ptr<platform::dispatch::Queue>& VirivNativePlayback::callbacks() const {
  // This method is const and may be called from several threads; call_once makes them all get the
  // same queue.
  std::call_once(callbacksMade_, [this] {
    callbacks_ = platform::dispatch::Queue::create("com.oxmere.now-playing-selection-callbacks", scheduler_);
  });
  return callbacks_;
}

void VirivNativePlayback::choose(const std::optional<VirivPlaybackSource::Selection>& selection) {
  auto& state = *state_;
  std::lock_guard guard(state.lock);
  if (selection) {
    // The choice is checked against the sources listed at this moment, under the same lock, so one
    // made from an outdated list is ignored. Returning to automatic needs no check.
    const bool listed = std::any_of(state.sources.begin(), state.sources.end(), [&](const auto& source) {
      return source.selection() == *selection && source.hasTrack;
    });
    if (!listed) return;
  }
  state.selection = selection;
  // A countdown started for the earlier choice must not drop the new one.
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

std::optional<platform::foundation::Duration> VirivNativePlayback::pendingRelease() {
  auto& state = *state_;
  std::lock_guard guard(state.lock);
  // releaseAt is a point on the scheduler's uptime clock, not a remaining time: at uptime 100 a
  // release due in 5 s is returned as 105. Once the deadline has passed the result is nothing,
  // although the choice itself is not dropped here.
  if (state.selection && state.releaseAt && *state.releaseAt > scheduler_.clock().uptime()) {
    return state.releaseAt;
  }
  return std::nullopt;
}

int32_t VirivNativePlayback::playPauseCommand(const nlohmann::json& info) {
  double rate = 2;
  bool known = false;
  auto playing = info.find("isPlaying");
  // A Boolean "isPlaying" takes precedence over the playback rate, which is read only when that
  // flag is missing or of another type.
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
  // Rate 0.5 with "canPause" gives 1, and rate 0 with "canPlay" gives 0. A negative rate, or a
  // flag that is missing or false, falls through to toggle.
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
    // A target whose info has no title is still recorded, so target() can return it, but without a
    // context there is nothing for validatedTarget to match.
    state.selected = target;
    state.identity.reset();
    state.context.reset();
    return std::nullopt;
  }
  // The path is left out of the comparison: a rebuilt path for the same pid, bundle and track
  // keeps its revision, and the new path is stored below.
  const bool same = state.selected && state.selected->pid == target->pid &&
                    state.selected->bundleIdentifier == target->bundleIdentifier &&
                    state.identity == identity && state.context;
  // Moving from track A to B and back to A yields three different revisions, because only the last
  // publication is compared.
  if (!same) state.context = VirivPlaybackContext{target->pid, platform::foundation::UUID::random()};
  Target recorded = *target;
  // The item always comes from the identity just computed, so an item identifier the caller left
  // in the target cannot outlive its track.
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
  // The info may have been read before another publication took place. Comparing player and
  // identity under the lock stops an old reply from overwriting the command of a newer track; the
  // context is left unchanged.
  if (state.selected && state.selected->path == target.path && state.selected->pid == target.pid &&
      state.selected->bundleIdentifier == target.bundleIdentifier && state.identity == identity) {
    state.selected->playPauseCommand = playPauseCommand(info);
  }
}

VirivNativePlayback::Published VirivNativePlayback::published() {
  auto& state = *state_;
  std::lock_guard guard(state.lock);
  // The three values are copied while the lock is held, so the caller can go on to wait for the
  // framework without blocking publications.
  return {state.selected, state.identity, state.context};
}

}  // namespace oxmere::nowplaying
