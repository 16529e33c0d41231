#include <gtest/gtest.h>

#include "nowplaying/queue/PlaybackQueuePlayer.h"
#include "platform/dispatch/Queue.h"
#include "platform/workspace/Workspace.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;
using namespace oxmere::nowplaying;

namespace {

// A ShownPlayer that did not come from the playback layer (a stand-in's, or a default one)
// carries no playback record: the library's player must refuse it, never guess.
TEST(PlaybackQueuePlayer, AShownPlayerWithoutAPlaybackRecordReachesNoPlayer) {
  platform::dispatch::VirtualScheduler scheduler;
  platform::workspace::Workspace workspace;
  VirivNativePlayback playback(scheduler, MediaRemoteBinding(), workspace);
  auto player = playbackQueuePlayer(playback);
  const VirivNativeQueue::ShownPlayer target{501, nullptr, std::string("A1"), true, nullptr};
  auto queue = platform::dispatch::Queue::create("test-playback-queue-player", scheduler);

  EXPECT_FALSE(player->isRunning(target));
  EXPECT_FALSE(player->send(4, nullptr, target));
  int infoReplies = 0;
  player->readInfo(target, false, queue, [&](VirivNativeQueue::Dictionary info) {
    EXPECT_FALSE(info);
    ++infoReplies;
  });
  int commandReplies = 0;
  player->supportedCommands(target, queue, [&](VirivNativeQueue::Object list) {
    EXPECT_FALSE(list);
    ++commandReplies;
  });
  // Refused at once, so the completions have run by now.
  EXPECT_EQ(infoReplies, 1);
  EXPECT_EQ(commandReplies, 1);
}

}  // namespace
