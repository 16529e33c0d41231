// Recovery of fans a dead run left manual, the log, and the state transitions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/service/FanControlController.h"
#include "helper/wire/FanControlIPC.h"
#include "helper/wire/FanControlIdentifiers.h"
#include "platform/dispatch/Queue.h"
#include "tests/helper/service/ControllerTestFixture.h"

using namespace oxmere;
using namespace oxmere::helper;

using namespace std::chrono_literals;

namespace {

using namespace controllertest;

// ---------------------------------------------------------------- recovery and logging

TEST_F(ControllerTest, MarkerAtStartUpIsRestoredBeforeAnyCommand) {
  // The dead run must be staged before launch, since the start-up check is what has to find its
  // marker. Launching with false opens no connection, so no client has a part in the recovery.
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

// Builds the controller by hand instead of through launch, so that nothing has run on its queue
// when the first command arrives.
TEST_F(ControllerTest, CommandQueuedWithConstructionRunsAfterTheStartUpCheck) {
  leaveDeadRun();
  FanControlController::Environment environment;
  environment.scheduler = &scheduler;
  environment.lockPath = lockPath();
  environment.markerPath = markerPath();
  environment.trustedOwner = trustedOwner;
  // Uses the fixture's scheduler as the clock, so time moves only when the test advances it.
  environment.makeHardware = [this] { return FanControlHardware::create(scheduler); };
  environment.exit = [](int) {};
  // Creation puts the start-up check in the queue; the status sent next lines up behind it and
  // therefore already reports the recovery.
  controller = FanControlController::create(environment);
  const auto reply = status();  // sent before the queue ever ran
  EXPECT_TRUE(reply.succeeded);
  EXPECT_EQ(reply.snapshot.stopReason, Reason::recovery);
}

TEST_F(ControllerTest, FailingRecoveryRetriesEverySecondUntilItSucceeds) {
  leaveDeadRun();
  const int fault = breakRestore();
  launch(false);
  EXPECT_TRUE(markerExists());
  EXPECT_FALSE(lockFree()) << "the lock is kept for the recovery";
  EXPECT_EQ(sink->count(kWillRetry), 1u);
  // The failed start-up attempt logged the first line and each tick adds one, so the count reads
  // 2, 3 and 4 after seconds one to three.
  for (int second = 1; second <= 3; ++second) {
    scheduler.advance(1s);
    EXPECT_EQ(sink->count(kWillRetry), 1u + second);
    const auto reply = status();
    EXPECT_EQ(reply.error, Code::controlFailed);
    EXPECT_FALSE(reply.snapshot.isCooling);
  }
  // A new session is refused while the marker stands and the hand-back keeps failing.
  EXPECT_EQ(apply(app, FanControlConfiguration::manual(50)).error, Code::controlFailed);
  EXPECT_TRUE(exits.empty()) << "never exits while recovering";

  machine->removeFault(fault);
  scheduler.advance(1s);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(lockFree());
  const auto reply = status();
  EXPECT_TRUE(reply.succeeded);
  EXPECT_EQ(reply.snapshot.stopReason, Reason::recovery);
  const auto retries = sink->count(kWillRetry);
  // A watchdog still running would log or act within these five seconds, and they also cover the
  // one-second wait after which a helper without connections exits.
  scheduler.advance(5s);
  EXPECT_EQ(sink->count(kWillRetry), retries) << "the watchdog stopped";
  ASSERT_EQ(exits.size(), 1u) << "no connection: the recovered helper exits";
  EXPECT_EQ(exits[0].status, 0);
}

// The whole log of the helper is compared, in order, so an added, missing or reordered message
// fails. The failed restore accounts for both error lines, the cause first and the retry notice
// second.
TEST_F(ControllerTest, LogMessagesHaveTheirLevelsSubsystemAndCategory) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  const int fault = breakRestore();
  ASSERT_FALSE(restore().succeeded);
  machine->removeFault(fault);
  ASSERT_TRUE(restore().succeeded);

  std::vector<platform::log::Entry> expected;
  for (const auto& [level, message] :
       std::vector<std::pair<Level, std::string>>{{Level::defaultLevel, kStarted},
                                                  {Level::error,
                                                   "Automatic fan control not fully restored: fan 0 is not "
                                                   "back under automatic control: F0md cannot be read"},
                                                  {Level::error, kWillRetry},
                                                  {Level::defaultLevel, kRestored}}) {
    expected.push_back({FanControlIdentifiers::helperID(), "FanControl", level, message});
  }
  EXPECT_EQ(sink->entries(FanControlIdentifiers::helperID()), expected);
}

// ---------------------------------------------------------------- the transition table

TEST_F(ControllerTest, IdleFindsAMarkerAndRestores) {
  // Start-up is covered above; here the marker appears later.
  const std::vector<std::pair<std::string, std::function<FanControlResponse()>>> triggers = {
      {"status", [&] { return status(); }},
      {"apply", [&] { return apply(app, FanControlConfiguration::manual(50)); }},
  };
  // Launched once for both rows: the second works only if the first left the helper idle.
  launch();
  for (const auto& [name, send] : triggers) {
    SCOPED_TRACE(name);
    leaveDeadRun();
    const auto reply = send();
    // Both commands restore the fans and report the recovery, but the apply does not go on to
    // start its session; the client has to send it again.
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
    // Dropping the old controller gives each row a fresh helper with no recovery left over from
    // the row before.
    controller.reset();
    launch();
    ASSERT_TRUE(startMaximum(app).succeeded);
    // With no heartbeats, 8.5 seconds is past the watchdog's limit. The session ends with a known
    // stop reason, which the failed restore below must leave untouched.
    scheduler.advance(8.5s);
    ASSERT_EQ(status().snapshot.stopReason, Reason::heartbeatLost);
    leaveDeadRun();
    const int fault = breakRestore();
    const auto reply = send();
    EXPECT_EQ(reply.error, Code::controlFailed);
    EXPECT_EQ(reply.snapshot.stopReason, Reason::heartbeatLost) << "unchanged";
    EXPECT_TRUE(markerExists());
    EXPECT_FALSE(lockFree());
    // One tick with the fault still in place: the retry fails too, and the state does not change.
    scheduler.advance(1s);
    EXPECT_EQ(status().error, Code::controlFailed) << "recovering";
    machine->removeFault(fault);
    // The next tick succeeds, and only now does recovery replace the lost heartbeat as the stop
    // reason.
    scheduler.advance(1s);
    EXPECT_EQ(status().snapshot.stopReason, Reason::recovery);
  }
}

// The first session is ended by the watchdog to leave a stop reason behind; the second must clear
// it, or its owner would see the end of an earlier session.
TEST_F(ControllerTest, IdleStartsASessionAndClearsTheLastStopReason) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  scheduler.advance(8.5s);
  ASSERT_EQ(status().snapshot.stopReason, Reason::heartbeatLost);
  const auto reply = apply(app, FanControlConfiguration::manual(60));
  ASSERT_TRUE(reply.succeeded);
  EXPECT_FALSE(reply.snapshot.stopReason.has_value());
  // One start message for each of the two sessions.
  EXPECT_EQ(sink->count(kStarted), 2u);
}

