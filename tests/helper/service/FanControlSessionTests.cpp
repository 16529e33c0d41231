// Commands, sessions and their owners, and the lock another process holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/policy/FanControlPolicy.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedProfile.h"
#include "tests/helper/service/ControllerTestFixture.h"

using namespace oxmere;
using namespace oxmere::helper;

using namespace std::chrono_literals;

namespace {

using namespace controllertest;

// ---------------------------------------------------------------- commands and sessions

TEST_F(ControllerTest, MaximumCoolingTakesEveryFanAndReportsTheSession) {
  launch();
  // Read before the command so that the last check measures only the time the takeover spends on
  // the scheduler, which must stay under one second on this machine.
  const double started = scheduler.uptime().count();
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
  // Level 100 puts the target at each fan's own maximum, so two fans with different limits get
  // different targets.
  for (const auto& fan : machine->status().fans) EXPECT_EQ(fan.targetRPM, fan.maximumRPM);
  EXPECT_TRUE(markerExists());
  EXPECT_FALSE(lockFree());
  EXPECT_LT(scheduler.uptime().count() - started, 1.0);
}

// A second request from the owner is neither refused nor ignored: the 900 s are counted again from
// that moment, within the running session.
TEST_F(ControllerTest, MaximumCoolingSentAgainByItsOwnerMovesTheEnd) {
  launch();
  const auto first = startMaximum(app);
  advanceWithHeartbeats(app, 100s);
  const auto second = startMaximum(app);
  ASSERT_TRUE(second.succeeded);
  EXPECT_NEAR(second.snapshot.endsAt->timeIntervalSince(*first.snapshot.endsAt), 100, 1e-6);
  // This is 950 s after the first request, past the old end at 900 s but short of the new one at
  // 1000 s. The 60 s that follow lead to 1010 s and so past the new end.
  advanceWithHeartbeats(app, 850s);
  EXPECT_TRUE(status().snapshot.isCooling) << "the renewed session runs 900 s from the second request";
  advanceWithHeartbeats(app, 60s);
  EXPECT_EQ(status().snapshot.stopReason, Reason::timeLimit);
}

// The new configuration replaces the timed one inside the same session, so the end disappears, the
// level changes and no second start is reported.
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
  // Running 1000 s outlasts the 900 s of the earlier request, so a limit left over from it would
  // end the session here. The heartbeats keep the other time limit, the silent owner, out of the
  // picture.
  advanceWithHeartbeats(app, 1000s);
  EXPECT_TRUE(status().snapshot.isCooling) << "an applied configuration never ends with timeLimit";
  EXPECT_EQ(sink->count(kStarted), 1u) << "a change is not a new session";
}

TEST_F(ControllerTest, ConfigurationsThatDoNotDecodeOrValidateFailWithTheCurrentSnapshot) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  // The first is no JSON at all, the second names manual mode without a level, and the third has a
  // mode, a level and curves yet is still refused. None of them may disturb the session in
  // progress, so the level must still read 100 afterwards.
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

TEST_F(ControllerTest, TwoSessionsTheOtherIsRefusedAndItsHeartbeatDoesNotCount) {
  launch();
  // The other session gets a connection of its own, so its refusals below come from the ownership
  // of the session and not from a missing connection.
  controller->connectionOpened();
  ASSERT_TRUE(startMaximum(app).succeeded);

  const auto otherApply = apply(other, FanControlConfiguration::manual(30));
  EXPECT_EQ(otherApply.error, Code::alreadyControlled);
  EXPECT_TRUE(otherApply.snapshot.isCooling) << "the current snapshot, not the empty one";
  EXPECT_EQ(otherApply.snapshot.fans.size(), 2u);
  EXPECT_EQ(startMaximum(other).error, Code::alreadyControlled);

  // The owner stays silent while the other session beats at 2, 4 and 6 s. The last check comes at
  // 8.5 s: if the beat at 6 s counted, the age would be only 2.5 s and the cooling would go on,
  // but measured from the owner's start it is past the 7 s allowed.
  for (int i = 0; i < 3; ++i) {
    scheduler.advance(2s);
    const auto otherBeat = heartbeat(other);
    EXPECT_EQ(otherBeat.error, Code::alreadyControlled);
    EXPECT_TRUE(otherBeat.snapshot.isCooling);
  }
  scheduler.advance(2.5s);
  EXPECT_EQ(status().snapshot.stopReason, Reason::heartbeatLost) << "only the owner's heartbeat counts";
}

// Starting and changing are reserved for the owner, but giving the fans back to the system is open
// to the other session too.
TEST_F(ControllerTest, TheOtherSessionsRestoreOrSystemModeEndsTheOwnersSession) {
  // The lambdas are only stored here and capture by reference. They run inside the loop, after
  // launch() has made the controller they talk to.
  const std::vector<std::pair<std::string, std::function<FanControlResponse()>>> requests = {
      {"restore", [&] { return restore(); }},
      {"system",
       [&] {
         // System mode decides the outcome on its own; the level of 7 sent with it does not keep
         // the cooling going.
         return apply(other, FanControlConfiguration{FanControlMode::system, 7, {}});
       }},
  };
  launch();
  for (const auto& [name, send] : requests) {
    SCOPED_TRACE(name);
    // Both passes use the same controller, so the second start also shows that the first hand-back
    // left nothing behind that blocks a new session.
    ASSERT_TRUE(startMaximum(app).succeeded);
    const auto reply = send();
    EXPECT_TRUE(reply.succeeded);
    EXPECT_FALSE(reply.snapshot.isCooling);
    EXPECT_FALSE(reply.snapshot.stopReason.has_value()) << "the application asked for it";
    EXPECT_TRUE(fansAutomatic());
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(lockFree());
    // A heartbeat that arrives after the end must not revive the session.
    EXPECT_EQ(heartbeat(app).snapshot.isCooling, false);
  }
}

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
  // Two empty sets of readings would compare equal below and prove nothing, so there must be some
  // first.
  ASSERT_FALSE(temperatures.empty());
  EXPECT_EQ(reply.snapshot.temperatures, temperatures);
  EXPECT_TRUE(lockFree());
  EXPECT_FALSE(markerExists());
}

