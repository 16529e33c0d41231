// The helper on an Intel Mac's applesmc device (a plain-file sysfs tree): curves
// from Intel's temperature keys, and a recovery where one fan's mode attribute
// cannot be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helper/wire/FanControlIdentifiers.h"
#include "platform/smc/hwmon/HwmonDevice.h"
#include "platform/smc/hwmon/HwmonTransport.h"
#include "platform/sysctl/DeviceTreeFacts.h"
#include "platform/sysctl/Sysctl.h"
#include "tests/helper/service/ControllerTestFixture.h"
#include "tests/platform/smc/HwmonFakeTree.h"
#include "tests/support/RunProgram.h"

using namespace oxmere;
using namespace oxmere::helper;

using namespace std::chrono_literals;

namespace {

using namespace controllertest;
using hwmon_test::FakeFan;
using hwmon_test::FakeSensor;
using hwmon_test::readText;
using hwmon_test::writeText;

// This brand maps to the generic platform, where the TC and TG keys count as temperatures. Under
// an Apple M brand the same sensors would be ignored.
const char* const kIntelBrand = "Intel(R) Core(TM) i7-4870HQ CPU @ 2.50GHz";

// Intel keys only: CPU proximity, die and two cores, the GPU, and a board sensor.
const std::vector<FakeSensor> kIntelSensors{{"", "TC0P", "", 52000}, {"", "TC0D", "", 61000},
                                            {"", "TC1C", "", 63000}, {"", "TC2C", "", 64000},
                                            {"", "TG0P", "", 55000}, {"", "TB0T", "", 35000}};

class ApplesmcTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (IsSkipped()) return;
    tree.emplace();
    tree->applesmc({{"Left", 2000, 1200, 6000, 2000}, {"Right", 2000, 1200, 6000, 2000}}, kIntelSensors);
    platform::sysctl::MachineFacts facts;
    facts.brand = kIntelBrand;
    facts.model = "MacBookPro11,3";
    platform::sysctl::setReader(platform::sysctl::factsReader(facts));
  }
  // The base class destroys the controller first, while the tree whose files it writes to is still
  // there.
  void TearDown() override {
    ControllerTest::TearDown();
    platform::sysctl::setReader({});
    tree.reset();
  }
  // Call this before launch. The fixture's hardware factory uses transport if it is set and
  // otherwise falls back to the simulated machine, and then the files in the tree would stay
  // untouched.
  void useTree() {
    auto found = platform::smc::hwmon::findHwmonDevice(tree->root);
    ASSERT_TRUE(found.device) << found.problem;
    transport = std::make_shared<platform::smc::hwmon::HwmonTransport>(std::move(*found.device));
  }
  std::filesystem::path device() const { return tree->hwmon() / "device"; }

  std::optional<hwmon_test::FakeTree> tree;
};

TEST_F(ApplesmcTest, ACurveSessionRunsOnIntelKeysAlone) {
  useTree();
  launch();
  const auto reply = apply(app, defaultCurveConfiguration());
  ASSERT_TRUE(reply.succeeded) << "the curve found no temperature";
  EXPECT_EQ(readText(device() / "fan1_manual"), "1\n");
  bool sawCPU = false, sawGPU = false;
  ASSERT_TRUE(reply.snapshot.temperatures.has_value());
  for (const auto& reading : *reply.snapshot.temperatures) {
    if (reading.source == FanControlTemperatureSource::hottestCPU) {
      sawCPU = true;
      // The tree holds thousandths of a degree, so TC2C's 64000 becomes 64 and beats 52, 61 and
      // 63. The GPU's single 55000 becomes 55.
      EXPECT_EQ(reading.celsius, 64) << "the hottest of TC0P, TC0D and the cores";
    }
    if (reading.source == FanControlTemperatureSource::hottestGPU) {
      sawGPU = true;
      EXPECT_EQ(reading.celsius, 55);
    }
  }
  EXPECT_TRUE(sawCPU);
  EXPECT_TRUE(sawGPU);

  // The session keeps running on those readings, then hands the fans back.
  advanceWithHeartbeats(app, 10s);
  EXPECT_TRUE(status().snapshot.isCooling);
  ASSERT_TRUE(restore().succeeded);
  EXPECT_EQ(readText(device() / "fan1_manual"), "0\n");
  EXPECT_EQ(readText(device() / "fan2_manual"), "0\n");
}

