// The client against the simulated machine: both read the 80-byte record by
// their own definitions, so a layout mistake on either side shows up here.
#include <gtest/gtest.h>

#include <algorithm>

#include "helper/smc/SMCClient.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedTransport.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;
using namespace oxmere::helper;

using namespace std::chrono_literals;

namespace {

using platform::smc::SimulatedFault;
using platform::smc::SimulatedMachine;
using platform::smc::SimulatedProfile;

// Each test picks a machine by calling use() first, which connects the client to it through a
// simulated transport. The test then drives the client, and reaches for the machine only to add
// faults or load.
class SMCClientOnSimulatorTest : public ::testing::Test {
 protected:
  void use(const char* profileName) {
    machine = std::make_shared<SimulatedMachine>(*SimulatedProfile::named(profileName), clock);
    client = SMCClient::create(std::make_shared<platform::smc::SimulatedTransport>(machine));
    ASSERT_TRUE(client);
  }

  // A missing key is reported as a failure with its name and yields an empty key, so the test can
  // go on to its other checks.
  SMCClient::Key key(const char* name) {
    auto found = client->key(name);
    EXPECT_TRUE(found) << name;
    return found.value_or(SMCClient::Key{});
  }

  // Time starts at 500 s, which matters for checks of absolute uptime. The clock is declared first
  // so that it is destroyed last, after the machine that runs on it.
  platform::dispatch::VirtualScheduler clock{std::chrono::seconds(500)};
  std::shared_ptr<SimulatedMachine> machine;
  std::unique_ptr<SMCClient> client;
};

TEST_F(SMCClientOnSimulatorTest, ReadsFanKeysAndEnumeratesTemperatureKeys) {
  use("two-fan-m3");
  EXPECT_EQ(client->readValue(key("FNum")), 2.0);
  // The code is the name read as four bytes, highest first: F is 0x46, 1 is 0x31, M is 0x4D and x
  // is 0x78. The type name is padded with a space to four characters.
  EXPECT_EQ(key("F1Mx"), (SMCClient::Key{0x46314D78, "F1Mx", 4, "flt "}));
  EXPECT_EQ(client->readValue(key("F1Mx")), 6200.0);
  EXPECT_EQ(key("F0md").dataType, "ui8 ");
  // Key names are case sensitive: this machine has F0md but no F0Md.
  EXPECT_EQ(client->key("F0Md"), std::nullopt);

  const auto& profile = *SimulatedProfile::named("two-fan-m3");
  const auto temperatures = client->keys([](std::string_view name) {
    return name.starts_with("Tp") || name.starts_with("Te") || name.starts_with("Tf") ||
           name.starts_with("Tg");
  });
  // The count must match the profile's three lists together, so no temperature key is lost or
  // added when the client walks through the keys.
  EXPECT_EQ(temperatures.size(),
            profile.cpuCoreKeys.size() + profile.otherCPUKeys.size() + profile.gpuKeys.size());
  EXPECT_TRUE(std::is_sorted(temperatures.begin(), temperatures.end(),
                             [](const auto& a, const auto& b) { return a.code < b.code; }));
  int decoded = 0;
  for (const auto& k : temperatures) {
    const auto value = client->readValue(k);
    ASSERT_TRUE(value) << k.name << " " << k.dataType;
    // A reading of at least 10 counts as a working sensor. All but one must reach it, which also
    // catches values decoded with the wrong type or byte order.
    if (*value >= 10) ++decoded;
    EXPECT_LT(*value, 125) << k.name;
  }
  EXPECT_EQ(decoded, static_cast<int>(temperatures.size()) - 1) << "one idle sensor reads 0";
}

TEST_F(SMCClientOnSimulatorTest, DirectTakeoverWritesStickAndReadBack) {
  use("two-fan-m3");
  EXPECT_TRUE(client->writeBytes(std::vector<std::uint8_t>{1}, key("F0md")).ok());
  EXPECT_TRUE(client->writeValue(4000, key("F0Tg")).ok());
  EXPECT_EQ(client->readBytes(key("F0md")), std::vector<std::uint8_t>{1});
  EXPECT_EQ(client->readValue(key("F0Tg")), 4000.0);
  // The target reads back at once, but the actual speed needs time to get there.
  clock.advance(5s);
  EXPECT_EQ(client->readValue(key("F0Ac")), 4000.0);
}

TEST_F(SMCClientOnSimulatorTest, WriteErrorsComeBackAsTheirCases) {
  use("two-fan-m3");
  // The maximum speed cannot be written, so the SMC itself answers with a result code. The fault
  // further down fails the call underneath instead, and the client must keep the two kinds apart.
  const auto refused = client->writeValue(1000, key("F0Mx"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), SMCClient::WriteError::controller(platform::smc::smcResult::notWritable));
  SimulatedFault fault;
  fault.kind = SimulatedFault::Kind::failWrite;
  fault.key = "F0Tg";
  fault.kernelReturn = platform::smc::kern::notResponding;
  // The fault strikes once, so the third write shows that the client still works after a lost
  // call.
  fault.times = 1;
  machine->addFault(fault);
  const auto lost = client->writeValue(1000, key("F0Tg"));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), SMCClient::WriteError::transport(platform::smc::kern::notResponding));
  EXPECT_TRUE(client->writeValue(1000, key("F0Tg")).ok());
  // A key whose declared size is wrong reaches the SMC, which refuses it.
  EXPECT_EQ(client->readBytes({0x46304163, "F0Ac", 2, "flt "}), std::nullopt);
}