TEST_F(ControllerTest, StartThatTouchedTheFansAndCannotRestoreLeavesTheHelperRecovering) {
  launch();
  // Fan 0 takes no target; fan 1 takes manual mode but then never leaves it.
  addFault(SimulatedFault::Kind::failWrite, "F0Tg");
  SimulatedFault stuck;
  stuck.kind = SimulatedFault::Kind::failWrite;
  stuck.key = "F1md";
  // The first write to F1md, the switch to manual, goes through; every later one is refused, the
  // return to automatic included.
  stuck.skip = 1;
  const int stuckId = machine->addFault(stuck);
  const auto reply = startMaximum(app);
  EXPECT_EQ(reply.error, Code::controlFailed);
  EXPECT_FALSE(reply.snapshot.isCooling);
  EXPECT_EQ(reply.snapshot.fans.size(), 2u) << "the current snapshot";
  EXPECT_TRUE(markerExists());
  EXPECT_FALSE(lockFree());
  EXPECT_EQ(status().error, Code::controlFailed);

  // The fault on F0Tg stays, so the recovery that follows also shows that handing fans back does
  // not depend on writing a target.
  machine->removeFault(stuckId);
  scheduler.advance(1s);
  EXPECT_TRUE(fansAutomatic());
  EXPECT_FALSE(markerExists());
  EXPECT_EQ(status().snapshot.stopReason, Reason::recovery);
}

// The target write fails but the mode keys still work, so the same command that fails also hands
// the fans back. Nothing is left for the watchdog: marker and lock are gone at once.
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

