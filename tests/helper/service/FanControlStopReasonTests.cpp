// Why a session ends: time, heartbeat, hardware, temperatures, thermal pressure, the wall clock; and curves.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/policy/FanControlPolicy.h"
#include "platform/dispatch/Queue.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedProfile.h"
#include "tests/helper/hardware/HardwareTestSupport.h"
#include "tests/helper/service/ControllerTestFixture.h"

using namespace oxmere;
using namespace oxmere::helper;

using namespace std::chrono_literals;

namespace {

using namespace controllertest;

// ---------------------------------------------------------------- stop reasons

// A throw that is no expected failure (here from the transport itself) must neither
// take the controller's thread down nor leave a fan manual, whether it comes while
// the fans are taken or while their level changes.
TEST_F(ControllerTest, ACommandThatThrowsAnswersFailedWithTheFansHandedBack) {
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "level change" : "start");
    // The recording transport wraps the same simulated machine and is set before launch(), so the
    // controller's writes pass through it in both passes.
    auto recording = std::make_shared<hardwaretest::RecordingTransport>(machine, scheduler);
    transport = recording;
    launch();
    if (change) {
      ASSERT_TRUE(apply(app, FanControlConfiguration::manual(20)).succeeded);
    }
    bool thrown = false;
    // The hook is set after the first apply, so in the level change pass that session starts
    // undisturbed. It throws at the first F0Tg write and sets the flag beforehand, so later writes
    // of that key, such as those of the hand-back, go through.
    recording->afterWrite = [&](const std::string& key, const std::vector<std::uint8_t>&) {
      if (thrown || key != "F0Tg") return;
      thrown = true;
      throw std::runtime_error("transport torn down");
    };
    const auto reply = change ? apply(app, FanControlConfiguration::manual(90)) : startMaximum(app);
    EXPECT_TRUE(thrown);
    EXPECT_EQ(reply.error, Code::controlFailed);
    EXPECT_TRUE(fansAutomatic());
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(lockFree());
    const auto after = status();
    EXPECT_TRUE(after.succeeded) << "the controller still answers";
    EXPECT_FALSE(after.snapshot.isCooling);
    // Only this pass had a running session that the throw could end, so only here is a stop reason
    // expected.
    if (change) {
      EXPECT_EQ(after.snapshot.stopReason, Reason::hardwareChanged);
    }
    close(app);
    // The controller is destroyed so that the next pass launches a new one with its own transport.
    controller.reset();
  }
}

TEST_F(ControllerTest, TimeLimitAt900SecondsWithRegularHeartbeats) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  // At 899.5 s the limit is half a second away. One more second includes the tick at 900 s, which
  // ends the session, while the regular heartbeats rule out the other time limit.
  advanceWithHeartbeats(app, 899.5s);
  EXPECT_TRUE(status().snapshot.isCooling);
  advanceWithHeartbeats(app, 1s);
  const auto after = status();
  EXPECT_TRUE(after.succeeded);
  EXPECT_FALSE(after.snapshot.isCooling);
  EXPECT_EQ(after.snapshot.stopReason, Reason::timeLimit);
  EXPECT_FALSE(after.snapshot.endsAt.has_value());
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
}

// The age of the heartbeat is looked at on each tick and must exceed 7 s. At 7.5 s the latest tick
// saw an age of 7, which is allowed; at 8.5 s the latest saw 8. The status requests in between do
// not count as heartbeats, or the session would not end.
TEST_F(ControllerTest, HeartbeatLostAtTheFirstTickPastSevenSeconds) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  scheduler.advance(6.5s);
  EXPECT_TRUE(status().snapshot.isCooling);
  scheduler.advance(1.0s);
  EXPECT_TRUE(status().snapshot.isCooling) << "an age of exactly 7 s is still fine";
  scheduler.advance(1.0s);
  EXPECT_EQ(status().snapshot.stopReason, Reason::heartbeatLost);
  EXPECT_TRUE(fansAutomatic());
}

