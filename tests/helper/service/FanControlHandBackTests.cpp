// One fan that cannot be handed back never keeps the others manual: recovery,
// restores and shutdown hand back every fan they can and name the one left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/wire/FanControlIdentifiers.h"
#include "tests/helper/service/ControllerTestFixture.h"

using namespace oxmere::helper;

using namespace std::chrono_literals;

namespace {

using namespace controllertest;

constexpr const char* kNotHandedBack = "Automatic fan control not fully restored: ";
constexpr const char* kStoppingManual = "Stopping with the hand-back incomplete; the next start retries it: ";

class HandBackTest : public ControllerTest {
 protected:
  // A dead run that left both fans manual.
  void leaveBothFansManual() {
    leaveDeadRun();
    SimulatedFault take;
    take.kind = SimulatedFault::Kind::otherProgramTakesFan;
    take.fan = 1;
    take.amount = 4000;
    machine->addFault(take);
    ASSERT_EQ(fanModes(), (std::vector<int>{1, 1}));
  }
  std::vector<int> fanModes() {
    std::vector<int> modes;
    for (const auto& fan : machine->status().fans) modes.push_back(fan.mode);
    return modes;
  }
  // Error lines of the helper that begin with `prefix`.
  std::vector<std::string> errorsStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : sink->entries(FanControlIdentifiers::helperID()))
      if (entry.level == Level::error && entry.message.starts_with(prefix)) found.push_back(entry.message);
    return found;
  }
};

struct BrokenModeKey {
  const char* name;
  SimulatedFault::Kind kind;
  std::uint8_t result;
  int fanOneMode;      // where fan 1 ends: the write of 0 lands when only reads fail
  const char* reason;  // what the log must say about fan 1
};

// A lost channel (the mode cannot be read) and a driver that refuses every write.
const BrokenModeKey kBrokenModeKeys[] = {
    {"unreadable", SimulatedFault::Kind::failRead, 0, 0,
     "fan 1 is not back under automatic control: F1md cannot be read"},
    {"write refused", SimulatedFault::Kind::failWrite, 0x86, 1,
     "fan 1 is not back under automatic control: writing automatic mode to F1md was refused"},
};

TEST_F(HandBackTest, RecoveryHandsBackTheReadableFanAndKeepsRetryingTheOther) {
  for (const auto& row : kBrokenModeKeys) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    leaveBothFansManual();
    SimulatedFault broken;
    broken.kind = row.kind;
    broken.key = "F1md";
    broken.result = row.result;
    const int fault = machine->addFault(broken);

    launch(false);
    EXPECT_EQ(fanModes(), (std::vector<int>{0, row.fanOneMode})) << "fan 0 must not wait for fan 1";
    EXPECT_TRUE(markerExists()) << "fan 1 is not confirmed automatic";
    auto said = errorsStartingWith(kNotHandedBack);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(row.reason), std::string::npos) << said[0];
    EXPECT_EQ(said[0].find("fan 0"), std::string::npos) << said[0];

    // Retried every second, said once while nothing changes.
    const auto retries = sink->count(kWillRetry);
    scheduler.advance(3s);
    EXPECT_EQ(sink->count(kWillRetry), retries + 3);
    EXPECT_EQ(errorsStartingWith(kNotHandedBack).size(), 1u);
    EXPECT_EQ(status().error, Code::controlFailed);
    EXPECT_TRUE(exits.empty());

    machine->removeFault(fault);
    scheduler.advance(1s);
    EXPECT_EQ(fanModes(), (std::vector<int>{0, 0}));
    EXPECT_FALSE(markerExists());
    const auto reply = status();
    EXPECT_TRUE(reply.succeeded);
    EXPECT_EQ(reply.snapshot.stopReason, Reason::recovery);
  }
}

TEST_F(HandBackTest, ARestoreCommandHandsBackEveryFanItCan) {
  launch();
  ASSERT_TRUE(startMaximum(app).succeeded);
  ASSERT_EQ(fanModes(), (std::vector<int>{1, 1}));
  SimulatedFault refused;
  refused.kind = SimulatedFault::Kind::failWrite;
  refused.key = "F1md";
  refused.result = 0x86;
  const int fault = machine->addFault(refused);

  EXPECT_EQ(restore().error, Code::controlFailed);
  EXPECT_EQ(fanModes(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(markerExists());
  const auto said = errorsStartingWith(kNotHandedBack);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(
      said[0].find("fan 1 is not back under automatic control: writing automatic mode to F1md was refused"),
      std::string::npos)
      << said[0];

  machine->removeFault(fault);
  scheduler.advance(1s);
  EXPECT_EQ(fanModes(), (std::vector<int>{0, 0}));
  EXPECT_FALSE(markerExists());
}

// What SIGTERM does: one bounded attempt, every fan that can be goes back, the
// one that cannot is named, and the marker stays for the next start.
TEST_F(HandBackTest, ShutdownEndsWithTheHandBackIncompleteAndTheMarkerKept) {
  leaveBothFansManual();
  addFault(SimulatedFault::Kind::failRead, "F1md");
  launch(false);
  ASSERT_EQ(fanModes()[0], 0);

  const auto restored = shutdown();
  ASSERT_TRUE(restored.has_value()) << "shutdown must answer even when a fan stays manual";
  EXPECT_FALSE(*restored);
  EXPECT_TRUE(markerExists());
  const auto said = errorsStartingWith(kStoppingManual);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("fan 1 is not back under automatic control: F1md cannot be read"), std::string::npos)
      << said[0];

  // The next run, with the channel back, finishes the job.
  controller.reset();
  machine->clearFaults();
  launch(false);
  EXPECT_EQ(fanModes(), (std::vector<int>{0, 0}));
  EXPECT_FALSE(markerExists());
}

}  // namespace
