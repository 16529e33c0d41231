// The exit of an idle helper and the clients that come and go before it.
#include <gtest/gtest.h>

#include "tests/helper/service/ControllerTestFixture.h"

using namespace oxmere;

using namespace std::chrono_literals;

namespace {

using namespace controllertest;

TEST_F(ControllerTest, IdleHelperExitsOneSecondAfterStartUpWithoutConnections) {
  launch(false);
  const double launched = scheduler.uptime().count();
  scheduler.advance(0.9s);
  EXPECT_TRUE(exits.empty());
  scheduler.advance(0.2s);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].status, 0);
  EXPECT_NEAR(exits[0].uptime - launched, 1.0, 1e-9);
}

TEST_F(ControllerTest, LastConnectionClosingExitsASecondLaterUnlessANewOneOpens) {
  launch();
  controller->connectionOpened();
  close(app);
  scheduler.advance(2s);
  EXPECT_TRUE(exits.empty()) << "one connection is still open";

  close(other);
  scheduler.advance(0.5s);
  controller->connectionOpened();
  scheduler.advance(2s);
  EXPECT_TRUE(exits.empty()) << "the new connection cancelled the exit";

  close(app);
  const double closed = scheduler.uptime().count();
  scheduler.advance(2s);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_NEAR(exits[0].uptime - closed, 1.0, 1e-9);
}

TEST_F(ControllerTest, NeverExitsWhileCoolingOrRecovering) {
  launch();
  controller->connectionOpened();
  ASSERT_TRUE(startMaximum(app).succeeded);
  close(other);
  controller->connectionClosed(UUID::random());  // no connection is open now
  scheduler.runUntilIdle();
  advanceWithHeartbeats(app, 5s);
  EXPECT_TRUE(exits.empty()) << "a session runs";

  int fault = 0;
  enterRecovering(app, fault);
  close(app);
  scheduler.advance(5s);
  EXPECT_TRUE(exits.empty()) << "a recovery is pending";
  machine->removeFault(fault);
  scheduler.advance(1s);
  EXPECT_TRUE(exits.empty());
  scheduler.advance(1s);
  EXPECT_EQ(exits.size(), 1u);
}

// A client that arrives and leaves while an exit is pending starts the wait
// afresh: the helper exits a second after that client left, not at the first
// deadline, even though nobody is connected when it passes.
TEST_F(ControllerTest, AClientComingAndGoingWhileTheExitIsPendingPostponesIt) {
  launch(false);
  const double launched = scheduler.uptime().count();
  scheduler.advance(0.5s);
  controller->connectionOpened();
  close(app);
  const double left = scheduler.uptime().count();
  ASSERT_LT(left - launched, 1.0);

  scheduler.advance(platform::foundation::Duration(launched + 1.0 - left + 0.05));
  EXPECT_TRUE(exits.empty()) << "the exit planned at start-up was cancelled";
  scheduler.advance(2s);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].status, 0);
  EXPECT_NEAR(exits[0].uptime - left, 1.0, 1e-9);
}

}  // namespace
