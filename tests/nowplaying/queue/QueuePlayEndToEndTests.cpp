// Playing an up-next item through the host process and the simulated media world, on
// the real clock, where a test needs a framework of its own; the rest of the rules
// are checked in-process on virtual time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/nowplaying/queue/QueueScenario.h"
#include "tests/tools/nowplaying/HostWorld.h"

namespace {

using namespace nowplaying_test;
using namespace queue_scenario;
using json = nlohmann::json;

std::string queuePlay(const std::string& requestID, int pid, int offset, const std::string& current,
                      const std::string& item) {
  return "queue-play " + requestID + " " + std::to_string(pid) + " " + std::to_string(offset) + " " +
         b64(current) + " " + b64(item) + "\n";
}

// A framework without the queue option constants cannot address the item: refused,
// nothing sent.
TEST(QueuePlayEndToEnd, RefusedWithoutTheQueueOptionConstants) {
  World w(world());
  Host host(w, "watch", {std::string("OXMERE_MEDIAREMOTE_PATH=") + NO_QUEUE_OPTIONS_FRAMEWORK});
  json queue = startObserving(host);
  ASSERT_TRUE(queue.is_object());
  ASSERT_EQ(queue["queueCanPlay"], true);
  host.send(queuePlay(request, 501, 2, "A", "C"));
  EXPECT_EQ(host.lineWhere(isOutcome), json({{"queueAction", request}, {"queueActionOK", false}}));
  EXPECT_TRUE(playItemCommands(w).empty());
}

}  // namespace