TEST_F(ControllerTest, ForcedTakeoverBlocksTheQueueAndTheHeartbeatCountsFromTheStart) {
  machine = std::make_shared<SimulatedMachine>(*platform::smc::SimulatedProfile::named("two-fan-m4-pro"),
                                               scheduler);
  SimulatedMachine::install(machine);
  launch();
  const double requested = scheduler.uptime().count();
  const auto reply = startMaximum(app);
  ASSERT_TRUE(reply.succeeded);
  // The whole wait happens inside the command, so the reply comes more than 3 s after the request.
  EXPECT_GT(scheduler.uptime().count() - requested, 3.0) << "the forced takeover waits for the fans";
  EXPECT_TRUE(fansManual());
  // The end lies 900 s after the takeover is finished, not after the request, so the wait does not
  // shorten the cooling.
  EXPECT_NEAR(reply.snapshot.endsAt->timeIntervalSince(scheduler.now()), 900, 1e-6);
  // Counted from the request, the heartbeat would by now be more than 9.5 s old and the session
  // over. It is still cooling, so the age starts when the takeover is complete.
  scheduler.advance(6.5s);
  EXPECT_TRUE(status().snapshot.isCooling);
  scheduler.advance(2s);
  EXPECT_EQ(status().snapshot.stopReason, Reason::heartbeatLost);
  EXPECT_TRUE(fansAutomatic());
}

TEST_F(ControllerTest, HardwareChangedAfterThreeFailedChecks) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  SimulatedFault change;
  change.kind = SimulatedFault::Kind::otherProgramSetsTarget;
  change.fan = 0;
  change.amount = 3000;
  machine->addFault(change);
  // The checks run once a second, so those at 1 and 2 s have failed and the third comes at 3 s.
  // The whole test takes 3.5 s, too short for a lost heartbeat to be the cause.
  scheduler.advance(2.5s);
  EXPECT_TRUE(status().snapshot.isCooling) << "two failed checks";
  scheduler.advance(1s);
  const auto after = status();
  EXPECT_FALSE(after.snapshot.isCooling);
  EXPECT_EQ(after.snapshot.stopReason, Reason::hardwareChanged);
  EXPECT_TRUE(fansAutomatic());
}

// Only failed checks in a row add up. The fault is present for the ticks at 1 and 2 s, gone for
// the one at 3 s and back for those at 4, 5 and 6 s. Without the reset the tick at 4 s would be
// the third failure; with it the session lasts until 6 s. No heartbeat is sent, so the test must
// end before 7 s are exceeded.
TEST_F(ControllerTest, OneGoodCheckResetsTheVerificationCount) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  SimulatedFault offset;
  offset.kind = SimulatedFault::Kind::offsetRead;
  offset.key = "F0Tg";
  offset.amount = 500;
  const int id = machine->addFault(offset);
  scheduler.advance(2.5s);
  machine->removeFault(id);
  scheduler.advance(1s);
  offset.id = 0;
  machine->addFault(offset);
  scheduler.advance(2s);
  EXPECT_TRUE(status().snapshot.isCooling);
  scheduler.advance(1s);
  EXPECT_EQ(status().snapshot.stopReason, Reason::hardwareChanged);
}

TEST_F(ControllerTest, AFailedLevelChangeEndsTheSessionAtOnce) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  // A failed write is not given three tries as a failed check is. No time passes between the
  // request and its reply, and the reply itself already reports the end and its reason.
  addFault(SimulatedFault::Kind::failWrite, "F0Tg");
  const auto reply = apply(app, FanControlConfiguration::manual(40));
  EXPECT_EQ(reply.error, Code::controlFailed);
  EXPECT_FALSE(reply.snapshot.isCooling);
  EXPECT_EQ(reply.snapshot.stopReason, Reason::hardwareChanged);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
}

