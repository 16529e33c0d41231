// Mode registers rougher than the simulator's own: fans that fall back to
// automatic behind the helper's back, registers that answer a write before it
// has taken effect, and another program taking a fan during a hand-back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/hardware/FanControlHardware.h"
#include "helper/policy/FanControlPolicy.h"
#include "tests/helper/hardware/HardwareTestSupport.h"

using namespace oxmere;
using namespace oxmere::helper;

using namespace std::chrono_literals;

namespace {

using hardwaretest::Rig;
using platform::smc::SimulatedFault;
using platform::smc::SimulatedProfile;
using Bytes = std::vector<std::uint8_t>;

int countWrites(const std::vector<hardwaretest::Write>& writes, const std::string& key, std::uint8_t byte) {
  int count = 0;
  for (const auto& write : writes)
    if (write.key == key && write.bytes == Bytes{byte}) ++count;
  return count;
}

TEST(ModeRegisters, AFanFallingBackToAutomaticRightAfterItsNewTargetIsTakenAgain) {
  Rig rig(*SimulatedProfile::named("two-fan-m3"));
  ASSERT_TRUE(rig.hardware->startCooling(0).ok());
  rig.transport->clear();
  // The target reads back as written, but the fan is no longer ours.
  bool dropped = false;
  rig.transport->afterWrite = [&](const std::string& key, const Bytes&) {
    if (key != "F1Tg" || dropped) return;
    dropped = true;
    rig.transport->writeBehindTheHelpersBack("F1md", {0});
  };

  const auto fans = rig.hardware->updateCooling(80).value();
  ASSERT_TRUE(dropped);
  const double target = *FanControlPolicy::coolingTargetRPM(1300, 6200, 80);
  EXPECT_TRUE(fans[1].isManuallyControlled);
  EXPECT_EQ(fans[1].targetRPM, target);
  const auto status = rig.machine->status();
  EXPECT_EQ(status.fans[1].mode, 1);
  EXPECT_EQ(status.fans[1].targetRPM, target);
  EXPECT_EQ(countWrites(rig.transport->writes(), "F1md", 1), 2) << "mode 1 is written again";
  EXPECT_TRUE(rig.hardware->coolingIsIntact());
}

TEST(ModeRegisters, ASwitchIsDoneOnlyWhenTwoReadsInARowAgree) {
  // One fan, forced takeover: the switch takes effect 4 s after the unlock.
  Rig rig(*SimulatedProfile::named("one-fan-m5"));
  // Once unlocked, the register answers a written 1 on the next read, before the
  // switch has taken effect.
  bool echo = false;
  rig.transport->afterWrite = [&](const std::string& key, const Bytes& bytes) {
    if (key == "F0md" && bytes == Bytes{1} && rig.machine->status().forceTest == 1) echo = true;
  };
  rig.transport->readOverride = [&](const std::string& key) -> std::optional<Bytes> {
    if (key != "F0md" || !echo) return std::nullopt;
    echo = false;
    return Bytes{1};
  };

  const double start = rig.clock.uptime().count();
  const auto fans = rig.hardware->startCooling(60).value();
  ASSERT_EQ(fans.size(), 1u);
  EXPECT_TRUE(fans[0].isManuallyControlled);
  EXPECT_EQ(rig.machine->status().fans[0].mode, 1);
  EXPECT_GE(rig.clock.uptime().count() - start, 0.25 + 4) << "waited for the switch itself, not its echo";
  EXPECT_TRUE(rig.hardware->coolingIsIntact());
}

// A hand-back whose mode register reads 3 after each 0, while another program
// takes the fan and the later writes are refused: the fan was handed back and then
// taken, and the restore says it is not automatic now.
TEST(ModeRegisters, AFanTakenByAnotherProgramDuringTheHandBackIsReportedNotHidden) {
  Rig rig(*SimulatedProfile::named("two-fan-m4-pro"));
  ASSERT_TRUE(rig.hardware->startCooling(40).ok());
  rig.transport->clear();
  const double start = rig.clock.uptime().count();

  SimulatedFault readsThree;
  readsThree.kind = SimulatedFault::Kind::modeReadsThree;
  readsThree.key = "F0md";
  rig.machine->addFault(readsThree);
  SimulatedFault refused;
  refused.kind = SimulatedFault::Kind::failWrite;
  refused.key = "F0md";
  refused.result = 0x82;
  refused.skip = 13;
  refused.times = 7;
  rig.machine->addFault(refused);
  SimulatedFault take;
  take.kind = SimulatedFault::Kind::otherProgramTakesFan;
  take.fan = 0;
  take.amount = 3000;
  take.at = start + 13 * 0.05 - 0.01;  // after the 13th accepted 0, before the first refused one
  rig.machine->addFault(take);

  EXPECT_FALSE(rig.hardware->restoreAutomatic());
  const auto writes = rig.transport->writes();
  int accepted = 0, refusedWrites = 0;
  for (const auto& write : writes) {
    if (write.key != "F0md") continue;
    EXPECT_EQ(write.bytes, Bytes{0});
    (write.accepted ? accepted : refusedWrites) += 1;
    if (write.accepted) {
      EXPECT_LT(write.at, *take.at);
    }
  }
  EXPECT_EQ(accepted, 13);
  EXPECT_EQ(refusedWrites, 7);
  const auto status = rig.machine->status();
  EXPECT_EQ(status.fans[0].mode, 1) << "the other program's";
  EXPECT_EQ(status.fans[1].mode, 0);
  EXPECT_EQ(status.forceTest, 0);
  EXPECT_FALSE(rig.hardware->activeTargets().empty()) << "a failed restore keeps the targets";

  rig.machine->clearFaults();
  EXPECT_TRUE(rig.hardware->restoreAutomatic());
  EXPECT_TRUE(rig.fansAutomatic());
}

}  // namespace