// On this machine writing the mode is accepted but does not take hold, and the key keeps reading
// 3. Writing Ftst opens the way, though not at once: the mode written right after it still reads 3
// and turns to 1 only once time has passed, with no further write.
TEST_F(SMCClientOnSimulatorTest, ForcedMachineSwitchesOnlyAfterTheUnlockSettles) {
  use("two-fan-m4-max");
  const auto mode = key("F0md");
  EXPECT_TRUE(client->writeBytes(std::vector<std::uint8_t>{1}, mode).ok());
  EXPECT_EQ(client->readBytes(mode), std::vector<std::uint8_t>{3});
  EXPECT_TRUE(client->writeBytes(std::vector<std::uint8_t>{1}, key("Ftst")).ok());
  EXPECT_TRUE(client->writeBytes(std::vector<std::uint8_t>{1}, mode).ok());
  EXPECT_EQ(client->readBytes(mode), std::vector<std::uint8_t>{3});
  clock.advance(4.5s);
  EXPECT_EQ(client->readBytes(mode), std::vector<std::uint8_t>{1});
}

// The write sequence of a forced takeover and its hand-back, as the cooling
// control drives it, on virtual time: the direct attempt does not stick, the
// force-test unlock plus a few seconds does, and a restore leaves the machine
// automatic even when a mode byte answers 3.
TEST_F(SMCClientOnSimulatorTest, ForcedTakeoverAndRestoreSequence) {
  use("two-fan-m4-pro");
  const std::vector<std::uint8_t> one{1}, zero{0};
  const auto forceTest = key("Ftst");
  const SMCClient::Key modes[] = {key("F0md"), key("F1md")};
  const SMCClient::Key targets[] = {key("F0Tg"), key("F1Tg")};

  // The direct attempt writes mode and target for both fans, just as it would on a machine that
  // needs no unlock.
  for (int fan = 0; fan < 2; ++fan) {
    EXPECT_TRUE(client->writeBytes(one, modes[fan]).ok());
    EXPECT_TRUE(client->writeValue(3000, targets[fan]).ok());
  }
  clock.sleep(0.25s);
  EXPECT_EQ(client->readBytes(modes[0]), std::vector<std::uint8_t>{3}) << "direct attempt fails";

  EXPECT_TRUE(client->writeBytes(one, forceTest).ok());
  for (int fan = 0; fan < 2; ++fan)
    EXPECT_TRUE(client->writeValue(fan == 0 ? 5700 : 6200, targets[fan]).ok());
  clock.sleep(3s);
  for (const auto& mode : modes) {
    int writes = 0;
    // The mode is written again every 0.1 s until two reads in a row return 1. The bound of 100
    // writes stops the test after about 10 s if the switch never comes.
    while (true) {
      EXPECT_TRUE(client->writeBytes(one, mode).ok());
      ++writes;
      if (client->readBytes(mode) == one && client->readBytes(mode) == one) break;
      ASSERT_LT(writes, 100) << "mode never switched";
      clock.sleep(0.1s);
    }
  }
  // The clock stood at 500.25 s at the unlock and at 503.25 s when the loop began. The switch may
  // therefore not come sooner than 4 s after the unlock.
  EXPECT_GE(clock.uptime().count(), 504.25);
  // The final targets are written only now that both fans are in manual mode, and two seconds
  // later the first fan already turns at its new speed.
  for (const auto& target : targets) EXPECT_TRUE(client->writeValue(3000, target).ok());
  clock.sleep(2s);
  for (int fan = 0; fan < 2; ++fan) {
    EXPECT_EQ(client->readBytes(modes[fan]), one);
    EXPECT_EQ(client->readValue(targets[fan]), 3000.0);
  }
  EXPECT_EQ(client->readValue(key("F0Ac")), 3000.0);

  SimulatedFault stuck;
  stuck.kind = SimulatedFault::Kind::modeReadsThree;
  // The second fan's mode will read 3 whatever is written, so its hand-back cannot be confirmed by
  // reading it. Both modes and then the unlock are still set to zero, and the unlock must read
  // back as zero.
  stuck.key = "F1md";
  machine->addFault(stuck);
  for (const auto& mode : modes) EXPECT_TRUE(client->writeBytes(zero, mode).ok());
  EXPECT_TRUE(client->writeBytes(zero, forceTest).ok());
  EXPECT_EQ(client->readBytes(modes[0]), zero);
  EXPECT_EQ(client->readBytes(modes[1]), std::vector<std::uint8_t>{3});
  EXPECT_EQ(client->readBytes(forceTest), zero);
  machine->setLoad(1);
  clock.sleep(60s);
  EXPECT_GT(*client->readValue(targets[0]), 1200) << "automatic control is back";
}

}  // namespace