TEST_F(ControllerTest, AFailedLevelChangeOnATickEndsTheCurveSessionAtOnce) {
  launch();
  ASSERT_TRUE(apply(app, defaultCurveConfiguration()).succeeded);
  addFault(SimulatedFault::Kind::failWrite, "F0Tg");
  // The load warms the machine until the curve asks for another level, and writing that level is
  // what fails.
  machine->setLoad(1);
  std::optional<FanControlResponse> last;
  // The tick on which the level changes depends on how fast the machine warms, so up to 20 are
  // allowed. The heartbeat on each one keeps the session from ending for a silent owner first.
  for (int tick = 0; tick < 20; ++tick) {
    scheduler.advance(1s);
    last = heartbeat(app);
    if (!last->snapshot.isCooling) break;
  }
  ASSERT_FALSE(last->snapshot.isCooling) << "the curve never asked for another level";
  EXPECT_EQ(last->snapshot.stopReason, Reason::hardwareChanged);
  EXPECT_TRUE(fansAutomatic());
}

TEST_F(ControllerTest, TemperatureUnavailableAfterThreeTicksAndOneGoodReadingResets) {
  launch();
  ASSERT_TRUE(apply(app, defaultCurveConfiguration()).succeeded);
  // Half a second puts the changes of the fault between two ticks, so each tick sees it clearly
  // present or absent.
  scheduler.advance(0.5s);
  auto broken = breakTemperatures();
  // The ticks at 1 and 2 s find no temperatures, the one at 3 s does, and those at 4 and 5 s again
  // do not. That makes four failures but only two in a row, so the session still runs; the tick at
  // 6 s is the third in a row and ends it.
  scheduler.advance(2s);
  removeFaults(broken);
  scheduler.advance(1s);
  broken = breakTemperatures();
  scheduler.advance(2s);
  EXPECT_TRUE(heartbeat(app).snapshot.isCooling) << "the good reading reset the count";
  scheduler.advance(1s);
  const auto after = status();
  EXPECT_FALSE(after.snapshot.isCooling);
  EXPECT_EQ(after.snapshot.stopReason, Reason::temperatureUnavailable);
  EXPECT_TRUE(fansAutomatic());
}

TEST_F(ControllerTest, ThermalPressureEndsTheSessionAtTheNextTick) {
  for (ThermalState state : {ThermalState::serious, ThermalState::critical}) {
    SCOPED_TRACE(std::string(platform::process::toString(state)));
    thermal = ThermalState::fair;
    // The second pass keeps the controller of the first, so it also shows that a session can start
    // again once the pressure is back to fair.
    if (!controller) launch();
    ASSERT_TRUE(startMaximum(app).succeeded);
    scheduler.advance(1.5s);
    EXPECT_TRUE(status().snapshot.isCooling) << "fair is no pressure";
    thermal = state;
    scheduler.advance(1s);
    EXPECT_EQ(status().snapshot.stopReason, Reason::thermalPressure);
    EXPECT_TRUE(fansAutomatic());
  }
}

TEST_F(ControllerTest, OwnerDisconnectAndShutdownEndWithAppDisconnected) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  close(app);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
  // Closing the owner took its connection away, so a new one is opened before the controller is
  // asked again.
  controller->connectionOpened();
  EXPECT_EQ(status().snapshot.stopReason, Reason::appDisconnected);

  ASSERT_TRUE(startMaximum(app).succeeded);
  // Shutdown ends a running session with the same reason as a lost owner, and the controller still
  // answers status afterwards.
  EXPECT_EQ(shutdown(), true);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_EQ(status().snapshot.stopReason, Reason::appDisconnected);
  EXPECT_TRUE(lockFree());
}

// ---------------------------------------------------------------- the wall clock