TEST_F(ControllerTest, CoolingEndsOnCommandsAndEvents) {
  struct Row {
    std::string name;
    std::function<void()> event;
    // Empty when a client asked for the end by command; set when the session ended without such a
    // request.
    std::optional<Reason> reason;
  };
  const std::vector<Row> rows = {
      {"restore", [&] { EXPECT_TRUE(restore().succeeded); }, std::nullopt},
      {"system",
       [&] {
         // Applying system mode ends the session, just as a restore does, instead of starting
         // another.
         EXPECT_TRUE(apply(app, {FanControlMode::system, 0, {}}).succeeded);
       },
       std::nullopt},
      {"owner closes", [&] { close(app); }, Reason::appDisconnected},
      {"shutdown", [&] { EXPECT_EQ(shutdown(), true); }, Reason::appDisconnected},
      {"watchdog", [&] { scheduler.advance(8.5s); }, Reason::heartbeatLost},
  };
  launch();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An extra connection per row makes up for the row that closes one, so the helper is not left
    // idle and due to exit.
    controller->connectionOpened();
    // The same controller serves all rows, so a session must be able to start again even after the
    // shutdown row.
    ASSERT_TRUE(startMaximum(app).succeeded);
    row.event();
    const auto after = status();
    EXPECT_TRUE(after.succeeded);
    EXPECT_FALSE(after.snapshot.isCooling);
    EXPECT_EQ(after.snapshot.stopReason, row.reason);
    // An ended session must not leave its settings, level or end time in later snapshots.
    EXPECT_FALSE(after.snapshot.configuration.has_value());
    EXPECT_FALSE(after.snapshot.coolingLevel.has_value());
    EXPECT_FALSE(after.snapshot.endsAt.has_value());
    EXPECT_TRUE(fansAutomatic());
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(lockFree());
  }
}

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
      {"watchdog", [&] { scheduler.advance(8.5s); }},
      {"level change",
       [&] { EXPECT_EQ(apply(app, FanControlConfiguration::manual(40)).error, Code::controlFailed); }},
  };
  launch();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    controller->connectionOpened();
    ASSERT_TRUE(startMaximum(app).succeeded);
    // Broken only once the session runs: the fault makes the mode of fan 0 unreadable, and a start
    // that cannot read it would be refused.
    const int fault = breakRestore();
    int targetFault = 0;
    // A level change hands nothing back when it succeeds. The refused target write makes it fail,
    // and that leads into the restore that fails as well.
    if (row.name == "level change") targetFault = addFault(SimulatedFault::Kind::failWrite, "F0Tg");
    row.event();
    const auto during = status();
    EXPECT_EQ(during.error, Code::controlFailed);
    EXPECT_FALSE(during.snapshot.isCooling);
    // The start cleared the reason, and a restore that has not succeeded must not set one yet.
    EXPECT_FALSE(during.snapshot.stopReason.has_value()) << "unchanged";
    EXPECT_TRUE(markerExists());
    EXPECT_FALSE(lockFree());
    machine->removeFault(fault);
    if (targetFault) machine->removeFault(targetFault);
    // One tick is enough in every row, also after the shutdown that answered false: the retries go
    // on as long as the controller lives.
    scheduler.advance(1s);
    EXPECT_EQ(status().snapshot.stopReason, Reason::recovery);
    EXPECT_TRUE(fansAutomatic());
  }
}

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
         // Sent by a client that did not own the session: handing fans back is not reserved to the
         // owner while recovering.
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
    // The hardware works again but no tick has passed, so the command itself has to carry out the
    // hand-back. Advancing the scheduler in between would let the watchdog do it and make every
    // row end with the recovery reason.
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

TEST_F(ControllerTest, RecoveringWithoutAMarkerStartsANewSession) {
  launch();
  int fault = 0;
  enterRecovering(app, fault);
  machine->removeFault(fault);
  // Deleting the marker by hand is what sets this apart from an apply that finds one: with no
  // marker to restore from, the command starts a session instead of failing.
  ASSERT_TRUE(fs::remove(markerPath()));
  const auto reply = apply(other, FanControlConfiguration::manual(50));
  ASSERT_TRUE(reply.succeeded);
  EXPECT_TRUE(reply.snapshot.isCooling);
  EXPECT_FALSE(reply.snapshot.stopReason.has_value());
  EXPECT_TRUE(markerExists());
  EXPECT_TRUE(heartbeat(other).succeeded) << "the new owner";
  // The former owner lost its claim when its session ended, so its heartbeat is now turned away
  // like that of a stranger.
  EXPECT_EQ(heartbeat(app).error, Code::alreadyControlled);
}

TEST_F(ControllerTest, ControllerGoneBeforeItsQueueRanStillAnswersOnce) {
  launch();
  auto replies = std::make_shared<std::vector<std::string>>();
  // The command is only queued here, as the scheduler has not run since. The reply list is shared
  // with the callback, which outlives this statement.
  controller->status([replies](std::string reply) { replies->push_back(std::move(reply)); });
  // Held separately so that the queue and its waiting command survive the controller.
  auto queue = controller->queue();
  controller.reset();
  // The waiting command now runs without a controller. It must still answer, exactly once and with
  // the fallback, or a client would wait for a reply that never comes.
  scheduler.runUntilIdle();
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(replies->front(), FanControlIPC::fallbackReply);
}

}  // namespace