// A dead run left both fans manual; fan 2's mode attribute now fails every read
// (and write). Fan 1 must go back at once, fan 2 named, and the retries go on.
TEST_F(ApplesmcTest, RecoveryHandsBackTheFanWhoseModeCanBeRead) {
  writeText(device() / "fan1_manual", "1\n");
  useTree();
  std::filesystem::remove(device() / "fan2_manual");
  // A link to a missing target keeps the name in the directory while opening it for reading fails.
  // The device was looked up before this, with both attributes still in place.
  std::filesystem::create_symlink("gone", device() / "fan2_manual");
  // leaveDeadRun does not fit here, because it takes a fan of the simulated machine and checks
  // that one. In this test the fans are the files of the tree.
  FanControlOwnership dead(lockPath(), markerPath(), trustedOwner);
  ASSERT_TRUE(dead.acquire());
  ASSERT_TRUE(dead.createMarker());
  dead.release();

  launch(false);
  EXPECT_EQ(readText(device() / "fan1_manual"), "0\n");
  // The marker has to outlast a partial recovery: it records that a fan may still be manual, and
  // it goes once both fans are back.
  EXPECT_TRUE(markerExists());
  bool named = false;
  // The helper counts fans from 0 and the device's files from 1, so fan 1 in the message is the
  // one behind fan2_manual.
  for (const auto& entry : sink->entries(FanControlIdentifiers::helperID()))
    named = named || entry.message.find("fan 1 is not back under automatic control") != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_TRUE(exits.empty());

  // The link is removed first, so that the write makes a plain file under this name and does not
  // follow the link to its target.
  std::filesystem::remove(device() / "fan2_manual");
  writeText(device() / "fan2_manual", "1\n");
  scheduler.advance(1s);
  EXPECT_EQ(readText(device() / "fan2_manual"), "0\n");
  EXPECT_FALSE(markerExists());
}

TEST(ApplesmcProbeTest, FindsCurveTemperaturesAmongIntelKeys) {
  hwmon_test::FakeTree tree;
  tree.applesmc({{"Left", 2000, 1200, 6000, 2000}}, kIntelSensors);
  // The probe is a separate process, which a reader or transport set in this test cannot reach, so
  // the tree is passed through environment variables.
  const std::vector<std::string> environment{"OXMERE_SYSFS_ROOT=" + tree.root.string(),
                                             "OXMERE_SMC_TRANSPORT=hwmon"};
  const auto probe = testsupport::runProgram({HELPER_PATH, "--probe"}, true, &environment);
  EXPECT_EQ(probe.status, 0) << probe.out;
  EXPECT_NE(probe.out.find("applesmc"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("TC0P"), std::string::npos) << probe.out;
  EXPECT_EQ(probe.out.find("curve sessions cannot run"), std::string::npos) << probe.out;

  // Board sensors alone are still no ground for a curve.
  hwmon_test::FakeTree boardOnly;
  // TCSA is the harder case of the two: it starts like a CPU key but counts as neither CPU nor
  // GPU, so it must not make a curve possible.
  boardOnly.applesmc({{"Left", 2000, 1200, 6000, 2000}}, {{"", "TB0T", "", 35000}, {"", "TCSA", "", 40000}});
  const std::vector<std::string> boardEnvironment{"OXMERE_SYSFS_ROOT=" + boardOnly.root.string(),
                                                  "OXMERE_SMC_TRANSPORT=hwmon"};
  const auto board = testsupport::runProgram({HELPER_PATH, "--probe"}, true, &boardEnvironment);
  EXPECT_NE(board.out.find("curve sessions cannot run"), std::string::npos) << board.out;
}

}  // namespace
