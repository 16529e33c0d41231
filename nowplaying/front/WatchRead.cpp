/*
 * Selects a player, asks for its info, state and capabilities in parallel, and publishes the
 * combined result as one line. Replies arrive on a queue made for the read and fill a shared
 * object while the reading thread waits. Only missing info stops the read; late state or
 * capabilities are left out. After the line is written, the queue reader is told which item is
 * shown.
 */
#include "nowplaying/front/WatchRead.h"

#include <memory>
#include <optional>

#include "nowplaying/front/NowPlayingRead.h"
#include "nowplaying/front/NowPlayingRuntime.h"
#include "nowplaying/playback/VirivNativePlayback.h"
#include "nowplaying/protocol/Emit.h"
#include "nowplaying/queue/VirivNativeQueue.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"

namespace oxmere::nowplaying {

namespace {

namespace objc = platform::objc;
using platform::dispatch::Group;
using platform::dispatch::Queue;
using Target = VirivNativePlayback::Target;

constexpr platform::foundation::Duration commandsWait{0.2};
constexpr platform::foundation::Duration stateWait{0.2};

// The groups a watch read waits on: the info is required, the rest only waited for.
struct Waits {
  explicit Waits(platform::dispatch::Scheduler& scheduler)
      : info(Group::create(scheduler)), state(Group::create(scheduler)), commands(Group::create(scheduler)) {}
  std::shared_ptr<Group> info;
  std::shared_ptr<Group> state;
  std::shared_ptr<Group> commands;
};

void publishNothing(NowPlayingRuntime& runtime) {
  // Clears the published target. The artwork is forgotten too, so the next player's read sends its
  // artwork in full and not as unchanged.
  runtime.playback().publish(std::nullopt);
  forgetPreviousArtwork(runtime.watch());
  auto output = runtime.playback().sourceReply();
  output["isPlaying"] = false;
  runtime.emit(output);
  // Nothing shown: a queue being shown is re-read and found unavailable.
  runtime.queue().observe(std::nullopt);
}

void askInfo(NowPlayingRuntime& runtime, const Target& target, const std::shared_ptr<Queue>& queue,
             const std::shared_ptr<NowPlayingRead>& read, const Waits& waits) {
  waits.info->enter();
  runtime.playback().readInfo(
      target, true, queue,
      [&watch = runtime.watch(), read, group = waits.info](objc::Ref<objc::NSDictionary> info) {
        takeInfo(*read, info.get(), &watch);
        group->leave();
      });
  {
    // The info callback may already be running on the read's queue, so these writes need the lock
    // as well.
    std::lock_guard guard(read->lock);
    read->output["pid"] = target.pid;
    // Prefers the application's own bundle identifier, and falls back to the target's when there
    // is none.
    read->output["displayID"] = target.applicationBundleIdentifier.value_or(target.bundleIdentifier);
  }
}

void askState(VirivNativePlayback& playback, const Target& target, const std::shared_ptr<Queue>& queue,
              const std::shared_ptr<NowPlayingRead>& read, const Waits& waits) {
  waits.state->enter();
  playback.readPlaybackState(target, queue, [read, group = waits.state](std::optional<bool> playing) {
    // An unknown state sets nothing here, so the key is not forced to false.
    if (playing) read->set("isPlaying", *playing);
    group->leave();
  });
}

// The play/pause command is settled as soon as the capabilities are known, and again
// from the whole line before it is written.
void askCommands(VirivNativePlayback& playback, const Target& target, const std::shared_ptr<Queue>& queue,
                 const std::shared_ptr<NowPlayingRead>& read, const Waits& waits) {
  // Returns before entering the group, so the later wait has nothing to wait for.
  if (!commandInfoAvailable(playback.framework())) return;
  waits.commands->enter();
  playback.supportedCommands(
      target, queue, [&playback, read, group = waits.commands, target](objc::Ref<objc::NSObject> list) {
        if (!list) {
          group->leave();
          return;
        }
        takeCommands(playback.framework(), *read, list.get());
        // Left before the play/pause update, so the waiting reader is not held up by it. The
        // update works on a copy of what has arrived so far.
        group->leave();
        playback.updatePlayPauseCommand(target, read->take().output);
      });
}

// Publishes the read under a playback revision and adds what only watch mode says.
void publishRead(NowPlayingRuntime& runtime, const Target& target, NowPlayingRead::Taken taken) {
  auto& playback = runtime.playback();
  auto& output = taken.output;
  // May give no context; the line is then written without a revision and without
  // "canSendCommandsDirectly".
  auto context = playback.publish(target, output);
  if (context) {
    output["playbackRevision"] = context->revision.uuidString();
    auto recorded = playback.target();
    // Direct commands need permission plus a way to pin the track: with allowsDirectCommands true,
    // no item identifier and requiresCurrentPlayer false, the result is false.
    output["canSendCommandsDirectly"] =
        recorded && recorded->allowsDirectCommands &&
        (recorded->itemIdentifier.has_value() || recorded->requiresCurrentPlayer);
  }
  settleReadPosition(runtime, output, taken.sample,
                     context ? std::optional<platform::foundation::UUID>(context->revision) : std::nullopt);
  playback.updatePlayPauseCommand(target, output);
  // Merged last, so on a shared key the source reply's value wins.
  output.update(playback.sourceReply());
  emitRead(runtime, output, taken.artwork);
  // The queue follows what was just shown: this player, and the item this read took.
  runtime.queue().observe(taken.item ? std::optional<VirivNativeQueue::Identity>({target.pid, *taken.item})
                                     : std::nullopt);
}

}  // namespace

void readWatchedPlayer(NowPlayingRuntime& runtime) {
  if (!nowPlayingInfoAvailable(runtime)) return;
  auto& playback = runtime.playback();
  auto& watch = runtime.watch();
  auto target = playback.select();
  // Done before the check for a target, so the release still triggers a later read when nothing is
  // shown now.
  if (auto moment = playback.pendingRelease(); moment && watch.readAt) watch.readAt(*moment);
  if (!target) {
    publishNothing(runtime);
    return;
  }
  auto& scheduler = runtime.scheduler();
  auto queue = Queue::create("com.oxmere.now-playing-adapter", scheduler);
  auto read = std::make_shared<NowPlayingRead>();
  Waits waits(scheduler);
  askInfo(runtime, *target, queue, read, waits);
  askState(playback, *target, queue, read, waits);
  askCommands(playback, *target, queue, read, waits);
  if (!waits.info->wait(watchInfoWait)) {
    runtime.emit({{"error", "metadata timeout"}});
    runtime.exit(1);
    return;
  }
  // The results of both waits are ignored: whatever has arrived by then is published.
  waits.commands->wait(commandsWait);
  waits.state->wait(stateWait);
  publishRead(runtime, *target, read->take());
}

}  // namespace oxmere::nowplaying
