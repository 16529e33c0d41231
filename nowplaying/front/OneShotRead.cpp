/*
 * Asks the framework up to four questions at once and turns the replies into one output line. The
 * caller's thread blocks on a group while the replies run on a queue made for this read, filling a
 * shared object. Once every asked question is answered, a copy of that object is settled and
 * written; if the wait runs out, only an error line is.
 */
#include "nowplaying/front/OneShotRead.h"

#include <memory>

#include "nowplaying/framework/MediaRemoteNames.h"
#include "nowplaying/front/NowPlayingRead.h"
#include "nowplaying/front/NowPlayingRuntime.h"
#include "nowplaying/playback/MediaRemoteBinding.h"
#include "nowplaying/protocol/Emit.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"

namespace oxmere::nowplaying {

namespace {

namespace objc = platform::objc;
using platform::dispatch::Group;
using platform::dispatch::Queue;

// Asks for everything the system knows about its current application; each reply
// leaves `group` once. The functions other than the info one are optional.
void askSystem(const MediaRemoteBinding& framework, const std::shared_ptr<Queue>& queue,
               const std::shared_ptr<NowPlayingRead>& read, const std::shared_ptr<Group>& group) {
  // Entered before the call, so that a quick reply cannot leave first and the wait cannot find the
  // group empty too early.
  group->enter();
  (*framework.function(mr::getNowPlayingInfo))(queue, [read, group](MRObject info) {
    takeInfo(*read, objc::as<objc::NSDictionary>(info), nullptr);
    group->leave();
  });
  if (auto getPID = framework.function(mr::getNowPlayingApplicationPID)) {
    group->enter();
    (*getPID)(queue, [read, group](int32_t pid) {
      read->set("pid", pid);
      group->leave();
    });
  }
  if (auto getDisplayID = framework.function(mr::getNowPlayingApplicationDisplayID)) {
    group->enter();
    (*getDisplayID)(queue, [read, group](MRObject identifier) {
      // A reply without text leaves the key out, but still leaves the group.
      if (auto text = objc::stringValue(identifier)) read->set("displayID", *text);
      group->leave();
    });
  }
  if (auto getIsPlaying = framework.function(mr::getNowPlayingApplicationIsPlaying)) {
    group->enter();
    (*getIsPlaying)(queue, [read, group](bool playing) {
      read->set("isPlaying", playing);
      group->leave();
    });
  }
}

}  // namespace

void readNowPlayingOnce(NowPlayingRuntime& runtime) {
  if (!nowPlayingInfoAvailable(runtime)) return;
  auto& scheduler = runtime.scheduler();
  auto queue = Queue::create("com.oxmere.now-playing-adapter", scheduler);
  auto group = Group::create(scheduler);
  // Shared with the callbacks, because a reply may come after the wait has timed out and this
  // function has returned.
  auto read = std::make_shared<NowPlayingRead>();
  askSystem(runtime.framework(), queue, read, group);
  if (!group->wait(oneShotInfoWait)) {
    runtime.emit({{"error", "metadata timeout"}});
    return;
  }
  auto taken = read->take();
  // No revision is passed, since this read publishes none.
  settleReadPosition(runtime, taken.output, taken.sample, std::nullopt);
  emitRead(runtime, taken.output, taken.artwork);
}

}  // namespace oxmere::nowplaying
