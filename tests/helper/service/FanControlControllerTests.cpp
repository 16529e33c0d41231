/*
 * Drives the fan controller through whole sessions on a simulated machine and checks what it
 * leaves behind: the reply, the fan modes, the marker file, the lock file, the log and the
 * requested exits. The fixture's tests run on a virtual clock, so a session of 900 seconds passes
 * at once and faults can be placed between two ticks of the one-second watchdog. Their usual path
 * is to launch, start a session, inject a fault or send a command, advance the clock, then read
 * the outcome through a status request. The marker shows that fans may still need restoring, and
 * the lock is held as long as a session or a recovery lasts. The last test swaps the virtual clock
 * for real threads and real time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/policy/FanControlPolicy.h"
#include "helper/service/FanControlController.h"
#include "helper/wire/FanControlIPC.h"
#include "helper/wire/FanControlIdentifiers.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/log/MemorySink.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedProfile.h"
#include "tests/helper/service/ControllerTestFixture.h"

namespace {

using namespace controllertest;

// ---------------------------------------------------------------- commands and sessions

TEST_F(ControllerTest, MaximumCoolingTakesEveryFanAndReportsTheSession) {
  launch();
  // The start must take under one second of virtual time on this machine. The forced takeover
  // further down is the contrasting case, where the fans keep the caller waiting for more than
  // three.
  const double started = scheduler.uptime();
  const auto reply = startMaximum(app);
  ASSERT_TRUE(reply.succeeded);
  EXPECT_FALSE(reply.error.has_value());
  EXPECT_TRUE(reply.snapshot.isCooling);
  EXPECT_EQ(reply.snapshot.coolingLevel, 100);
  EXPECT_EQ(reply.snapshot.configuration, FanControlConfiguration::manual(100));
  ASSERT_TRUE(reply.snapshot.endsAt.has_value());
  EXPECT_NEAR(reply.snapshot.endsAt->timeIntervalSince(scheduler.now()), 900, 1e-6);
  EXPECT_FALSE(reply.snapshot.stopReason.has_value());
  EXPECT_EQ(reply.snapshot.fans.size(), 2u);
  EXPECT_TRUE(fansManual());
  // Level 100 has to land exactly on each fan's own maximum, not on a value scaled or rounded
  // below it.
  for (const auto& fan : machine->status().fans) EXPECT_EQ(fan.targetRPM, fan.maximumRPM);
  EXPECT_TRUE(markerExists());
  // The lock stays held after the reply, because it belongs to the session and not to the command
  // that started it.
  EXPECT_FALSE(lockFree());
  EXPECT_LT(scheduler.uptime() - started, 1.0);
}

// A repeated start by the owner replaces the end time instead of being refused or ignored. The
// second request comes 100 s after the first, so its end must lie 100 s later too.
TEST_F(ControllerTest, MaximumCoolingSentAgainByItsOwnerMovesTheEnd) {
  launch();
  const auto first = startMaximum(app);
  advanceWithHeartbeats(app, 100);
  const auto second = startMaximum(app);
  ASSERT_TRUE(second.succeeded);
  EXPECT_NEAR(second.snapshot.endsAt->timeIntervalSince(*first.snapshot.endsAt), 100, 1e-6);
  // This reaches 950 s after the first request but only 850 s after the second, so a session that
  // kept its old end would already be over. The next 60 s bring the second count to 910, past its
  // limit.
  advanceWithHeartbeats(app, 850);
  EXPECT_TRUE(status().snapshot.isCooling) << "the renewed session runs 900 s from the second request";
  advanceWithHeartbeats(app, 60);
  EXPECT_EQ(status().snapshot.stopReason, Reason::timeLimit);
}

// The time limit belongs to the maximum cooling command, not to the session. Applying a
// configuration keeps the owner and the running session but clears the end time.
TEST_F(ControllerTest, ApplyingAConfigurationDuringMaximumCoolingDropsTheTimeLimit) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  const auto changed = apply(app, FanControlConfiguration::manual(50));
  ASSERT_TRUE(changed.succeeded);
  EXPECT_FALSE(changed.snapshot.endsAt.has_value());
  EXPECT_EQ(changed.snapshot.coolingLevel, 50);
  for (const auto& fan : machine->status().fans) {
    EXPECT_EQ(fan.targetRPM, *FanControlPolicy::coolingTargetRPM(fan.minimumRPM, fan.maximumRPM, 50));
  }
  // 1000 s is beyond the original 900 s limit, so a limit that was only hidden from the snapshot
  // but still enforced would show up here.
  advanceWithHeartbeats(app, 1000);
  EXPECT_TRUE(status().snapshot.isCooling) << "an applied configuration never ends with timeLimit";
  EXPECT_EQ(sink->count(kStarted), 1u) << "a change is not a new session";
}

// Bad input must not disturb a running session: the reply carries the error together with the live
// state, and the fans stay manual at the old level.
TEST_F(ControllerTest, ConfigurationsThatDoNotDecodeOrValidateFailWithTheCurrentSnapshot) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  // The inputs fail at different depths: the first is no JSON at all, the second is JSON without a
  // level, and the third carries a level and curves, so it has to be turned down for its content.
  for (const std::string bytes :
       {"not json", R"({"mode":"manual"})", R"({"mode":"manual","manualLevel":42,"curves":[]})"}) {
    const auto reply = applyBytes(app, bytes);
    EXPECT_FALSE(reply.succeeded) << bytes;
    EXPECT_EQ(reply.error, Code::controlFailed) << bytes;
    EXPECT_TRUE(reply.snapshot.isCooling) << bytes;
    EXPECT_EQ(reply.snapshot.coolingLevel, 100) << bytes;
  }
  EXPECT_TRUE(fansManual());
}

// Ownership goes to the session whose start succeeded. Another session can read the state in its
// refusals, but it can neither change the level nor keep the cooling alive.
TEST_F(ControllerTest, TwoSessionsTheOtherIsRefusedAndItsHeartbeatDoesNotCount) {
  launch();
  // Counts a second connection next to the one launch opens, since two sessions take part.
  controller->connectionOpened();
  ASSERT_TRUE(startMaximum(app).succeeded);

  const auto otherApply = apply(other, FanControlConfiguration::manual(30));
  EXPECT_EQ(otherApply.error, Code::alreadyControlled);
  EXPECT_TRUE(otherApply.snapshot.isCooling) << "the current snapshot, not the empty one";
  EXPECT_EQ(otherApply.snapshot.fans.size(), 2u);
  EXPECT_EQ(startMaximum(other).error, Code::alreadyControlled);

  // Three rounds of 2 s plus the final 2.5 s make 8.5 s without a heartbeat from the owner. The
  // tick at 8 s is the first to see an age above 7 s, so the refused heartbeats in between must
  // not have renewed anything.
  for (int i = 0; i < 3; ++i) {
    scheduler.advance(2);
    const auto otherBeat = heartbeat(other);
    EXPECT_EQ(otherBeat.error, Code::alreadyControlled);
    EXPECT_TRUE(otherBeat.snapshot.isCooling);
  }
  scheduler.advance(2.5);
  EXPECT_EQ(status().snapshot.stopReason, Reason::heartbeatLost) << "only the owner's heartbeat counts";
}

// Giving the fans back is open to any session, unlike changing the level. The stop reason stays
// empty because a requested stop is not something the application has to be told about.
TEST_F(ControllerTest, TheOtherSessionsRestoreOrSystemModeEndsTheOwnersSession) {
  const std::vector<std::pair<std::string, std::function<FanControlResponse()>>> requests = {
      {"restore", [&] { return restore(); }},
      {"system",
       [&] {
         // The level 7 that comes along with system mode does not matter: the request succeeds and
         // ends the session all the same.
         return apply(other, FanControlConfiguration{FanControlMode::system, 7, {}});
       }},
  };
  launch();
  for (const auto& [name, send] : requests) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(startMaximum(app).succeeded);
    const auto reply = send();
    EXPECT_TRUE(reply.succeeded);
    EXPECT_FALSE(reply.snapshot.isCooling);
    EXPECT_FALSE(reply.snapshot.stopReason.has_value()) << "the application asked for it";
    EXPECT_TRUE(fansAutomatic());
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(lockFree());
    // The former owner's heartbeat must report that cooling is over and must not bring the session
    // back.
    EXPECT_EQ(heartbeat(app).snapshot.isCooling, false);
  }
}

// An idle status request reads the hardware itself, so it has to give the lock back afterwards and
// must leave no marker.
TEST_F(ControllerTest, IdleStatusReportsTheFansAndReleasesTheLock) {
  launch();
  const auto reply = status();
  ASSERT_TRUE(reply.succeeded);
  EXPECT_FALSE(reply.snapshot.isCooling);
  const auto machineFans = machine->status().fans;
  ASSERT_EQ(reply.snapshot.fans.size(), machineFans.size());
  for (std::size_t i = 0; i < machineFans.size(); ++i) {
    EXPECT_EQ(reply.snapshot.fans[i].index, static_cast<int64_t>(i));
    EXPECT_EQ(reply.snapshot.fans[i].minimumRPM, machineFans[i].minimumRPM);
    EXPECT_EQ(reply.snapshot.fans[i].maximumRPM, machineFans[i].maximumRPM);
    EXPECT_FALSE(reply.snapshot.fans[i].isManuallyControlled);
  }
  // The readings of the moment, not merely some list.
  const auto temperatures = FanControlHardware::create(scheduler)->readTemperatures();
  ASSERT_FALSE(temperatures.empty());
  EXPECT_EQ(reply.snapshot.temperatures, temperatures);
  EXPECT_TRUE(lockFree());
  EXPECT_FALSE(markerExists());
}

// A fan in manual mode without a session of ours counts as driven by another program. Status still
// delivers the fan list so that the conflict can be shown, while a start is refused with the empty
// snapshot.
TEST_F(ControllerTest, IdleStatusWhileAnotherProgramDrivesAFanIsAlreadyControlledWithTheSnapshot) {
  launch();
  SimulatedFault take;
  take.kind = SimulatedFault::Kind::otherProgramTakesFan;
  take.fan = 1;
  machine->addFault(take);
  const auto reply = status();
  EXPECT_EQ(reply.error, Code::alreadyControlled);
  ASSERT_EQ(reply.snapshot.fans.size(), 2u);
  EXPECT_TRUE(reply.snapshot.fans[1].isManuallyControlled);

  const auto start = startMaximum(app);
  EXPECT_EQ(start.error, Code::alreadyControlled) << "the pre-start check finds the manual fan";
  EXPECT_EQ(start.snapshot, FanControlSnapshot::empty);
  // A refused start must leave no marker: the next command would take it for a dead run and
  // restore fans that this controller never took.
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
}

// Status and start report the same error, and the failed start leaves neither a marker nor a held
// lock behind.
TEST_F(ControllerTest, HardwareThatCannotBeOpenedIsUnsupported) {
  hardwareUnavailable = true;
  launch();
  EXPECT_EQ(status().error, Code::unsupportedHardware);
  const auto start = startMaximum(app);
  EXPECT_EQ(start.error, Code::unsupportedHardware);
  EXPECT_EQ(start.snapshot, FanControlSnapshot::empty);
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
}

TEST_F(ControllerTest, FanlessMachineAnswersNoFans) {
  // The machine is replaced and installed before launch, so the controller meets the fanless
  // profile from its very first access.
  machine =
      std::make_shared<SimulatedMachine>(*platform::smc::SimulatedProfile::named("fanless-m2"), scheduler);
  SimulatedMachine::install(machine);
  launch();
  EXPECT_EQ(status().error, Code::noFans);
  const auto start = startMaximum(app);
  EXPECT_EQ(start.error, Code::noFans);
  EXPECT_EQ(start.snapshot, FanControlSnapshot::empty);
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
}

// A curve needs a temperature reading to arrive at its first level. Without one the start fails
// and leaves the fans automatic, with no marker and the lock free.
TEST_F(ControllerTest, CurveWhoseSensorsAreUnavailableDoesNotStart) {
  launch();
  breakTemperatures();
  const auto reply = apply(app, defaultCurveConfiguration());
  EXPECT_EQ(reply.error, Code::controlFailed);
  EXPECT_EQ(reply.snapshot, FanControlSnapshot::empty);
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
  EXPECT_TRUE(fansAutomatic());
}

TEST_F(ControllerTest, ShutdownWithNothingRunningDoesNotTouchTheHardware) {
  launch();
  // The simulated machine counts the commands it receives, so an unchanged number proves that the
  // shutdown neither read nor wrote anything.
  const auto commands = machine->status().commands;
  EXPECT_EQ(shutdown(), true);
  EXPECT_EQ(machine->status().commands, commands);
  // Zero also covers the start-up check: without a marker it does not open the hardware.
  EXPECT_EQ(hardwareCreated, 0);
}

// A closing connection ends the session only if it belongs to the owner. Here the owner's next
// heartbeat still finds its session cooling.
TEST_F(ControllerTest, ANonOwnersConnectionClosingChangesNothingButTheCount) {
  launch();
  controller->connectionOpened();
  ASSERT_TRUE(startMaximum(app).succeeded);
  close(other);
  EXPECT_TRUE(heartbeat(app).snapshot.isCooling);
  EXPECT_TRUE(fansManual());
}

// ---------------------------------------------------------------- lock held by another process

TEST_F(ControllerTest, LockHeldByAnotherProcessRefusesWithTheEmptySnapshot) {
  // Two pipes keep the processes in step. Over the first the child reports whether it got the
  // lock, and over the second it waits until the parent closes its end, so the lock is held for
  // the whole middle part of the test.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  // The child must close its own copy of the release pipe's write end. Otherwise its read would
  // never see the end of the stream, and the parent would wait for it forever.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // A real second process opens the lock file for itself, because an flock lock belongs to the
    // open file description and conflicts with one opened elsewhere.
    const int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    char byte;
    (void)!::read(release[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  // Blocks until the child has answered, so launch cannot run before the lock is taken.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);

  launch(false);
  ASSERT_EQ(exits.size(), 0u);
  // The exit of an idle helper without connections is due after one second. The fixture only
  // records it, which is why the test can go on using the same controller afterwards.
  scheduler.advance(1.5);
  EXPECT_EQ(exits.size(), 1u) << "the start-up check leaves an idle helper that exits";
  controller->connectionOpened();
  scheduler.runUntilIdle();

  // The braced list sends all three commands before the loop body runs even once, so the loop only
  // checks replies that have already been collected.
  for (const auto& reply : {startMaximum(app), apply(app, FanControlConfiguration::manual(50)), status()}) {
    EXPECT_FALSE(reply.succeeded);
    EXPECT_EQ(reply.error, Code::alreadyControlled);
    EXPECT_EQ(reply.snapshot, FanControlSnapshot::empty);
  }
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(fansAutomatic());

  ::close(release[1]);
  ::close(ready[0]);
  // Waiting for the child makes sure that its descriptors are closed, and the lock with them,
  // before the next start tries to take it.
  int statusCode = 0;
  ::waitpid(child, &statusCode, 0);
  EXPECT_TRUE(startMaximum(app).succeeded) << "once the other process is gone the lock is free";
}

// ---------------------------------------------------------------- stop reasons

TEST_F(ControllerTest, TimeLimitAt900SecondsWithRegularHeartbeats) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  // Ends half a second before the limit, and the next step ends half a second after it, so the 900
  // s tick falls between the two checks. The regular heartbeats rule out the other time-based
  // reason.
  advanceWithHeartbeats(app, 899.5);
  EXPECT_TRUE(status().snapshot.isCooling);
  advanceWithHeartbeats(app, 1);
  const auto after = status();
  EXPECT_TRUE(after.succeeded);
  EXPECT_FALSE(after.snapshot.isCooling);
  EXPECT_EQ(after.snapshot.stopReason, Reason::timeLimit);
  EXPECT_FALSE(after.snapshot.endsAt.has_value());
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
}

// The age is compared only on ticks and must exceed 7 s. The checks at 6.5 and 7.5 s therefore
// still find a running session, and the tick at 8 s ends it.
TEST_F(ControllerTest, HeartbeatLostAtTheFirstTickPastSevenSeconds) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  scheduler.advance(6.5);
  EXPECT_TRUE(status().snapshot.isCooling);
  scheduler.advance(1.0);
  EXPECT_TRUE(status().snapshot.isCooling) << "an age of exactly 7 s is still fine";
  scheduler.advance(1.0);
  EXPECT_EQ(status().snapshot.stopReason, Reason::heartbeatLost);
  EXPECT_TRUE(fansAutomatic());
}

// Taking over the fans can block longer than a good part of the heartbeat allowance. Both the
// heartbeat age and the 900 s must count from the completed start, or a slow takeover would use up
// the session's time.
TEST_F(ControllerTest, ForcedTakeoverBlocksTheQueueAndTheHeartbeatCountsFromTheStart) {
  machine = std::make_shared<SimulatedMachine>(*platform::smc::SimulatedProfile::named("two-fan-m4-pro"),
                                               scheduler);
  SimulatedMachine::install(machine);
  launch();
  const double requested = scheduler.uptime();
  const auto reply = startMaximum(app);
  ASSERT_TRUE(reply.succeeded);
  EXPECT_GT(scheduler.uptime() - requested, 3.0) << "the forced takeover waits for the fans";
  EXPECT_TRUE(fansManual());
  EXPECT_NEAR(reply.snapshot.endsAt->timeIntervalSince(scheduler.now()), 900, 1e-6);
  // Counted from the request, the age would already be above 9.5 s here and the session lost.
  // Counted from the completed start it is 6.5 s, and the following 2 s carry it past the limit.
  scheduler.advance(6.5);
  EXPECT_TRUE(status().snapshot.isCooling);
  scheduler.advance(2);
  EXPECT_EQ(status().snapshot.stopReason, Reason::heartbeatLost);
  EXPECT_TRUE(fansAutomatic());
}

// A target changed by another program is tolerated for two checks and ends the session on the
// third, so a short disturbance does not stop the cooling.
TEST_F(ControllerTest, HardwareChangedAfterThreeFailedChecks) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  SimulatedFault change;
  change.kind = SimulatedFault::Kind::otherProgramSetsTarget;
  change.fan = 0;
  change.amount = 3000;
  machine->addFault(change);
  // Covers the ticks at 1 and 2 s, and the next second adds the third. The total of 3.5 s stays
  // below the heartbeat limit, so a missing heartbeat cannot be the reason.
  scheduler.advance(2.5);
  EXPECT_TRUE(status().snapshot.isCooling) << "two failed checks";
  scheduler.advance(1);
  const auto after = status();
  EXPECT_FALSE(after.snapshot.isCooling);
  EXPECT_EQ(after.snapshot.stopReason, Reason::hardwareChanged);
  EXPECT_TRUE(fansAutomatic());
}

TEST_F(ControllerTest, OneGoodCheckResetsTheVerificationCount) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  SimulatedFault offset;
  offset.kind = SimulatedFault::Kind::offsetRead;
  // Only the value read back for fan 0's target is shifted, which is enough to fail a check
  // although nobody wrote to the fan.
  offset.key = "F0Tg";
  offset.amount = 500;
  const int id = machine->addFault(offset);
  scheduler.advance(2.5);
  machine->removeFault(id);
  // The tick at 3 s runs without the fault and sets the count back to zero. Ticks 4 and 5 then
  // fail again, which makes four failures in all but only two in a row. Tick 6 is the third in a
  // row and ends the session, still within the 7 s heartbeat limit.
  scheduler.advance(1);
  offset.id = 0;
  machine->addFault(offset);
  scheduler.advance(2);
  EXPECT_TRUE(status().snapshot.isCooling);
  scheduler.advance(1);
  EXPECT_EQ(status().snapshot.stopReason, Reason::hardwareChanged);
}

// A write that fails while changing the level is final, unlike a failed check, which is given
// three tries. The session ends within the command, and its reply already shows the stop.
TEST_F(ControllerTest, AFailedLevelChangeEndsTheSessionAtOnce) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  addFault(SimulatedFault::Kind::failWrite, "F0Tg");
  const auto reply = apply(app, FanControlConfiguration::manual(40));
  EXPECT_EQ(reply.error, Code::controlFailed);
  EXPECT_FALSE(reply.snapshot.isCooling);
  EXPECT_EQ(reply.snapshot.stopReason, Reason::hardwareChanged);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
}

// The same rule holds when the watchdog changes the level by itself: a curve session ends on the
// first tick whose new level cannot be written.
TEST_F(ControllerTest, AFailedLevelChangeOnATickEndsTheCurveSessionAtOnce) {
  launch();
  ASSERT_TRUE(apply(app, defaultCurveConfiguration()).succeeded);
  addFault(SimulatedFault::Kind::failWrite, "F0Tg");
  // Full load heats the machine until the curve wants another level, since the broken write does
  // no harm before that. When this happens depends on the simulation, hence the loop of up to 20
  // ticks with a heartbeat in each.
  machine->setLoad(1);
  std::optional<FanControlResponse> last;
  for (int tick = 0; tick < 20; ++tick) {
    scheduler.advance(1);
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
  // Moves to the middle between two ticks, so each fault below covers whole ticks: 1 and 2 fail, 3
  // reads well, 4 and 5 fail, and 6 is the third failure in a row.
  scheduler.advance(0.5);
  auto broken = breakTemperatures();
  scheduler.advance(2);
  removeFaults(broken);
  scheduler.advance(1);
  broken = breakTemperatures();
  scheduler.advance(2);
  // This heartbeat also keeps the session's age low, so the stop that follows can only come from
  // the temperatures.
  EXPECT_TRUE(heartbeat(app).snapshot.isCooling) << "the good reading reset the count";
  scheduler.advance(1);
  const auto after = status();
  EXPECT_FALSE(after.snapshot.isCooling);
  EXPECT_EQ(after.snapshot.stopReason, Reason::temperatureUnavailable);
  EXPECT_TRUE(fansAutomatic());
}

// Pressure is looked at on ticks, so a change between two ticks takes effect at the next one.
// Serious already ends the session, fair does not.
TEST_F(ControllerTest, ThermalPressureEndsTheSessionAtTheNextTick) {
  for (ThermalState state : {ThermalState::serious, ThermalState::critical}) {
    SCOPED_TRACE(std::string(platform::process::toString(state)));
    thermal = ThermalState::fair;
    // Only the first round launches. The second starts its session on the same controller, which
    // must be idle again after the stop.
    if (!controller) launch();
    ASSERT_TRUE(startMaximum(app).succeeded);
    scheduler.advance(1.5);
    EXPECT_TRUE(status().snapshot.isCooling) << "fair is no pressure";
    thermal = state;
    scheduler.advance(1);
    EXPECT_EQ(status().snapshot.stopReason, Reason::thermalPressure);
    EXPECT_TRUE(fansAutomatic());
  }
}

// A vanished owner and a shutdown both restore the fans at once, without waiting for the heartbeat
// to run out, and leave the same stop reason for the next client to read.
TEST_F(ControllerTest, OwnerDisconnectAndShutdownEndWithAppDisconnected) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  close(app);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
  // Closing the owner took away the only connection, so a new one is opened as a returning
  // application would.
  controller->connectionOpened();
  EXPECT_EQ(status().snapshot.stopReason, Reason::appDisconnected);

  ASSERT_TRUE(startMaximum(app).succeeded);
  EXPECT_EQ(shutdown(), true);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_EQ(status().snapshot.stopReason, Reason::appDisconnected);
  EXPECT_TRUE(lockFree());
}

// ---------------------------------------------------------------- the wall clock

TEST_F(ControllerTest, WallClockSetBackDoesNotExtendTheSession) {
  launch();
  const auto reply = startMaximum(app);
  advanceWithHeartbeats(app, 10);
  // The end time now seems an hour further away by the wall clock. The session must still stop
  // after 900 s of running time: 10 and 889.5 s make 899.5, and one more second crosses the limit.
  scheduler.shiftWallClock(-3600);
  EXPECT_EQ(status().snapshot.endsAt, reply.snapshot.endsAt) << "endsAt is reported as set";
  advanceWithHeartbeats(app, 889.5);
  EXPECT_TRUE(status().snapshot.isCooling);
  advanceWithHeartbeats(app, 1);
  EXPECT_EQ(status().snapshot.stopReason, Reason::timeLimit);
}

// The limit is also held against the wall clock. After 10.5 s plus a jump of 1000 s the end time
// has passed, although hardly any running time has.
TEST_F(ControllerTest, WallClockSetForwardPastTheEndEndsTheSessionAtTheNextTick) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  advanceWithHeartbeats(app, 10.5);
  scheduler.shiftWallClock(1000);
  // A status request does not enforce the limit itself, so the session lasts until the next tick.
  EXPECT_TRUE(status().snapshot.isCooling);
  scheduler.advance(1);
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

  int64_t previous = startLevel;
  int64_t highest = startLevel;
  int held = 0;
  int changes = 0;
  // Each tick's level is the curve at that tick's temperatures, damped by the level in force.
  auto tick = [&] {
    scheduler.advance(1);
    reply = heartbeat(app);
    ASSERT_TRUE(reply.snapshot.isCooling);
    const auto level = *reply.snapshot.coolingLevel;
    const auto& temperatures = reply.snapshot.temperatures.value();
    // The level is worked out again from the reply's own temperatures and the previous level, so
    // the test follows the policy whatever the simulation's exact temperatures are.
    EXPECT_EQ(level, FanControlPolicy::curveCoolingLevel(curves, temperatures, previous));
    // Without a previous level the curve is undamped. If that gives less than the level in force,
    // the hysteresis is holding the level up on this tick.
    if (FanControlPolicy::curveCoolingLevel(curves, temperatures, std::nullopt) < level) ++held;
    if (level != previous) ++changes;
    for (const auto& fan : machine->status().fans) {
      EXPECT_EQ(fan.targetRPM, *FanControlPolicy::coolingTargetRPM(fan.minimumRPM, fan.maximumRPM, level));
    }
    previous = level;
    highest = std::max(highest, level);
  };

  machine->setLoad(0.7);
  // A failed ASSERT inside the lambda leaves only the lambda, so the loop has to look for a fatal
  // failure itself or it would go on with an invalid reply.
  for (int i = 0; i < 60 && !HasFatalFailure(); ++i) tick();
  EXPECT_GT(highest, startLevel) << "the level follows rising temperatures";
  const int64_t peak = previous;
  // Starts the count again so that only ticks of the cooling phase can prove the damping.
  held = 0;
  machine->setLoad(0);
  machine->setAmbientTemperature(15);
  for (int i = 0; i < 120 && !HasFatalFailure(); ++i) tick();
  EXPECT_LT(previous, peak) << "and falling ones";
  EXPECT_GT(held, 0) << "falls are damped by the hysteresis";
  EXPECT_GT(changes, 2);
  EXPECT_EQ(sink->count(kStarted), 1u);
}

// ---------------------------------------------------------------- recovery and logging

TEST_F(ControllerTest, MarkerAtStartUpIsRestoredBeforeAnyCommand) {
  leaveDeadRun();
  launch(false);
  // The check was queued first, so even a command sent at once sees the result.
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
  controller->connectionOpened();
  const auto reply = status();
  EXPECT_TRUE(reply.succeeded);
  EXPECT_EQ(reply.snapshot.stopReason, Reason::recovery);
  EXPECT_TRUE(sink->contains(Level::defaultLevel, kRestored));
}

// The controller is created by hand because launch already lets the queue run. Here the status
// request is queued right behind the start-up check and must find the recovery done.
TEST_F(ControllerTest, CommandQueuedWithConstructionRunsAfterTheStartUpCheck) {
  leaveDeadRun();
  FanControlController::Environment environment;
  environment.scheduler = &scheduler;
  environment.lockPath = lockPath();
  environment.markerPath = markerPath();
  environment.makeHardware = [this] { return FanControlHardware::create(scheduler); };
  // No connection is ever opened, so the helper could ask to exit. The empty function makes that
  // harmless to the test process.
  environment.exit = [](int) {};
  controller = FanControlController::create(environment);
  const auto reply = status();  // sent before the queue ever ran
  EXPECT_TRUE(reply.succeeded);
  EXPECT_EQ(reply.snapshot.stopReason, Reason::recovery);
}

// As long as the restore fails, the helper keeps marker and lock, answers commands with an error
// and tries again on every tick.
TEST_F(ControllerTest, FailingRecoveryRetriesEverySecondUntilItSucceeds) {
  leaveDeadRun();
  const int fault = breakRestore();
  launch(false);
  EXPECT_TRUE(markerExists());
  EXPECT_FALSE(lockFree()) << "the lock is kept for the recovery";
  EXPECT_EQ(sink->count(kWillRetry), 1u);
  for (int second = 1; second <= 3; ++second) {
    scheduler.advance(1);
    // The start-up attempt logged the first message and each tick adds one, so after the third
    // second there are four. The status requests in between add none.
    EXPECT_EQ(sink->count(kWillRetry), 1u + second);
    const auto reply = status();
    EXPECT_EQ(reply.error, Code::controlFailed);
    EXPECT_FALSE(reply.snapshot.isCooling);
  }
  EXPECT_EQ(apply(app, FanControlConfiguration::manual(50)).error, Code::controlFailed);
  EXPECT_TRUE(exits.empty()) << "never exits while recovering";

  machine->removeFault(fault);
  scheduler.advance(1);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
  const auto reply = status();
  EXPECT_TRUE(reply.succeeded);
  EXPECT_EQ(reply.snapshot.stopReason, Reason::recovery);
  const auto retries = sink->count(kWillRetry);
  scheduler.advance(5);
  // Five more seconds without a new message show that the retries ended with the successful one.
  EXPECT_EQ(sink->count(kWillRetry), retries) << "the watchdog stopped";
  ASSERT_EQ(exits.size(), 1u) << "no connection: the recovered helper exits";
  EXPECT_EQ(exits[0].status, 0);
}

TEST_F(ControllerTest, LogMessagesHaveTheirLevelsSubsystemAndCategory) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  const int fault = breakRestore();
  ASSERT_FALSE(restore().succeeded);
  machine->removeFault(fault);
  ASSERT_TRUE(restore().succeeded);

  std::vector<platform::log::Entry> expected;
  for (const auto& [level, message] : std::vector<std::pair<Level, std::string>>{
           {Level::defaultLevel, kStarted}, {Level::error, kWillRetry}, {Level::defaultLevel, kRestored}}) {
    expected.push_back({FanControlIdentifiers::helperID(), "FanControl", level, message});
  }
  // Compares the complete list, so an additional, missing or reordered entry fails as well as a
  // wrong level or category.
  EXPECT_EQ(sink->entries(FanControlIdentifiers::helperID()), expected);
}

// ---------------------------------------------------------------- idle exit

TEST_F(ControllerTest, IdleHelperExitsOneSecondAfterStartUpWithoutConnections) {
  launch(false);
  const double launched = scheduler.uptime();
  // 0.9 s is just before the exit and the next 0.2 s cross it. The recorded uptime then pins it to
  // exactly one second.
  scheduler.advance(0.9);
  EXPECT_TRUE(exits.empty());
  scheduler.advance(0.2);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].status, 0);
  EXPECT_NEAR(exits[0].uptime - launched, 1.0, 1e-9);
}

TEST_F(ControllerTest, LastConnectionClosingExitsASecondLaterUnlessANewOneOpens) {
  launch();
  controller->connectionOpened();
  close(app);
  scheduler.advance(2);
  EXPECT_TRUE(exits.empty()) << "one connection is still open";

  // This close brings the count to zero and starts the one-second delay. The connection opened
  // half a second later must cancel it for good, so the 2 s that follow run well past the moment
  // it was due.
  close(other);
  scheduler.advance(0.5);
  controller->connectionOpened();
  scheduler.advance(2);
  EXPECT_TRUE(exits.empty()) << "the new connection cancelled the exit";

  // The count is back at zero, and the delay has to run its full second from this close, not from
  // the earlier one.
  close(app);
  const double closed = scheduler.uptime();
  scheduler.advance(2);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_NEAR(exits[0].uptime - closed, 1.0, 1e-9);
}

// Without connections the helper exits only when it is idle. Leaving during a session or a pending
// recovery would abandon fans in manual mode.
TEST_F(ControllerTest, NeverExitsWhileCoolingOrRecovering) {
  launch();
  controller->connectionOpened();
  ASSERT_TRUE(startMaximum(app).succeeded);
  close(other);
  // Neither this unknown identifier nor the other session owns the cooling, so both closes lower
  // the count without ending the session.
  controller->connectionClosed(UUID::random());  // no connection is open now
  scheduler.runUntilIdle();
  advanceWithHeartbeats(app, 5);
  EXPECT_TRUE(exits.empty()) << "a session runs";

  int fault = 0;
  enterRecovering(app, fault);
  close(app);
  scheduler.advance(5);
  EXPECT_TRUE(exits.empty()) << "a recovery is pending";
  machine->removeFault(fault);
  // This second contains the tick that restores the fans. Only then is the helper idle, so the
  // exit comes one further second later.
  scheduler.advance(1);
  EXPECT_TRUE(exits.empty());
  scheduler.advance(1);
  EXPECT_EQ(exits.size(), 1u);
}

// ---------------------------------------------------------------- the transition table

TEST_F(ControllerTest, IdleFindsAMarkerAndRestores) {
  // Start-up is covered above; here the marker appears later.
  const std::vector<std::pair<std::string, std::function<FanControlResponse()>>> triggers = {
      {"status", [&] { return status(); }},
      {"apply", [&] { return apply(app, FanControlConfiguration::manual(50)); }},
  };
  launch();
  // Both rounds use the same controller, which also shows that it returns to idle after each
  // recovery.
  for (const auto& [name, send] : triggers) {
    SCOPED_TRACE(name);
    leaveDeadRun();
    const auto reply = send();
    // Either command restores the fans first. Status can then report the result, while the apply
    // is refused instead of starting a session straight after a recovery.
    EXPECT_EQ(reply.succeeded, name == "status") << "an apply that finds a marker still fails";
    EXPECT_EQ(reply.snapshot.stopReason, Reason::recovery);
    EXPECT_FALSE(reply.snapshot.isCooling);
    EXPECT_TRUE(fansAutomatic());
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(lockFree());
    EXPECT_TRUE(status().succeeded) << "idle again";
  }
}

TEST_F(ControllerTest, IdleFindsAMarkerAndTheRestoreFails) {
  const std::vector<std::pair<std::string, std::function<FanControlResponse()>>> triggers = {
      {"status", [&] { return status(); }},
      {"apply", [&] { return apply(app, FanControlConfiguration::manual(50)); }},
  };
  for (const auto& [name, send] : triggers) {
    SCOPED_TRACE(name);
    // Each trigger gets a new controller, and the old one is let go before launch creates its
    // successor.
    controller.reset();
    launch();
    ASSERT_TRUE(startMaximum(app).succeeded);
    // 8.5 s without a heartbeat give the controller a known earlier stop reason. The failed
    // restore below must keep it, and only the successful one may replace it.
    scheduler.advance(8.5);
    ASSERT_EQ(status().snapshot.stopReason, Reason::heartbeatLost);
    leaveDeadRun();
    const int fault = breakRestore();
    const auto reply = send();
    EXPECT_EQ(reply.error, Code::controlFailed);
    EXPECT_EQ(reply.snapshot.stopReason, Reason::heartbeatLost) << "unchanged";
    EXPECT_TRUE(markerExists());
    EXPECT_FALSE(lockFree());
    // The fault is still in place at this tick, so the retry fails and the state stays as it is.
    // After its removal the next tick succeeds.
    scheduler.advance(1);
    EXPECT_EQ(status().error, Code::controlFailed) << "recovering";
    machine->removeFault(fault);
    scheduler.advance(1);
    EXPECT_EQ(status().snapshot.stopReason, Reason::recovery);
  }
}

// A new session clears the reason of the previous one, so a client never sees a running session
// together with an old stop.
TEST_F(ControllerTest, IdleStartsASessionAndClearsTheLastStopReason) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  scheduler.advance(8.5);
  ASSERT_EQ(status().snapshot.stopReason, Reason::heartbeatLost);
  const auto reply = apply(app, FanControlConfiguration::manual(60));
  ASSERT_TRUE(reply.succeeded);
  EXPECT_FALSE(reply.snapshot.stopReason.has_value());
  EXPECT_EQ(sink->count(kStarted), 2u);
}

TEST_F(ControllerTest, StartThatTouchedTheFansAndCannotRestoreLeavesTheHelperRecovering) {
  launch();
  // Fan 0 takes no target; fan 1 takes manual mode but then never leaves it.
  addFault(SimulatedFault::Kind::failWrite, "F0Tg");
  SimulatedFault stuck;
  stuck.kind = SimulatedFault::Kind::failWrite;
  stuck.key = "F1md";
  // Lets the first write to the mode key through and fails the later ones, so the fan can enter
  // manual mode but not leave it.
  stuck.skip = 1;
  const int stuckId = machine->addFault(stuck);
  const auto reply = startMaximum(app);
  EXPECT_EQ(reply.error, Code::controlFailed);
  EXPECT_FALSE(reply.snapshot.isCooling);
  // Once fans have been touched the reply shows their real state, unlike a start refused
  // beforehand, which gets the empty snapshot.
  EXPECT_EQ(reply.snapshot.fans.size(), 2u) << "the current snapshot";
  EXPECT_TRUE(markerExists());
  EXPECT_FALSE(lockFree());
  EXPECT_EQ(status().error, Code::controlFailed);

  // Only the mode fault is lifted. The target of fan 0 still cannot be written, so the recovery
  // has to manage without that write.
  machine->removeFault(stuckId);
  scheduler.advance(1);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
  EXPECT_EQ(status().snapshot.stopReason, Reason::recovery);
}

// If the fans can be given back after a failed start, the helper ends up idle and not recovering:
// no marker, a free lock and a working status.
TEST_F(ControllerTest, StartThatFailsAndRestoresReturnsToIdle) {
  launch();
  SimulatedFault fail;
  fail.kind = SimulatedFault::Kind::failWrite;
  fail.key = "F0Tg";
  machine->addFault(fail);
  const auto reply = startMaximum(app);
  EXPECT_EQ(reply.error, Code::controlFailed);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
  machine->clearFaults();
  EXPECT_TRUE(status().succeeded);
}

// Each way out of a session must lead to the same idle state. The rows differ only in the reason:
// commands leave none, while events nobody asked for name theirs.
TEST_F(ControllerTest, CoolingEndsOnCommandsAndEvents) {
  struct Row {
    std::string name;
    std::function<void()> event;
    std::optional<Reason> reason;
  };
  const std::vector<Row> rows = {
      {"restore", [&] { EXPECT_TRUE(restore().succeeded); }, std::nullopt},
      {"system",
       [&] {
         EXPECT_TRUE(apply(app, {FanControlMode::system, 0, {}}).succeeded);
       },
       std::nullopt},
      {"owner closes", [&] { close(app); }, Reason::appDisconnected},
      {"shutdown", [&] { EXPECT_EQ(shutdown(), true); }, Reason::appDisconnected},
      {"watchdog", [&] { scheduler.advance(8.5); }, Reason::heartbeatLost},
  };
  launch();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One row closes the owner's connection, so each round opens another to keep the helper from
    // counting down to its exit.
    controller->connectionOpened();
    ASSERT_TRUE(startMaximum(app).succeeded);
    row.event();
    const auto after = status();
    EXPECT_TRUE(after.succeeded);
    EXPECT_FALSE(after.snapshot.isCooling);
    EXPECT_EQ(after.snapshot.stopReason, row.reason);
    EXPECT_FALSE(after.snapshot.configuration.has_value());
    EXPECT_FALSE(after.snapshot.coolingLevel.has_value());
    EXPECT_FALSE(after.snapshot.endsAt.has_value());
    EXPECT_TRUE(fansAutomatic());
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(lockFree());
  }
}

// The same ways out, but with fans that cannot be given back. Each must end in recovery, with
// marker and lock kept, until a tick succeeds.
TEST_F(ControllerTest, CoolingWhoseRestoreFailsBecomesRecovering) {
  struct Row {
    std::string name;
    std::function<void()> event;
  };
  const std::vector<Row> rows = {
      {"restore", [&] { EXPECT_EQ(restore().error, Code::controlFailed); }},
      {"system",
       [&] {
         EXPECT_EQ(apply(app, {FanControlMode::system, 0, {}}).error, Code::controlFailed);
       }},
      {"owner closes", [&] { close(app); }},
      {"shutdown", [&] { EXPECT_EQ(shutdown(), false); }},
      {"watchdog", [&] { scheduler.advance(8.5); }},
      {"level change",
       [&] { EXPECT_EQ(apply(app, FanControlConfiguration::manual(40)).error, Code::controlFailed); }},
  };
  launch();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    controller->connectionOpened();
    ASSERT_TRUE(startMaximum(app).succeeded);
    const int fault = breakRestore();
    int targetFault = 0;
    // A level change does not restore anything unless it fails, so this row needs a broken target
    // write as well. Zero means that no such fault was added.
    if (row.name == "level change") targetFault = addFault(SimulatedFault::Kind::failWrite, "F0Tg");
    row.event();
    const auto during = status();
    EXPECT_EQ(during.error, Code::controlFailed);
    EXPECT_FALSE(during.snapshot.isCooling);
    // The start cleared the reason, and a failed restore does not set one. It appears only when
    // the recovery succeeds.
    EXPECT_FALSE(during.snapshot.stopReason.has_value()) << "unchanged";
    EXPECT_TRUE(markerExists());
    EXPECT_FALSE(lockFree());
    machine->removeFault(fault);
    if (targetFault) machine->removeFault(targetFault);
    scheduler.advance(1);
    EXPECT_EQ(status().snapshot.stopReason, Reason::recovery);
    EXPECT_TRUE(fansAutomatic());
  }
}

// A command can finish a recovery before the watchdog does. The last reason then depends on the
// command: a restore or system mode leaves none, a shutdown counts as a disconnect, and a refused
// apply leaves the recovery.
TEST_F(ControllerTest, RecoveringEndsOnCommands) {
  struct Row {
    std::string name;
    std::function<void()> event;
    std::optional<Reason> reason;
    bool replySucceeds;
  };
  const std::vector<Row> rows = {
      {"apply finds the marker",
       [&] { EXPECT_EQ(apply(app, FanControlConfiguration::manual(50)).error, Code::controlFailed); },
       Reason::recovery, false},
      {"restore", [&] { EXPECT_TRUE(restore().succeeded); }, std::nullopt, true},
      {"system",
       [&] {
         EXPECT_TRUE(apply(other, {FanControlMode::system, 0, {}}).succeeded);
       },
       std::nullopt, true},
      {"shutdown", [&] { EXPECT_EQ(shutdown(), true); }, Reason::appDisconnected, true},
  };
  launch();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int fault = 0;
    enterRecovering(app, fault);
    // The restore would work from here on, but the clock is not moved before the event, so the
    // command must do the work and not the next tick.
    machine->removeFault(fault);
    row.event();  // before the next tick
    const auto after = status();
    EXPECT_TRUE(after.succeeded);
    EXPECT_EQ(after.snapshot.stopReason, row.reason);
    EXPECT_TRUE(fansAutomatic());
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(lockFree());
  }
}

// The marker decides whether there is anything to restore. Once it is gone, an apply may start a
// session even though the helper was still recovering.
TEST_F(ControllerTest, RecoveringWithoutAMarkerStartsANewSession) {
  launch();
  int fault = 0;
  enterRecovering(app, fault);
  machine->removeFault(fault);
  // Remove returns true only if the file was there, so this also checks that the recovery had kept
  // its marker.
  ASSERT_TRUE(fs::remove(markerPath()));
  const auto reply = apply(other, FanControlConfiguration::manual(50));
  ASSERT_TRUE(reply.succeeded);
  EXPECT_TRUE(reply.snapshot.isCooling);
  EXPECT_FALSE(reply.snapshot.stopReason.has_value());
  EXPECT_TRUE(markerExists());
  EXPECT_TRUE(heartbeat(other).succeeded) << "the new owner";
  // The new session belongs to the one that applied it. The owner from before the recovery has no
  // claim left.
  EXPECT_EQ(heartbeat(app).error, Code::alreadyControlled);
}

// A command still waiting when the controller goes away must not be dropped silently, since its
// caller is waiting for an answer. It gets the fallback reply, exactly once.
TEST_F(ControllerTest, ControllerGoneBeforeItsQueueRanStillAnswersOnce) {
  launch();
  auto replies = std::make_shared<std::vector<std::string>>();
  controller->status([replies](std::string reply) { replies->push_back(std::move(reply)); });
  // Holds the queue beyond the controller's life, so the waiting command can still run after the
  // reset.
  auto queue = controller->queue();
  controller.reset();
  scheduler.runUntilIdle();
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front(), FanControlIPC::fallbackReply);
}

// ---------------------------------------------------------------- real threads

// The daemon's arrangement: commands arrive on many threads, the controller's queue
// has its own thread, the watchdog runs on real time.
TEST(ControllerThreadsTest, CommandsFromManyThreadsAreAnsweredOnceEachOnTheQueue) {
  if (::geteuid() != 0) GTEST_SKIP() << "the ownership files must be root-owned";
  char pattern[] = "/tmp/controller-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  platform::log::Logger::setSystemLogEnabled(false);
  auto machine = std::make_shared<SimulatedMachine>(*platform::smc::SimulatedProfile::named("two-fan-m3"));
  SimulatedMachine::install(machine);

  FanControlController::Environment environment;
  environment.lockPath = (dir / "fan.lock").string();
  environment.markerPath = (dir / "fan.active").string();
  environment.makeHardware = [] { return FanControlHardware::create(platform::process::Clock::system()); };
  // Atomic because the exit function may be called from another thread than the one that reads the
  // count.
  std::atomic<int> exits{0};
  environment.exit = [&exits](int) { ++exits; };
  auto controller = FanControlController::create(environment);
  controller->connectionOpened();

  const UUID owner = UUID::random();
  // Shared because a promise cannot be copied, while the callback may have to be. It also keeps
  // the promise alive if the wait below gives up first.
  auto started = std::make_shared<std::promise<std::string>>();
  controller->startLegacySession(owner,
                                 [started](std::string reply) { started->set_value(std::move(reply)); });
  auto startedReply = started->get_future();
  // The bounded wait turns a lost reply into a failed test instead of a hang.
  ASSERT_EQ(startedReply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(FanControlIPC::decode(startedReply.get()).value().succeeded);

  constexpr int kThreads = 4, kCommands = 25;
  std::mutex mutex;
  std::vector<std::string> replies;
  std::atomic<int> offQueue{0};
  auto queue = controller->queue();
  auto record = [&](std::string reply) {
    // Counts replies delivered outside the controller's queue. The check comes before the lock and
    // the counter is atomic, so even calls from several threads at once would be counted
    // correctly.
    if (!queue->isCurrent()) ++offQueue;
    std::lock_guard lock(mutex);
    replies.push_back(std::move(reply));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommands; ++i) {
        // Two threads send heartbeats as the owner and two ask for the status, 25 times each, so
        // 100 commands are mixed in no fixed order.
        if (t % 2 == 0) {
          controller->heartbeat(owner, record);
        } else {
          controller->status(record);
        }
      }
    });
  }
  // All commands have been handed over once the threads are joined. The shutdown is therefore
  // queued last, and its answer means that the 100 replies before it have been delivered.
  for (auto& thread : threads) thread.join();

  auto restored = std::make_shared<std::promise<bool>>();
  controller->shutdown([restored](bool ok) { restored->set_value(ok); });
  auto restoredResult = restored->get_future();
  ASSERT_EQ(restoredResult.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(restoredResult.get());
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(replies.size(), static_cast<size_t>(kThreads * kCommands)) << "queued before the shutdown";
    for (const auto& reply : replies) {
      const auto decoded = FanControlIPC::decode(reply);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(decoded->succeeded);
    }
  }
  EXPECT_EQ(offQueue.load(), 0);
  for (const auto& fan : machine->status().fans) EXPECT_TRUE(FanControlPolicy::isAutomaticMode(fan.mode));
  // The connection opened at the beginning was never closed, so the idle exit must not have been
  // requested.
  EXPECT_EQ(exits.load(), 0);

  // Queue and controller are released first, because the controller works with the simulated
  // machine and the files in the directory that are removed next.
  queue.reset();
  controller.reset();
  SimulatedMachine::install(nullptr);
  fs::remove_all(dir);
}

}  // namespace