// An idle status is an error here but still carries the fans, so the application can show which
// one is taken. A refused start, in contrast, answers with the empty snapshot.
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
  // The start is refused before anything is taken, so neither the marker nor the lock may remain
  // from the attempt.
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
}

// A factory that yields nothing and one that throws both leave the helper answering.
TEST_F(ControllerTest, HardwareThatCannotBeOpenedIsUnsupported) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "factory throws" : "factory yields none");
    // Exactly one of the two flags is set in each pass, and before launch(), so the controller
    // meets one kind of failure at a time.
    hardwareUnavailable = !throws;
    hardwareFactoryThrows = throws;
    launch();
    EXPECT_EQ(status().error, Code::unsupportedHardware);
    const auto start = startMaximum(app);
    EXPECT_EQ(start.error, Code::unsupportedHardware);
    EXPECT_EQ(start.snapshot, FanControlSnapshot::empty);
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(lockFree());
    // The controller is destroyed so that the next pass launches a new one against the other kind
    // of failure.
    controller.reset();
  }
}

TEST_F(ControllerTest, FanlessMachineAnswersNoFans) {
  machine =
      std::make_shared<SimulatedMachine>(*platform::smc::SimulatedProfile::named("fanless-m2"), scheduler);
  // The replacement is installed before launch(), so the controller never sees the two-fan machine
  // the other tests use.
  SimulatedMachine::install(machine);
  launch();
  EXPECT_EQ(status().error, Code::noFans);
  const auto start = startMaximum(app);
  EXPECT_EQ(start.error, Code::noFans);
  EXPECT_EQ(start.snapshot, FanControlSnapshot::empty);
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
}

TEST_F(ControllerTest, CurveWhoseSensorsAreUnavailableDoesNotStart) {
  launch();
  // A curve gets its level from the temperatures, so without readings there is no first level to
  // set. The start must fail before any fan is left manual, with the marker absent and the lock
  // free.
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
  // The machine counts the commands it receives, so an equal count after shutdown shows that not
  // even a read was sent. The zero for created hardware shows in addition that launching alone
  // opens none.
  const auto commands = machine->status().commands;
  EXPECT_EQ(shutdown(), true);
  EXPECT_EQ(machine->status().commands, commands);
  EXPECT_EQ(hardwareCreated, 0);
}

TEST_F(ControllerTest, ANonOwnersConnectionClosingChangesNothingButTheCount) {
  launch();
  controller->connectionOpened();
  ASSERT_TRUE(startMaximum(app).succeeded);
  // Only the owner's connection is tied to the session, so the owner's next heartbeat must still
  // find the cooling on.
  close(other);
  EXPECT_TRUE(heartbeat(app).snapshot.isCooling);
  EXPECT_TRUE(fansManual());
}

// ---------------------------------------------------------------- lock held by another process

TEST_F(ControllerTest, LockHeldByAnotherProcessRefusesWithTheEmptySnapshot) {
  // The child reports over the first pipe that it has the lock and then waits on the second. Each
  // side closes the ends it does not use; if the child kept its own write end of the second pipe,
  // its read would never see the end of the stream and it would not exit.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // LOCK_NB makes a lock that is already taken fail at once, so the child reports 0 instead of
    // blocking and leaving the parent waiting.
    const int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    char byte;
    (void)!::read(release[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  // This read blocks until the child has tried the lock, so the lock is known to be held before
  // the controller is launched.
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);

  launch(false);
  // An exit is only recorded in the list, not carried out, which is why the same controller can go
  // on answering below.
  ASSERT_EQ(exits.size(), 0u);
  scheduler.advance(1.5s);
  EXPECT_EQ(exits.size(), 1u) << "the start-up check leaves an idle helper that exits";
  controller->connectionOpened();
  scheduler.runUntilIdle();

  // The three requests are sent in this order while the list is built, before the loop checks the
  // first reply. Even status() answers with the empty snapshot here, unlike a refusal between two
  // sessions of one helper, which carries the current one.
  for (const auto& reply : {startMaximum(app), apply(app, FanControlConfiguration::manual(50)), status()}) {
    EXPECT_FALSE(reply.succeeded);
    EXPECT_EQ(reply.error, Code::alreadyControlled);
    EXPECT_EQ(reply.snapshot, FanControlSnapshot::empty);
  }
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(fansAutomatic());

  ::close(release[1]);
  ::close(ready[0]);
  // Closing the pipe ends the child's read, and its exit drops the lock. Waiting for it makes sure
  // that has happened before the next start tries the lock.
  int statusCode = 0;
  ::waitpid(child, &statusCode, 0);
  EXPECT_TRUE(startMaximum(app).succeeded) << "once the other process is gone the lock is free";
}

}  // namespace