TEST_F(ControllerTest, WallClockSetBackDoesNotExtendTheSession) {
  launch();
  const auto reply = startMaximum(app);
  advanceWithHeartbeats(app, 10s);
  // The wall clock now lies an hour behind, so a limit that relied on it alone would let the fans
  // run 3600 s longer. The limit also follows elapsed time: 10 + 889.5 s is still inside the 900
  // s, and one more second is not.
  scheduler.shiftWallClock(-3600s);
  EXPECT_EQ(status().snapshot.endsAt, reply.snapshot.endsAt) << "endsAt is reported as set";
  advanceWithHeartbeats(app, 889.5s);
  EXPECT_TRUE(status().snapshot.isCooling);
  advanceWithHeartbeats(app, 1s);
  EXPECT_EQ(status().snapshot.stopReason, Reason::timeLimit);
}

TEST_F(ControllerTest, WallClockSetForwardPastTheEndEndsTheSessionAtTheNextTick) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  advanceWithHeartbeats(app, 10.5s);
  // Only 10.5 s have elapsed, but the wall clock now stands at about 1010 s after the start,
  // beyond the reported end. The status request that follows does not end the session; the next
  // tick does.
  scheduler.shiftWallClock(1000s);
  EXPECT_TRUE(status().snapshot.isCooling);
  scheduler.advance(1s);
  EXPECT_EQ(status().snapshot.stopReason, Reason::timeLimit);
}

// ---------------------------------------------------------------- curves

TEST_F(ControllerTest, CurveFollowsRisingAndFallingTemperaturesWithHysteresis) {
  launch();
  const auto curves = defaultCurveConfiguration().curves;
  auto reply = apply(app, defaultCurveConfiguration());
  ASSERT_TRUE(reply.succeeded);
  ASSERT_TRUE(reply.snapshot.coolingLevel.has_value());
  const int64_t startLevel = *reply.snapshot.coolingLevel;

  // The level in force goes into the next calculation, so it has to be carried from tick to tick.
  int64_t previous = startLevel;
  int64_t highest = startLevel;
  int held = 0;
  int changes = 0;
  // Each tick's level is the curve at that tick's temperatures, damped by the level in force.
  auto tick = [&] {
    scheduler.advance(1s);
    reply = heartbeat(app);
    // A failed ASSERT only leaves the lambda, which is why the loops below also test
    // HasFatalFailure().
    ASSERT_TRUE(reply.snapshot.isCooling);
    const auto level = *reply.snapshot.coolingLevel;
    const auto& temperatures = reply.snapshot.temperatures.value();
    EXPECT_EQ(level, FanControlPolicy::curveCoolingLevel(curves, temperatures, previous));
    // Without a previous level the policy applies no damping. If that result is lower than the
    // level in force, the hysteresis is what holds the fans up on this tick.
    if (FanControlPolicy::curveCoolingLevel(curves, temperatures, std::nullopt) < level) ++held;
    if (level != previous) ++changes;
    for (const auto& fan : machine->status().fans) {
      EXPECT_EQ(fan.targetRPM, *FanControlPolicy::coolingTargetRPM(fan.minimumRPM, fan.maximumRPM, level));
    }
    previous = level;
    highest = std::max(highest, level);
  };

  machine->setLoad(0.7);
  for (int i = 0; i < 60 && !HasFatalFailure(); ++i) tick();
  EXPECT_GT(highest, startLevel) << "the level follows rising temperatures";
  const int64_t peak = previous;
  // Counting starts again here so that only ticks of the cooling-down phase are credited to the
  // hysteresis.
  held = 0;
  machine->setLoad(0);
  machine->setAmbientTemperature(15);
  for (int i = 0; i < 120 && !HasFatalFailure(); ++i) tick();
  EXPECT_LT(previous, peak) << "and falling ones";
  EXPECT_GT(held, 0) << "falls are damped by the hysteresis";
  EXPECT_GT(changes, 2);
  EXPECT_EQ(sink->count(kStarted), 1u);
}

}  // namespace
