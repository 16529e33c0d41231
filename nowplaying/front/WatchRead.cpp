#include "nowplaying/front/WatchRead.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "nowplaying/front/NowPlayingRead.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/protocol/Emit.h"
#include "nowplaying/queue/VirivNativeQueue.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"

namespace {

namespace objc = platform::objc;
using platform::dispatch::Group;
using platform::dispatch::Queue;
using Target = VirivNativePlayback::Target;

constexpr double commandsWait = 0.2;
constexpr double stateWait = 0.2;

std::function<void(double)>& refreshAt() {
  static auto* value = new std::function<void(double)>;
  return *value;
}

// The groups a watch read waits on: the info is required, the rest only waited for.
struct Waits {
  std::shared_ptr<Group> info = Group::create();
  std::shared_ptr<Group> state = Group::create();
  std::shared_ptr<Group> commands = Group::create();
};

void publishNothing() {
  VirivNativePlayback::publish(std::nullopt);
  forgetPreviousArtwork();
  auto output = VirivNativePlayback::sourceReply();
  output["isPlaying"] = false;
  emit(output);
  // No pid or item: a queue being shown is re-read and found unavailable.
  VirivNativeQueue::observe(nlohmann::json::object());
}

void askInfo(const Target& target, const std::shared_ptr<Queue>& queue,
             const std::shared_ptr<NowPlayingRead>& read, const Waits& waits) {
  waits.info->enter();
  VirivNativePlayback::readInfo(target, true, queue,
                                [read, group = waits.info](objc::Ref<objc::NSDictionary> info) {
                                  takeInfo(*read, info.get(), true);
                                  group->leave();
                                });
  {
    std::lock_guard guard(read->lock);
    read->output["pid"] = target.pid;
    read->output["displayID"] = target.applicationBundleIdentifier.value_or(target.bundleIdentifier);
  }
}

void askState(const Target& target, const std::shared_ptr<Queue>& queue,
              const std::shared_ptr<NowPlayingRead>& read, const Waits& waits) {
  waits.state->enter();
  VirivNativePlayback::readPlaybackState(target, queue,
                                         [read, group = waits.state](std::optional<bool> playing) {
                                           if (playing) read->set("isPlaying", *playing);
                                           group->leave();
                                         });
}

// The play/pause command is settled as soon as the capabilities are known, and again
// from the whole line before it is written.
void askCommands(const Target& target, const std::shared_ptr<Queue>& queue,
                 const std::shared_ptr<NowPlayingRead>& read, const Waits& waits) {
  if (!commandInfoAvailable()) return;
  waits.commands->enter();
  VirivNativePlayback::supportedCommands(
      target, queue, [read, group = waits.commands, target](objc::Ref<objc::NSObject> list) {
        if (!list) {
          group->leave();
          return;
        }
        takeCommands(*read, list.get());
        group->leave();
        VirivNativePlayback::updatePlayPauseCommand(target, read->take().output);
      });
}

// Publishes the read under a playback revision and adds what only watch mode says.
void publishRead(const Target& target, NowPlayingRead::Taken taken) {
  auto& output = taken.output;
  auto context = VirivNativePlayback::publish(target, output);
  if (context) {
    output["playbackRevision"] = context->revision.uuidString();
    auto recorded = VirivNativePlayback::target();
    output["canSendCommandsDirectly"] =
        recorded && recorded->allowsDirectCommands &&
        (recorded->itemIdentifier.has_value() || recorded->requiresCurrentPlayer);
  }
  settleReadPosition(output, taken.sample,
                     context ? std::optional<platform::foundation::UUID>(context->revision) : std::nullopt);
  VirivNativePlayback::updatePlayPauseCommand(target, output);
  output.update(VirivNativePlayback::sourceReply());
  emitRead(output, taken.artwork);
  VirivNativeQueue::observe(output);
}

}  // namespace

void setWatchRefreshAt(std::function<void(double)> at) { refreshAt() = std::move(at); }

void readWatchedPlayer() {
  if (!nowPlayingInfoAvailable()) return;
  auto target = VirivNativePlayback::select();
  if (auto moment = VirivNativePlayback::pendingRelease(); moment && refreshAt()) refreshAt()(*moment);
  if (!target) {
    publishNothing();
    return;
  }
  auto queue = Queue::create("com.oxmere.now-playing-adapter");
  auto read = std::make_shared<NowPlayingRead>();
  Waits waits;
  askInfo(*target, queue, read, waits);
  askState(*target, queue, read, waits);
  askCommands(*target, queue, read, waits);
  if (!waits.info->wait(watchInfoWait)) {
    emit({{"error", "metadata timeout"}});
    std::_Exit(1);
  }
  waits.commands->wait(commandsWait);
  waits.state->wait(stateWait);
  publishRead(*target, read->take());
}
