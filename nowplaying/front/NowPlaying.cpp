#include "nowplaying/front/NowPlaying.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nowplaying/front/NowPlayingRuntime.h"
#include "nowplaying/front/PlaybackCommandDispatch.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/playback/PlaybackPosition.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/protocol/Emit.h"
#include "nowplaying/protocol/VirivPlaybackCommandFramer.h"
#include "nowplaying/queue/VirivNativeQueue.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/WorkItem.h"
#include "platform/media/MediaRemote.h"
#include "platform/workspace/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

namespace {

namespace objc = platform::objc;
using platform::dispatch::Group;
using platform::dispatch::Queue;
using Target = VirivNativePlayback::Target;

constexpr double watchInfoWait = 2.0;
constexpr double commandsWait = 0.2;
constexpr double stateWait = 0.2;
constexpr double debounce = 0.12;

template <typename F>
std::optional<F> bind(const char* name) {
  return MediaRemoteBinding::function<F>(MediaRemoteBinding::handle(), name);
}

// What one read gathers from the framework's replies.
struct Read {
  std::mutex lock;
  nlohmann::json output = nlohmann::json::object();
  std::optional<PlaybackSample> sample;
  // Written as "artworkBase64" straight into the line, never copied into `output`.
  objc::Ref<objc::NSData> artwork;
};

void takeInfo(NowPlayingRuntime::Watch& state, Read& read, const objc::NSDictionary* info, bool watch) {
  const bool usable = info != nullptr && info->hasOnlyStringKeys();
  const auto value = [&](const char* key) -> objc::NSObject* {
    return usable ? info->objectForKey(key) : nullptr;
  };
  std::unique_lock guard(read.lock);
  auto& out = read.output;
  if (watch) {
    if (auto item = objc::stringValue(value("kMRMediaRemoteNowPlayingInfoContentItemIdentifier"))) {
      out["itemIdentifier"] = *item;
    }
  }
  for (const char* key : {"kMRMediaRemoteNowPlayingInfoTitle", "kMRMediaRemoteNowPlayingInfoArtist",
                          "kMRMediaRemoteNowPlayingInfoAlbum"}) {
    if (auto text = objc::stringValue(value(key))) out[key] = *text;
  }
  if (auto duration = objc::numericValue(value("kMRMediaRemoteNowPlayingInfoDuration"))) {
    out["kMRMediaRemoteNowPlayingInfoDuration"] = *duration;
  }
  if (auto elapsed = objc::numericValue(value("kMRMediaRemoteNowPlayingInfoElapsedTime"))) {
    PlaybackSample sample{*elapsed, std::nullopt};
    if (auto* date = objc::as<objc::NSDate>(value("kMRMediaRemoteNowPlayingInfoTimestamp"))) {
      sample.timestamp = date->date();
    }
    read.sample = sample;
  }
  if (auto rate = objc::numericValue(value("kMRMediaRemoteNowPlayingInfoPlaybackRate"))) {
    out["kMRMediaRemoteNowPlayingInfoPlaybackRate"] = *rate;
  }
  auto* artwork = objc::as<objc::NSData>(value("kMRMediaRemoteNowPlayingInfoArtworkData"));
  if (!watch && artwork == nullptr) return;
  bool unchanged = false;
  if (watch && artwork != nullptr) {
    std::lock_guard artworkGuard(state.artworkLock);
    unchanged = state.previousArtwork && state.previousArtwork->bytes() == artwork->bytes();
  }
  if (unchanged) {
    out["artworkUnchanged"] = true;
  } else if (artwork != nullptr && artwork->length() >= 1 && artwork->length() <= maximumArtworkBytes) {
    read.artwork = objc::Ref<objc::NSData>::retain(artwork);
  }
  if (watch) {
    std::lock_guard artworkGuard(state.artworkLock);
    state.previousArtwork = objc::Ref<objc::NSData>::retain(artwork);
  }
}

void takeCommands(Read& read, const objc::NSObject* commands) {
  auto* list = objc::as<objc::NSArray>(commands);
  if (list == nullptr) return;
  auto getCommand = bind<MRMediaRemoteCommandInfoGetCommandFunction>("MRMediaRemoteCommandInfoGetCommand");
  auto getEnabled = bind<MRMediaRemoteCommandInfoGetEnabledFunction>("MRMediaRemoteCommandInfoGetEnabled");
  if (!getCommand || !getEnabled) return;
  const auto supports = [&](int32_t command) {
    for (const auto& info : list->objects()) {
      if ((*getCommand)(info.get()) == command && (*getEnabled)(info.get())) return true;
    }
    return false;
  };
  const bool positionOption =
      MediaRemoteBinding::stringConstant("kMRMediaRemoteOptionPlaybackPosition").has_value();
  std::lock_guard guard(read.lock);
  read.output["canPlay"] = supports(MRMediaRemoteCommandPlay);
  read.output["canPause"] = supports(MRMediaRemoteCommandPause);
  read.output["canSeek"] = positionOption && supports(MRMediaRemoteCommandSeekToPlaybackPosition);
  read.output["canSkipNext"] = supports(MRMediaRemoteCommandNextTrack);
  read.output["canSkipPrevious"] = supports(MRMediaRemoteCommandPreviousTrack);
}

void publishNothing(NowPlayingRuntime& runtime) {
  runtime.playback().publish(std::nullopt);
  {
    std::lock_guard guard(runtime.watch().artworkLock);
    runtime.watch().previousArtwork = nullptr;
  }
  auto output = runtime.playback().sourceReply();
  output["isPlaying"] = false;
  emit(output);
  // No pid or item: a queue being shown is re-read and found unavailable.
  runtime.queue().observe(nlohmann::json::object());
}

// Bytes from standard input, waiting while none are there: the count, 0 at its end,
// -1 when it cannot be read. A host may have made it non-blocking, and a signal may
// interrupt the read; neither is the end of input.
ssize_t readInput(char* buffer, size_t size) {
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, size);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

void oxmereNowPlayingGet(NowPlayingRuntime& runtime) {
  const auto getNowPlayingInfo =
      bind<MRMediaRemoteGetNowPlayingInfoFunction>("MRMediaRemoteGetNowPlayingInfo");
  if (!getNowPlayingInfo) {
    emit({{"error", "MRMediaRemoteGetNowPlayingInfo unavailable"}});
    return;
  }
  const bool watch = runtime.watching();
  auto& playback = runtime.playback();
  auto& watchState = runtime.watch();
  std::optional<Target> target;
  if (watch) {
    target = playback.select();
    if (auto moment = playback.pendingRelease(); moment && watchState.readAt) watchState.readAt(*moment);
    if (!target) {
      publishNothing(runtime);
      return;
    }
  }

  auto& scheduler = runtime.scheduler();
  auto queue = Queue::create("com.oxmere.now-playing-adapter", scheduler);
  auto infoGroup = Group::create(scheduler);
  auto stateGroup = Group::create(scheduler);
  auto commandsGroup = Group::create(scheduler);
  auto read = std::make_shared<Read>();

  infoGroup->enter();
  if (watch) {
    VirivNativePlayback::readInfo(*target, true, queue,
                                  [&watchState, read, infoGroup](objc::Ref<objc::NSDictionary> info) {
                                    takeInfo(watchState, *read, info.get(), true);
                                    infoGroup->leave();
                                  });
    {
      std::lock_guard guard(read->lock);
      read->output["pid"] = target->pid;
      read->output["displayID"] = target->applicationBundleIdentifier.value_or(target->bundleIdentifier);
    }
    stateGroup->enter();
    VirivNativePlayback::readPlaybackState(*target, queue, [read, stateGroup](std::optional<bool> playing) {
      if (playing) {
        std::lock_guard guard(read->lock);
        read->output["isPlaying"] = *playing;
      }
      stateGroup->leave();
    });
    if (bind<MRMediaRemoteCommandInfoGetCommandFunction>("MRMediaRemoteCommandInfoGetCommand") &&
        bind<MRMediaRemoteCommandInfoGetEnabledFunction>("MRMediaRemoteCommandInfoGetEnabled")) {
      commandsGroup->enter();
      VirivNativePlayback::supportedCommands(
          *target, queue, [&playback, read, commandsGroup, target](objc::Ref<objc::NSObject> list) {
            if (!list) {
              commandsGroup->leave();
              return;
            }
            takeCommands(*read, list.get());
            commandsGroup->leave();
            nlohmann::json copy;
            {
              std::lock_guard guard(read->lock);
              copy = read->output;
            }
            playback.updatePlayPauseCommand(*target, copy);
          });
    }
  } else {
    (*getNowPlayingInfo)(queue, [&watchState, read, infoGroup](MRObject info) {
      takeInfo(watchState, *read, objc::as<objc::NSDictionary>(info), false);
      infoGroup->leave();
    });
    if (auto getPID = bind<MRMediaRemoteGetNowPlayingApplicationPIDFunction>(
            "MRMediaRemoteGetNowPlayingApplicationPID")) {
      infoGroup->enter();
      (*getPID)(queue, [read, infoGroup](int32_t pid) {
        {
          std::lock_guard guard(read->lock);
          read->output["pid"] = pid;
        }
        infoGroup->leave();
      });
    }
    if (auto getDisplayID = bind<MRMediaRemoteGetNowPlayingApplicationDisplayIDFunction>(
            "MRMediaRemoteGetNowPlayingApplicationDisplayID")) {
      infoGroup->enter();
      (*getDisplayID)(queue, [read, infoGroup](MRObject identifier) {
        if (auto text = objc::stringValue(identifier)) {
          std::lock_guard guard(read->lock);
          read->output["displayID"] = *text;
        }
        infoGroup->leave();
      });
    }
    if (auto getIsPlaying = bind<MRMediaRemoteGetNowPlayingApplicationIsPlayingFunction>(
            "MRMediaRemoteGetNowPlayingApplicationIsPlaying")) {
      infoGroup->enter();
      (*getIsPlaying)(queue, [read, infoGroup](bool playing) {
        {
          std::lock_guard guard(read->lock);
          read->output["isPlaying"] = playing;
        }
        infoGroup->leave();
      });
    }
  }

  if (!infoGroup->wait(watch ? watchInfoWait : oneShotInfoWait)) {
    emit({{"error", "metadata timeout"}});
    if (watch) std::_Exit(1);
    return;
  }
  if (watch) {
    commandsGroup->wait(commandsWait);
    stateGroup->wait(stateWait);
  }

  nlohmann::json output;
  std::optional<PlaybackSample> sample;
  objc::Ref<objc::NSData> artwork;
  {
    std::lock_guard guard(read->lock);
    output = read->output;
    sample = read->sample;
    artwork = read->artwork;
  }
  std::optional<VirivPlaybackContext> context;
  if (watch) {
    context = playback.publish(target, output);
    if (context) {
      output["playbackRevision"] = context->revision.uuidString();
      auto recorded = playback.target();
      output["canSendCommandsDirectly"] =
          recorded && recorded->allowsDirectCommands &&
          (recorded->itemIdentifier.has_value() || recorded->requiresCurrentPlayer);
    }
  }
  if (!sample) {
    runtime.positions().forget();
  } else {
    runtime.positions().settle(
        output, *sample,
        context ? std::optional<platform::foundation::UUID>(context->revision) : std::nullopt,
        runtime.clock().now());
  }
  if (watch) {
    playback.updatePlayPauseCommand(*target, output);
    output.update(playback.sourceReply());
  }
  std::vector<Base64Entry> pictures;
  if (artwork) pictures.push_back({"artworkBase64", artwork->bytes()});
  emit(output, pictures);
  if (watch) runtime.queue().observe(output);
}

namespace {

// The framework notifications that call for a new read.
std::vector<std::string> watchedNotifications() {
  std::vector<std::string> names;
  if (auto name =
          MediaRemoteBinding::stringConstant("kMRMediaRemotePlayerPlaybackStateDidChangeNotification")) {
    names.push_back(*name);
  }
  for (const char* name : {"kMRMediaRemoteNowPlayingInfoDidChangeNotification",
                           "kMRMediaRemoteNowPlayingApplicationDidChangeNotification",
                           "kMRMediaRemoteNowPlayingApplicationIsPlayingDidChangeNotification",
                           "kMRMediaRemotePlayerNowPlayingInfoDidChangeNotification",
                           "kMRMediaRemoteNowPlayingPlayerStateDidChange",
                           "kMRMediaRemoteNowPlayingApplicationClientStateDidChange",
                           "kMRMediaRemotePlayerIsPlayingDidChangeNotification"}) {
    names.emplace_back(name);
  }
  return names;
}

// Every change, and every moment a release countdown ends, asks for a read; reads
// asked for within `debounce` of each other are one read.
void observeChanges(NowPlayingRuntime& runtime, const std::shared_ptr<Queue>& main) {
  auto& watch = runtime.watch();
  watch.refresh = [&runtime, &watch] {
    if (watch.pending) watch.pending->cancel();
    watch.pending = platform::dispatch::WorkItem::create([&runtime] { oxmereNowPlayingGet(runtime); });
    watch.queue->asyncAfter(debounce, watch.pending);
  };
  watch.readAt = [&runtime, &watch, main](double moment) {
    const double delay = std::max(0.0, moment - runtime.clock().uptime());
    main->asyncAfter(delay, [&watch] { watch.refresh(); });
  };

  auto& center = platform::workspace::NotificationCenter::defaultCenter();
  for (const auto& name : watchedNotifications()) {
    watch.observers.emplace_back(
        &center, center.addObserver(name, nullptr, main, [&watch](const auto&) { watch.refresh(); }));
  }
  auto& workspaceCenter = platform::workspace::Workspace::shared().notificationCenter();
  watch.observers.emplace_back(
      &workspaceCenter,
      workspaceCenter.addObserver(platform::workspace::NSWorkspaceDidTerminateApplicationNotification,
                                  nullptr, main, [&watch](const auto&) { watch.refresh(); }));
}

}  // namespace

bool startWatching(NowPlayingRuntime& runtime) {
  const auto registerForNotifications = bind<MRMediaRemoteRegisterForNowPlayingNotificationsFunction>(
      "MRMediaRemoteRegisterForNowPlayingNotifications");
  if (!registerForNotifications) {
    emit({{"error", "notifications unavailable"}});
    return false;
  }
  runtime.watching() = true;
  auto& scheduler = runtime.scheduler();
  auto main = scheduler.mainQueue();
  (*registerForNotifications)(main);

  auto& watch = runtime.watch();
  watch.queue = Queue::create("com.oxmere.now-playing-watch", scheduler);
  observeChanges(runtime, main);
  watch.queue->async([&runtime] { oxmereNowPlayingGet(runtime); });
  return true;
}

void takeInput(NowPlayingRuntime& runtime, std::string bytes) {
  runtime.scheduler().mainQueue()->async([&runtime, bytes = std::move(bytes)] {
    auto& watch = runtime.watch();
    for (auto& request : watch.framer.append(bytes)) {
      if (!request) {
        emit({{"sent", false}});
      } else {
        watch.queue->async(
            [&runtime, request = std::move(*request)] { sendPlaybackCommand(runtime, request); });
      }
    }
  });
}

void oxmereNowPlayingWatch(NowPlayingRuntime& runtime) {
  if (!startWatching(runtime)) return;
  std::thread([&runtime] {
    for (;;) {
      char buffer[4096];
      const ssize_t count = readInput(buffer, sizeof buffer);
      if (count == 0) std::_Exit(0);  // end of input ends the process, also mid-read
      if (count < 0) std::_Exit(1);
      takeInput(runtime, std::string(buffer, static_cast<size_t>(count)));
    }
  }).detach();
  runtime.scheduler().runMain();
}

void oxmereNowPlayingWatchAll(NowPlayingRuntime& runtime) {
  runtime.playback().includeOtherPlayers() = true;
  oxmereNowPlayingWatch(runtime);
}
