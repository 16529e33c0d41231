// Random fault schedules against taking, changing and returning the fans.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/helper/campaign/FaultCampaign.h"

namespace {

void print(const hardwaretest::CampaignResult& result) {
  std::cout << "fault campaign: " << result.schedules << " schedules, " << result.succeeded << " succeeded, "
            << result.failedBeforeAnyWrite << " failed before any write, " << result.failedAfterWriting
            << " failed after writing, " << result.persistentSchedules << " with a persistent fault, "
            << result.honestRestoreFailures << " restores honestly reported false, "
            << result.takenByAnotherProgram << " fans taken by another program, " << result.fansLeftManual
            << " fans left manual after a failed operation\n";
  for (const auto& violation : result.violations) std::cout << "  " << violation << "\n";
}

TEST(FaultCampaign, EveryFailedOperationHasHandedTheFansBack) {
  const auto result = hardwaretest::runFaultCampaign(20261216, 5000);
  print(result);
  EXPECT_EQ(result.schedules, 5000);
  EXPECT_EQ(result.fansLeftManual, 0);
  // The schedules must actually exercise both kinds of failure.
  EXPECT_GT(result.failedAfterWriting, 500);
  EXPECT_GT(result.honestRestoreFailures, 50);
}

// Fan 0 reads 3 after each 0, another program takes it after the 13th accepted
// 0, and the 7 writes after that are refused: the helper had handed the fan back,
// so this is the other program's fan, not one the helper left manual.
TEST(FaultCampaign, AFanTakenAfterTheLastAcceptedHandBackIsTheOtherProgramsDoing) {
  const auto result = hardwaretest::runFaultCampaign(12345, 1, 2971);
  print(result);
  EXPECT_EQ(result.schedules, 1);
  EXPECT_EQ(result.takenByAnotherProgram, 1);
  EXPECT_EQ(result.fansLeftManual, 0);
}

// After a crash one fan's mode cannot be read: every other fan still goes back,
// and the hand-back names the one it could not confirm.
TEST(FaultCampaign, RecoveryWithOneUnreadableFanHandsBackEveryOther) {
  const auto result = hardwaretest::runRecoveryCampaign(20261217, 1000);
  print(result);
  EXPECT_EQ(result.schedules, 1000);
  EXPECT_EQ(result.fansLeftManual, 0);
  EXPECT_EQ(result.unreadableFansNamed, 1000);
}

TEST(FaultCampaign, IsReproducible) {
  const auto a = hardwaretest::runFaultCampaign(7, 150);
  const auto b = hardwaretest::runFaultCampaign(7, 150);
  EXPECT_EQ(a.succeeded, b.succeeded);
  EXPECT_EQ(a.failedAfterWriting, b.failedAfterWriting);
  EXPECT_EQ(a.honestRestoreFailures, b.honestRestoreFailures);
  EXPECT_EQ(a.takenByAnotherProgram, b.takenByAnotherProgram);
}

}  // namespace
