/*
 * Drives the simulated SMC the way a client would, through 80-byte command records, and checks the
 * replies against the profile, the virtual clock and the injected faults. Most tests build a
 * machine from a named profile, write mode and target keys, advance a scheduler they own and read
 * the keys back, so minutes of heating or spin-up pass without waiting. Others reach the machine
 * through a state file shared by several instances, or through the process-wide installation that
 * the sysctl and transport layers consult. Order matters throughout: a fan must be in manual mode
 * before a written target moves it, and time must advance before its speed changes. Tests that
 * install a machine globally undo that in their fixture's TearDown.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "SimulatorTestSupport.h"
#include "platform/smc/TransportSelection.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "platform/smc/simulated/SimulatedTransport.h"
#include "platform/sysctl/Sysctl.h"

using namespace oxmere;

using namespace std::chrono_literals;

namespace {

using namespace smctest;
using platform::process::ThermalState;
using platform::smc::SimulatedFault;
using platform::smc::SimulatedMachine;
using platform::smc::SimulatedProfile;
namespace result = platform::smc::smcResult;
namespace kern = platform::smc::kern;

// Looks a profile up by name but always returns a usable reference. A missing name is recorded as
// a non-fatal failure and the first catalogue entry stands in, so the calling test carries on
// instead of dereferencing null.
const SimulatedProfile& profile(const char* name) {
  const auto* found = SimulatedProfile::named(name);
  EXPECT_NE(found, nullptr) << name;
  return found ? *found : SimulatedProfile::all().front();
}

// Walks the key table as a client does: it reads the count from "#KEY", then asks for each index
// from 0 to n - 1 with command 8. Both the count read and each lookup must leave 0 in the result
// byte at offset 40.
std::vector<std::string> listedKeys(SimulatedMachine& machine) {
  const auto count = machine.execute(request(5, "#KEY", 4));
  EXPECT_EQ(count.record[40], 0);
  // Payload starts at offset 48 and is assembled most significant byte first, so the bytes 00 00
  // 01 02 give 258. This differs from the record's own fields, such as the key at offset 0, which
  // u32At reads.
  const std::uint32_t n = (std::uint32_t{count.record[48]} << 24) | (std::uint32_t{count.record[49]} << 16) |
                          (std::uint32_t{count.record[50]} << 8) | count.record[51];
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto reply = machine.execute(request(8, {}, 0, i));
    EXPECT_EQ(reply.record[40], 0);
    const std::uint32_t c = u32At(reply.record, 0);
    // The four characters are packed into the key code with the first one in the top byte:
    // 0x46304163 unpacks to 'F', '0', 'A', 'c'.
    names.push_back({static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                     static_cast<char>(c)});
  }
  // Index n is one past the last key, so it has to be refused. This catches a table that is longer
  // than "#KEY" reports.
  EXPECT_EQ(machine.execute(request(8, {}, 0, n)).record[40], result::indexOutOfRange);
  return names;
}

// Asks for a key's metadata with command 9 and returns its size (offset 28) and four-character
// type (offset 32). Any non-zero result gives size 0 and an empty type, which is how callers test
// that a key is absent.
std::pair<std::uint32_t, std::string> keyInfo(SimulatedMachine& machine, std::string_view key) {
  const auto reply = machine.execute(request(9, key));
  if (reply.record[40] != 0) return {0, ""};
  const std::uint32_t type = u32At(reply.record, 32);
  return {u32At(reply.record, 28),
          {static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
           static_cast<char>(type)}};
}

// ---- profiles -------------------------------------------------------------

TEST(SimulatedProfileTest, CatalogueCoversTheMachinesTheHelperMustHandle) {
  // The loop gathers evidence over the whole catalogue and the expectations after it judge the
  // totals, so a profile can be added freely as long as its name is unique and it has no more than
  // two fans.
  std::set<std::string> names;
  std::set<std::size_t> fanCounts;
  std::set<std::string> brands;
  bool forced = false, upperCase = false, m4MaxOfTenAndFour = false;
  for (const auto& p : SimulatedProfile::all()) {
    EXPECT_TRUE(names.insert(p.name).second) << "duplicate " << p.name;
    fanCounts.insert(p.fans.size());
    brands.insert(p.brandString);
    // All three traits must meet in one profile. A forced takeover without the force-test key, or
    // without a delay, would not count, because the takeover tests need them together.
    forced |= p.takeover == SimulatedProfile::Takeover::forced && p.hasForceTest && p.manualSwitchDelay > 0;
    upperCase |= p.upperCaseModeKey;
    m4MaxOfTenAndFour |= p.brandString == "Apple M4 Max" && p.modelIdentifier == "Mac16,5" &&
                         p.performanceCores == 10 && p.efficiencyCores == 4;
  }
  EXPECT_EQ(fanCounts, (std::set<std::size_t>{0, 1, 2}));
  for (const char* brand :
       {"Apple M1", "Apple M2", "Apple M3 Pro", "Apple M4", "Apple M4 Pro", "Apple M4 Max", "Apple M5"})
    EXPECT_TRUE(brands.contains(brand)) << brand;
  EXPECT_TRUE(forced);
  EXPECT_TRUE(upperCase);
  EXPECT_TRUE(m4MaxOfTenAndFour);
  // An unknown name must yield null instead of some default machine; the state file test with the
  // profile "imaginary" expects the same strictness.
  EXPECT_EQ(SimulatedProfile::named("no-such-machine"), nullptr);
}

// Checks that what a machine lists, describes and returns agrees with its profile, for each
// profile in the catalogue. A fresh clock and machine per profile keep one iteration's state out
// of the next.
TEST(SimulatedProfileTest, EveryProfileAnswersItsKeyTable) {
  for (const auto& p : SimulatedProfile::all()) {
    SCOPED_TRACE(p.name);
    VirtualScheduler clock;
    SimulatedMachine machine(p, clock);
    const auto names = listedKeys(machine);
    // Comparing strings by character gives the same order as comparing the packed codes. '#'
    // (0x23) comes before digits and letters, which is why "#KEY" must be first.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << "keys are listed in code order";
    EXPECT_EQ(names.front(), "#KEY");
    EXPECT_EQ(keyInfo(machine, "#KEY"), (std::pair<std::uint32_t, std::string>{4, "ui32"}));
    EXPECT_EQ(keyInfo(machine, "FNum"), (std::pair<std::uint32_t, std::string>{1, "ui8 "}));
    EXPECT_EQ(readByte(machine, "FNum"), p.fans.size());
    for (std::size_t i = 0; i < p.fans.size(); ++i) {
      const std::string f = "F" + std::to_string(i);
      for (const char* suffix : {"Ac", "Mn", "Mx", "Tg"})
        EXPECT_EQ(keyInfo(machine, f + suffix), (std::pair<std::uint32_t, std::string>{4, "flt "}))
            << f << suffix;
      EXPECT_EQ(readFloat(machine, f + "Mn"), p.fans[i].minimumRPM);
      EXPECT_EQ(readFloat(machine, f + "Mx"), p.fans[i].maximumRPM);
      const std::string mode = f + (p.upperCaseModeKey ? "Md" : "md");
      // The mode key exists in one spelling per machine, "md" or "Md". The other spelling must be
      // missing, so that code probing for the right one can tell them apart.
      const std::string absent = f + (p.upperCaseModeKey ? "md" : "Md");
      EXPECT_EQ(keyInfo(machine, mode), (std::pair<std::uint32_t, std::string>{1, "ui8 "}));
      EXPECT_EQ(keyInfo(machine, absent).first, 0u);
      // A forced machine starts with its fans in mode 3, the others in mode 0. The takeover tests
      // rely on these starting values.
      EXPECT_EQ(readByte(machine, mode), p.takeover == SimulatedProfile::Takeover::forced ? 3 : 0);
    }
    EXPECT_EQ(keyInfo(machine, "Ftst").first, p.hasForceTest ? 1u : 0u);
    std::set<std::string> types;
    for (const auto& key : p.cpuCoreKeys) {
      EXPECT_TRUE(std::count(names.begin(), names.end(), key)) << key;
      types.insert(keyInfo(machine, key).second);
    }
    for (const auto& key : p.gpuKeys)
      EXPECT_TRUE(key.starts_with("Tg") && std::count(names.begin(), names.end(), key));
    // Exact equality means each profile must spread its CPU core keys over these three encodings.
    // A profile with only "flt " core keys would fail here.
    EXPECT_EQ(types, (std::set<std::string>{"flt ", "sp78", "ioft"}));
    EXPECT_TRUE(std::count(names.begin(), names.end(), "TB0T")) << "unrelated keys are listed too";
  }
}

// Bends one profile in ways the catalogue does not, then runs the same checks on a machine held in
// memory and on one loaded from a file, so a field lost in saving shows up as a difference between
// the two.
TEST(SimulatedProfileTest, CustomProfilesMakeOddMachinesInMemoryAndInAFile) {
  SimulatedProfile odd = profile("two-fan-m3");
  odd.name = "odd";
  odd.reportedFanCount = 2.5;
  odd.fanCountType = "flt ";
  odd.fans[0].modeKeySize = 2;
  odd.fans[1].targetType = "sp78";
  odd.fans[1].maximumRPM = 25000;
  // The fourth value is the key's size in bytes: "Tp0S" asks for 8 and is reported as 8 below.
  // "F0Ac" collides on purpose with a key the machine generates for its first fan.
  odd.fixedKeys = {
      {"Tp0Q", "flt ", 9.5}, {"Tp0R", "flt ", 125}, {"Tp0S", "ui64", 50, 8}, {"F0Ac", "flt ", 30000}};

  TemporaryDirectory directory;
  const auto path = directory.path() / "odd.json";
  VirtualScheduler clock;
  // The profile is handed over only here. The next line opens the machine with just a path and a
  // clock, so whatever it knows about the profile has to come from the file.
  SimulatedMachine::create(path, odd, clock);
  SimulatedMachine inFile(path, clock);
  EXPECT_EQ(inFile.profile(), odd) << "the profile travels with the state";
  SimulatedMachine inMemory(odd, clock);
  EXPECT_EQ(listedKeys(inMemory), listedKeys(inFile));

  for (auto* machine : {&inMemory, &inFile}) {
    const auto names = listedKeys(*machine);
    EXPECT_EQ(std::count(names.begin(), names.end(), "F0Ac"), 1) << "a fixed key replaces the generated one";
    EXPECT_EQ(keyInfo(*machine, "FNum"), (std::pair<std::uint32_t, std::string>{4, "flt "}));
    EXPECT_EQ(readFloat(*machine, "FNum"), 2.5f);
    EXPECT_EQ(keyInfo(*machine, "F0md"), (std::pair<std::uint32_t, std::string>{2, "ui8 "}));
    // With a mode key two bytes wide the value sits in the last byte, so {0, 1} means 1, as the
    // status on the next line confirms.
    EXPECT_EQ(machine->execute(request(6, "F0md", 2, 0, {0, 1})).record[40], 0);
    EXPECT_EQ(machine->status().fans[0].mode, 1);
    EXPECT_EQ(keyInfo(*machine, "F1Tg"), (std::pair<std::uint32_t, std::string>{2, "sp78"}));
    // Two bytes is the size key info reports for this key, so the refusal is badArgument and not
    // sizeMismatch.
    EXPECT_EQ(machine->execute(request(6, "F1Tg", 2, 0, {0x10, 0})).record[40], result::badArgument);
    EXPECT_EQ(readFloat(*machine, "F1Mx"), 25000);
    EXPECT_EQ(readFloat(*machine, "F0Ac"), 30000);
    EXPECT_EQ(readFloat(*machine, "Tp0Q"), 9.5f);
    EXPECT_EQ(readFloat(*machine, "Tp0R"), 125);
    EXPECT_EQ(keyInfo(*machine, "Tp0S"), (std::pair<std::uint32_t, std::string>{8, "ui64"}));
  }
}

// ---- sysctl -----------------------------------------------------------------

class SimulatedSysctlTest : public ::testing::Test {
 protected:
  // The installed machine is process-wide state. Removing it after each test keeps later tests
  // from getting sysctl answers from a leftover machine.
  void TearDown() override { SimulatedMachine::install(nullptr); }
};

// Follows the usual two-step use of sysctlbyname: ask for the size with a null buffer, then fetch
// the value. Installing inside the loop replaces the previous profile's machine.
TEST_F(SimulatedSysctlTest, AnswersLikeSysctlbyname) {
  for (const auto& p : SimulatedProfile::all()) {
    SCOPED_TRACE(p.name);
    VirtualScheduler clock;
    SimulatedMachine::install(std::make_shared<SimulatedMachine>(p, clock));
    for (const auto& [name, expected] :
         {std::pair<const char*, std::string>{"machdep.cpu.brand_string", p.brandString},
          {"hw.model", p.modelIdentifier}}) {
      std::size_t size = 0;
      ASSERT_EQ(platform::sysctl::byName(name, nullptr, &size), 0);
      // The size includes the terminating NUL, so "Apple M1" with its 8 characters reports 9.
      EXPECT_EQ(size, expected.size() + 1);
      // Filling the buffer with 'x' makes the check for a final '\0' meaningful, since a zeroed
      // buffer would pass even if the terminator were never written.
      std::vector<char> buffer(size, 'x');
      ASSERT_EQ(platform::sysctl::byName(name, buffer.data(), &size), 0);
      EXPECT_EQ(buffer.back(), '\0');
      EXPECT_EQ(std::string(buffer.data()), expected);
      // One byte too few must fail with ENOMEM instead of returning a truncated string. errno is
      // cleared first so that a value left from an earlier call cannot satisfy the check.
      std::size_t shortSize = size - 1;
      errno = 0;
      EXPECT_EQ(platform::sysctl::byName(name, buffer.data(), &shortSize), -1);
      EXPECT_EQ(errno, ENOMEM);
    }
    for (const auto& [name, expected] :
         {std::pair<const char*, int>{"hw.perflevel0.physicalcpu", p.performanceCores},
          {"hw.perflevel1.physicalcpu", p.efficiencyCores}}) {
      // Starts at -1, which no core count can equal, so a call that reports success without
      // storing anything is caught.
      std::int32_t value = -1;
      std::size_t size = sizeof value;
      ASSERT_EQ(platform::sysctl::byName(name, &value, &size), 0);
      EXPECT_EQ(size, 4u);
      EXPECT_EQ(value, expected);
    }
    std::size_t size = 0;
    errno = 0;
    // macOS itself knows this name. With a simulated machine installed it is unknown, so the
    // answer does not fall through to the host.
    EXPECT_EQ(platform::sysctl::byName("hw.memsize", nullptr, &size), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

// ---- commands ---------------------------------------------------------------

TEST(SimulatedCommandTest, RefusesWhatTheSMCWouldRefuse) {
  VirtualScheduler clock;
  SimulatedMachine machine(profile("two-fan-m3"), clock);
  // Each row breaks a single rule, such as a wrong size with a valid key, so the expected code
  // shows which check refused it.
  const struct {
    const char* label;
    Record record;
    std::uint8_t expected;
  } cases[] = {
      {"unknown key info", request(9, "Zzzz"), result::keyNotFound},
      {"unknown key read", request(5, "Zzzz", 4), result::keyNotFound},
      {"read with the wrong size", request(5, "F0Ac", 2), result::sizeMismatch},
      {"write with the wrong size", request(6, "F0md", 4, 0, {1, 0, 0, 0}), result::sizeMismatch},
      {"write of a read-only key", request(6, "F0Ac", 4, 0, floatBytes(100)), result::notWritable},
      {"mode byte out of range", request(6, "F0md", 1, 0, {7}), result::badArgument},
      {"negative target", request(6, "F0Tg", 4, 0, floatBytes(-5)), result::badArgument},
      {"force-test byte out of range", request(6, "Ftst", 1, 0, {2}), result::badArgument},
      {"unknown command", request(7, "F0Ac", 4), result::badCommand},
  };
  for (const auto& c : cases) {
    const auto reply = machine.execute(c.record);
    // A refusal travels on two levels: the kernel call itself succeeds and the SMC's verdict is in
    // byte 40 of the record. Callers that look only at the kernel return would take these refusals
    // for success.
    EXPECT_EQ(reply.kernelReturn, kern::success) << c.label;
    EXPECT_EQ(reply.record[40], c.expected) << c.label;
  }
  EXPECT_EQ(readByte(machine, "F0md"), 0) << "refused writes change nothing";
}

// Takes one connection from lookup to close and breaks one argument at a time: connection type,
// selector, input length, output capacity and handle. A correct call comes first, which shows that
// the later refusals come from the changed argument.
TEST(SimulatedTransportTest, BehavesLikeTheUserClient) {
  VirtualScheduler clock;
  auto machine = std::make_shared<SimulatedMachine>(profile("one-fan-m1"), clock);
  platform::smc::SimulatedTransport transport(machine);
  EXPECT_EQ(transport.matchingService("IOPMrootDomain"), 0u);
  const auto service = transport.matchingService("AppleSMC");
  ASSERT_NE(service, 0u);
  platform::smc::ConnectionHandle connection = 0;
  EXPECT_EQ(transport.open(service, 1, connection), kern::badArgument);
  ASSERT_EQ(transport.open(service, 0, connection), kern::success);
  EXPECT_NE(connection, 0u);
  // The service handle is released while the connection is still in use; the calls below show that
  // the connection does not depend on it.
  transport.release(service);

  const auto input = request(5, "FNum", 1);
  Record output{};
  std::size_t size = output.size();
  EXPECT_EQ(transport.callStructMethod(connection, 2, input.data(), input.size(), output.data(), &size), 0);
  EXPECT_EQ(size, 80u);
  // "FNum" is a one-byte key, so its value is the first payload byte, at offset 48. This profile
  // has one fan.
  EXPECT_EQ(output[48], 1);
  EXPECT_EQ(transport.callStructMethod(connection, 3, input.data(), input.size(), output.data(), &size),
            kern::badArgument);
  EXPECT_EQ(transport.callStructMethod(connection, 2, input.data(), 79, output.data(), &size),
            kern::badArgument);
  // The size is both input and output: the caller passes its capacity and gets the length back. It
  // therefore has to be set again before each case, here to 40, too small for an 80-byte record.
  size = 40;
  EXPECT_EQ(transport.callStructMethod(connection, 2, input.data(), 80, output.data(), &size),
            kern::badArgument);
  size = 80;
  EXPECT_EQ(transport.callStructMethod(connection + 1, 2, input.data(), 80, output.data(), &size),
            kern::notOpen);
  // The first close succeeds and a second one reports notOpen, as does a call on the closed
  // handle, so a stale handle is detected.
  EXPECT_EQ(transport.close(connection), kern::success);
  EXPECT_EQ(transport.close(connection), kern::notOpen);
  EXPECT_EQ(transport.callStructMethod(connection, 2, input.data(), 80, output.data(), &size), kern::notOpen);
}

// ---- physics ----------------------------------------------------------------

TEST(SimulatedPhysicsTest, FansChaseTheirTargetAtAFiniteRate) {
  // Manual mode is set before the target because an automatic fan ignores written targets, as the
  // next test shows.
  VirtualScheduler clock;
  SimulatedMachine machine(profile("two-fan-m3"), clock);
  ASSERT_EQ(writeByte(machine, "F0md", 1), 0);
  ASSERT_EQ(writeFloat(machine, "F0Tg", 5000), 0);
  EXPECT_EQ(readFloat(machine, "F0Tg"), 5000);
  // No time has passed on the virtual clock, so the new target is visible at once while the fan
  // still turns at its old speed.
  EXPECT_EQ(readFloat(machine, "F0Ac"), 1200);
  clock.advance(1s);
  const float afterOneSecond = *readFloat(machine, "F0Ac");
  // The bounds allow a gain of 800 to 2100 RPM in the first second. After four seconds in all the
  // fan must have covered the 3800 RPM from 1200 to 5000 and stopped there without overshooting.
  EXPECT_GT(afterOneSecond, 2000);
  EXPECT_LT(afterOneSecond, 3300);
  clock.advance(3s);
  EXPECT_EQ(readFloat(machine, "F0Ac"), 5000);
  // A target beyond the maximum is held at the maximum.
  ASSERT_EQ(writeFloat(machine, "F0Tg", 9000), 0);
  clock.advance(10s);
  EXPECT_EQ(readFloat(machine, "F0Ac"), 5700);
  // Only the fan's speed is limited to the maximum. The target key keeps the value that was
  // written, so a client's read-back check still matches.
  EXPECT_EQ(readFloat(machine, "F0Tg"), 9000);
}

TEST(SimulatedPhysicsTest, AutomaticModeFollowsTemperatureAndIgnoresWrittenTargets) {
  VirtualScheduler clock;
  SimulatedMachine machine(profile("two-fan-m3"), clock);
  // The write is accepted with result 0 yet has no effect, so success alone does not prove that a
  // target was taken; only the read-back does.
  ASSERT_EQ(writeFloat(machine, "F0Tg", 5000), 0);
  EXPECT_EQ(readFloat(machine, "F0Tg"), 1200) << "the machine drives an automatic fan";
  const double idle = machine.status().cpuTemperature;
  machine.setLoad(1);
  clock.advance(120s);
  const auto loaded = machine.status();
  EXPECT_GT(loaded.cpuTemperature, idle + 25);
  EXPECT_GT(loaded.fans[0].targetRPM, 1200);
  EXPECT_GT(loaded.fans[0].actualRPM, 1200);
  EXPECT_GT(loaded.gpuTemperature, 50);
  machine.setLoad(0);
  // Cooling gets more time than heating because the test expects the target to return exactly to
  // 1200, not merely to fall.
  clock.advance(300s);
  const auto cooled = machine.status();
  EXPECT_LT(cooled.cpuTemperature, loaded.cpuTemperature - 20);
  EXPECT_EQ(cooled.fans[0].targetRPM, 1200);
}

TEST(SimulatedPhysicsTest, FasterFansKeepTheChipCooler) {
  VirtualScheduler clock;
  // Both machines use the same clock, so one advance gives them equal time under equal load and
  // fan speed is the only difference between them.
  SimulatedMachine slow(profile("two-fan-m3"), clock);
  SimulatedMachine fast(profile("two-fan-m3"), clock);
  for (auto* machine : {&slow, &fast}) {
    machine->setLoad(1);
    for (const char* fan : {"F0", "F1"}) {
      ASSERT_EQ(writeByte(*machine, std::string(fan) + "md", 1), 0);
      // 7000 lies above this profile's 5700 RPM maximum, so the fast machine simply runs its fans
      // flat out.
      ASSERT_EQ(writeFloat(*machine, std::string(fan) + "Tg", machine == &fast ? 7000 : 1000), 0);
    }
  }
  clock.advance(600s);
  EXPECT_LT(fast.status().cpuTemperature, slow.status().cpuTemperature - 15);
  EXPECT_EQ(fast.thermalState(), ThermalState::nominal);
  // The comparison relies on the thermal states being declared in order of severity, so that
  // critical also passes.
  EXPECT_GE(slow.thermalState(), ThermalState::serious);
  // Temperature keys move with the chip.
  const auto coreSlow = readFloat(slow, "Te05");
  const auto coreFast = readFloat(fast, "Te05");
  ASSERT_TRUE(coreSlow && coreFast);
  EXPECT_GT(*coreSlow, *coreFast + 15);
}

// Without fans nothing holds the temperature down, so full load alone reaches critical. The
// override then hides the computed state while the chip is still hot, and clearing it with nullopt
// makes the temperature count again.
TEST(SimulatedPhysicsTest, ThermalStateFollowsTemperatureOrIsForced) {
  VirtualScheduler clock;
  SimulatedMachine machine(profile("fanless-m2"), clock);
  EXPECT_EQ(machine.thermalState(), ThermalState::nominal);
  machine.setLoad(1);
  clock.advance(900s);
  EXPECT_EQ(machine.thermalState(), ThermalState::critical);
  machine.setThermalOverride(ThermalState::fair);
  EXPECT_EQ(machine.thermalState(), ThermalState::fair);
  machine.setThermalOverride(std::nullopt);
  machine.setLoad(0);
  clock.advance(900s);
  EXPECT_EQ(machine.thermalState(), ThermalState::nominal);
}

TEST(SimulatedPhysicsTest, ClockGoingBackwardsRestartsTheTimeline) {
  // A reboot between two processes sharing the state file: the second one's
  // uptime is behind the last update.
  TemporaryDirectory directory;
  const auto path = directory.path() / "machine.json";
  VirtualScheduler before;
  SimulatedMachine::create(path, profile("one-fan-m1"), before);
  {
    // The inner scope destroys this instance before the second opens the file, so mode and target
    // can reach the second one only through the saved state.
    SimulatedMachine machine(path, before);
    ASSERT_EQ(writeByte(machine, "F0md", 1), 0);
    ASSERT_EQ(writeFloat(machine, "F0Tg", 3000), 0);
  }
  VirtualScheduler afterReboot(10s);
  SimulatedMachine machine(path, afterReboot);
  // A clock behind the last update must not produce a negative or huge time step, so the fan is
  // still at 1200 on the first read. Reaching 3000 ten seconds later shows that time runs on from
  // the new uptime and that the manual mode and target survived.
  EXPECT_EQ(readFloat(machine, "F0Ac"), 1200);
  afterReboot.advance(10s);
  EXPECT_EQ(readFloat(machine, "F0Ac"), 3000);
}

// ---- takeover styles ----------------------------------------------------------

TEST(SimulatedTakeoverTest, DirectMachineSwitchesAtOnceAndBack) {
  // The clock is never advanced, so both switches have to take effect within the write itself.
  // This profile also uses the upper-case "Md" spelling.
  VirtualScheduler clock;
  SimulatedMachine machine(profile("one-fan-m2-md"), clock);
  EXPECT_EQ(writeByte(machine, "F0Md", 1), 0);
  EXPECT_EQ(readByte(machine, "F0Md"), 1);
  EXPECT_EQ(writeByte(machine, "F0Md", 0), 0);
  EXPECT_EQ(readByte(machine, "F0Md"), 0);
}

// Goes through a forced takeover in three stages: writes without the unlock, a switch that is
// pending during the delay, and the return to automatic control.
TEST(SimulatedTakeoverTest, ForcedMachineNeedsTheForceTestByteAndADelay) {
  VirtualScheduler clock;
  SimulatedMachine machine(profile("two-fan-m4-max"), clock);
  const double delay = profile("two-fan-m4-max").manualSwitchDelay;
  // Both writes report success although neither takes hold. Waiting twice the delay rules out that
  // the switch is merely slow.
  EXPECT_EQ(writeByte(machine, "F0md", 1), 0);
  EXPECT_EQ(writeFloat(machine, "F0Tg", 5000), 0);
  clock.advance(platform::foundation::Duration(2 * delay));
  EXPECT_EQ(readByte(machine, "F0md"), 3) << "without the unlock the machine keeps the fan";
  EXPECT_LT(*readFloat(machine, "F0Tg"), 5000);

  ASSERT_EQ(writeByte(machine, "Ftst", 1), 0);
  EXPECT_EQ(readByte(machine, "Ftst"), 1);
  ASSERT_EQ(writeFloat(machine, "F0Tg", 5900), 0);  // with the unlock, targets hold
  EXPECT_EQ(writeByte(machine, "F0md", 1), 0);
  // The two advances bracket the delay: the first stops 0.1 s short of it and the second ends 0.1
  // s past it. No write happens in between, so the change can come only from elapsed time.
  clock.advance(platform::foundation::Duration(delay - 0.1));
  EXPECT_EQ(readByte(machine, "F0md"), 3);
  EXPECT_EQ(readFloat(machine, "F0Tg"), 5900);
  clock.advance(0.2s);
  EXPECT_EQ(readByte(machine, "F0md"), 1) << "a pending switch completes by itself";
  EXPECT_EQ(readByte(machine, "F1md"), 3) << "only the fan that asked switches";
  // The second fan does not wait through a delay of its own, because the time since the unlock
  // already exceeds it.
  EXPECT_EQ(writeByte(machine, "F1md", 1), 0);
  EXPECT_EQ(readByte(machine, "F1md"), 1) << "after the delay writes stick at once";

  // The modes go back to 0 before the force-test byte is cleared. With no time passed the mode
  // reads 0, not the 3 the machine started with.
  EXPECT_EQ(writeByte(machine, "F0md", 0), 0);
  EXPECT_EQ(writeByte(machine, "F1md", 0), 0);
  EXPECT_EQ(writeByte(machine, "Ftst", 0), 0);
  EXPECT_EQ(readByte(machine, "F0md"), 0);
  EXPECT_EQ(machine.status().forceTest, 0);
}

// ---- faults -------------------------------------------------------------------

SimulatedFault fault(SimulatedFault::Kind kind, std::string key) {
  // Only kind and key are set; the remaining fields keep their defaults, and each test overrides
  // just those it is about, such as times, skip or at.
  SimulatedFault f;
  f.kind = kind;
  f.key = std::move(key);
  return f;
}

TEST(SimulatedFaultTest, FailedWritesCountDownAndLeaveTheKeyAlone) {
  VirtualScheduler clock;
  SimulatedMachine machine(profile("two-fan-m3"), clock);
  // Two failure levels are covered. This fault fails the kernel call and is limited to two uses,
  // while the one on "F1md" sets the SMC result byte, lets one write through and has no limit set.
  auto kernel = fault(SimulatedFault::Kind::failWrite, "F0md");
  kernel.kernelReturn = kern::notResponding;
  kernel.times = 2;
  machine.addFault(kernel);
  auto smc = fault(SimulatedFault::Kind::failWrite, "F1md");
  smc.result = 0x82;
  smc.skip = 1;
  machine.addFault(smc);

  EXPECT_EQ(machine.execute(request(6, "F0md", 1, 0, {1})).kernelReturn, kern::notResponding);
  // The second use of the fault. writeByte reports a failed kernel call as -1, which keeps it
  // apart from SMC result codes such as 0x82.
  EXPECT_EQ(writeByte(machine, "F0md", 1), -1);
  EXPECT_EQ(readByte(machine, "F0md"), 0) << "a failed write is not applied";
  EXPECT_EQ(writeByte(machine, "F0md", 1), 0) << "the fault was used up";
  EXPECT_EQ(readByte(machine, "F0md"), 1);

  EXPECT_EQ(writeByte(machine, "F1md", 1), 0) << "the first write passes";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(writeByte(machine, "F1md", 0), 0x82) << "then always fails";
  const auto faults = machine.status().faults;
  // The used-up "F0md" fault has left the list, so only the other one remains. Its count is 3
  // after four writes because the skipped write is not counted as fired.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].fired, 3);
}

TEST(SimulatedFaultTest, ReadFaultsSilenceSensorsAndSkewReadBacks) {
  VirtualScheduler clock;
  SimulatedMachine machine(profile("two-fan-m3"), clock);
  // A silenced sensor fails when its value is read, but its key info still answers, so a client
  // that discovers keys by listing them will still find it.
  auto silent = fault(SimulatedFault::Kind::failRead, "Te05");
  silent.result = result::notReadable;
  const int silentId = machine.addFault(silent);
  auto kernel = fault(SimulatedFault::Kind::failRead, "F1Ac");
  kernel.kernelReturn = kern::error;
  kernel.times = 1;
  machine.addFault(kernel);
  auto skew = fault(SimulatedFault::Kind::offsetRead, "F0Tg");
  skew.amount = 3;
  machine.addFault(skew);

  EXPECT_EQ(machine.execute(request(5, "Te05", 4)).record[40], result::notReadable);
  EXPECT_EQ(keyInfo(machine, "Te05").first, 4u) << "the key is still listed";
  EXPECT_EQ(machine.execute(request(5, "F1Ac", 4)).kernelReturn, kern::error);
  // The fault was limited to one use, so the second read of the same key gets a value.
  EXPECT_TRUE(readFloat(machine, "F1Ac"));
  ASSERT_EQ(writeByte(machine, "F0md", 1), 0);
  ASSERT_EQ(writeFloat(machine, "F0Tg", 1000), 0);
  // The skew of 3 is added to the reply only: 1000 reads as 1003 while the status still holds the
  // written 1000.
  EXPECT_EQ(readFloat(machine, "F0Tg"), 1003);
  EXPECT_EQ(machine.status().fans[0].targetRPM, 1000);

  EXPECT_TRUE(machine.removeFault(silentId));
  // Removing the same id again returns false, so a caller can tell a real removal from a fault
  // that was already gone.
  EXPECT_FALSE(machine.removeFault(silentId));
  EXPECT_TRUE(readFloat(machine, "Te05"));
  machine.clearFaults();
  EXPECT_EQ(readFloat(machine, "F0Tg"), 1000);
}

TEST(SimulatedFaultTest, ModeByteCanStayAtThreeAfterWritingZero) {
  VirtualScheduler clock;
  SimulatedMachine machine(profile("one-fan-m1"), clock);
  // The fault changes only how a stored 0 reads back. Mode 1 still reads as 1 and the writes of 0
  // still succeed; repeating them shows that persistence by the client does not clear the 3.
  machine.addFault(fault(SimulatedFault::Kind::modeReadsThree, "F0md"));
  ASSERT_EQ(writeByte(machine, "F0md", 1), 0);
  EXPECT_EQ(readByte(machine, "F0md"), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(writeByte(machine, "F0md", 0), 0);
    EXPECT_EQ(readByte(machine, "F0md"), 3);
  }
}

TEST(SimulatedFaultTest, HiddenKeysDisappearFromTheTable) {
  VirtualScheduler clock;
  SimulatedMachine machine(profile("one-fan-m1"), clock);
  const auto before = listedKeys(machine);
  // Hiding acts on the whole table: the count, the index walk, key info, writes and keys() all
  // behave as if the key did not exist. listedKeys would itself fail if the count and the index
  // range disagreed.
  const int id = machine.addFault(fault(SimulatedFault::Kind::hideKey, "F0md"));
  const auto after = listedKeys(machine);
  EXPECT_EQ(after.size() + 1, before.size());
  EXPECT_FALSE(std::count(after.begin(), after.end(), "F0md"));
  EXPECT_EQ(machine.execute(request(9, "F0md")).record[40], result::keyNotFound);
  EXPECT_EQ(writeByte(machine, "F0md", 1), result::keyNotFound);
  EXPECT_EQ(machine.keys().size(), after.size());
  machine.removeFault(id);
  EXPECT_EQ(listedKeys(machine), before);
}

TEST(SimulatedFaultTest, AnotherProgramTakesAFanNowOrLater) {
  VirtualScheduler clock;
  SimulatedMachine machine(profile("two-fan-m3"), clock);
  SimulatedFault take;
  take.kind = SimulatedFault::Kind::otherProgramTakesFan;
  take.fan = 1;
  take.amount = 3000;
  // No time is given, so the takeover happens during this call, with amount as the fan's new
  // target.
  machine.addFault(take);
  EXPECT_EQ(readByte(machine, "F1md"), 1);
  EXPECT_EQ(readFloat(machine, "F1Tg"), 3000);
  EXPECT_TRUE(machine.status().faults.empty()) << "a one-shot event is not kept";

  SimulatedFault later;
  later.kind = SimulatedFault::Kind::otherProgramSetsTarget;
  later.fan = 1;
  later.amount = 2000;
  // The time is an absolute uptime, not a delay, so the current uptime has to be added. After 4 s
  // the old target must still stand, and after 6 s the new one applies.
  later.at = clock.uptime().count() + 5;
  machine.addFault(later);
  clock.advance(4s);
  EXPECT_EQ(readFloat(machine, "F1Tg"), 3000);
  clock.advance(2s);
  EXPECT_EQ(readFloat(machine, "F1Tg"), 2000);
  EXPECT_TRUE(machine.status().faults.empty());

  SimulatedFault scheduledTake = take;
  scheduledTake.fan = 0;
  scheduledTake.amount = 0;
  // Due in one second and checked after advancing exactly one second, so an event fires when the
  // clock reaches its time and need not be passed.
  scheduledTake.at = clock.uptime().count() + 1;
  machine.addFault(scheduledTake);
  EXPECT_EQ(readByte(machine, "F0md"), 0);
  clock.advance(1s);
  EXPECT_EQ(readByte(machine, "F0md"), 1);
}

TEST(SimulatedFaultTest, ScheduledFaultsWaitForTheirTime) {
  VirtualScheduler clock;
  SimulatedMachine machine(profile("one-fan-m1"), clock);
  auto f = fault(SimulatedFault::Kind::failWrite, "*");
  f.result = 0x81;
  f.at = clock.uptime().count() + 10;
  machine.addFault(f);
  // The fault is already registered but not yet due, so this write goes through. Ten seconds
  // later, exactly at the due time, the same key fails.
  EXPECT_EQ(writeByte(machine, "F0md", 1), 0);
  clock.advance(10s);
  EXPECT_EQ(writeByte(machine, "F0md", 0), 0x81);
  EXPECT_EQ(writeByte(machine, "Ftst", 1), 0x81) << "\"*\" matches every key";
}

// ---- state file ---------------------------------------------------------------

TEST(SimulatedStateFileTest, TwoInstancesShareOneMachine) {
  TemporaryDirectory directory;
  const auto path = directory.path() / "smc.json";
  VirtualScheduler clock;
  // Both instances are built before the file exists. That is allowed: commands answer noDevice and
  // status() throws until create() writes the file, after which the same instances work without
  // being rebuilt.
  SimulatedMachine first(path, clock);
  SimulatedMachine second(path, clock);
  EXPECT_FALSE(first.available());
  EXPECT_EQ(first.execute(request(5, "FNum", 1)).kernelReturn, kern::noDevice);
  EXPECT_THROW(first.status(), std::runtime_error);

  SimulatedMachine::create(path, profile("two-fan-m4-max"), clock);
  ASSERT_TRUE(first.available());
  EXPECT_EQ(second.profile().name, "two-fan-m4-max");

  // The first process unlocks and takes a fan, then "dies".
  ASSERT_EQ(writeByte(first, "Ftst", 1), 0);
  ASSERT_EQ(writeFloat(first, "F0Tg", 5900), 0);
  ASSERT_EQ(writeByte(first, "F0md", 1), 0);
  // Five seconds cover both the pending manual switch and the run-up to 5900 RPM. The second
  // instance sees the results although it issued none of the writes.
  clock.advance(5s);
  EXPECT_EQ(readByte(second, "F0md"), 1) << "the pending switch happened on the shared timeline";
  EXPECT_EQ(readByte(second, "Ftst"), 1);
  EXPECT_EQ(readFloat(second, "F0Ac"), 5900);

  auto skew = fault(SimulatedFault::Kind::offsetRead, "F0Tg");
  skew.amount = 1;
  second.addFault(skew);
  second.setLoad(0.75);
  // A fault added through the second instance changes what the first one reads, 5900 + 1, so
  // faults are part of the shared state and not of the instance.
  EXPECT_EQ(readFloat(first, "F0Tg"), 5901);
  EXPECT_EQ(first.status().load, 0.75);
  EXPECT_EQ(first.status().commands, second.status().commands);
}

TEST(SimulatedStateFileTest, ConcurrentUsersLoseNoUpdate) {
  TemporaryDirectory directory;
  const auto path = directory.path() / "smc.json";
  SimulatedMachine::create(path, profile("one-fan-m1"));
  constexpr int perThread = 150;
  // Even a read counts a command, so each call has to load, change and store the shared state. The
  // path is captured by reference, which holds because both threads are joined before it goes out
  // of scope.
  auto hammer = [&path]() {
    SimulatedMachine machine{path};  // its own descriptor, as another process would have
    for (int i = 0; i < perThread; ++i) machine.execute(request(5, "FNum", 1));
  };
  std::thread a(hammer), b(hammer);
  a.join();
  b.join();
  // Two threads of 150 commands must give exactly 300. A smaller number means one instance
  // overwrote the other's update; creating the machine and asking for its status add nothing to
  // the count.
  EXPECT_EQ(SimulatedMachine{path}.status().commands, 2u * perThread);
}

TEST(SimulatedStateFileTest, ACorruptFileIsAnAbsentMachine) {
  TemporaryDirectory directory;
  const auto path = directory.path() / "smc.json";
  // The closing brace is left out so the text is not valid JSON. The temporary stream closes at
  // the end of the statement, so the content is on disk before the machine looks.
  std::ofstream(path) << "{\"profile\": \"two-fan-m3\"";
  VirtualScheduler clock;
  SimulatedMachine machine(path, clock);
  EXPECT_FALSE(machine.available());
  EXPECT_EQ(machine.execute(request(5, "FNum", 1)).kernelReturn, kern::noDevice);
  // This text parses but names no known profile, which must count as absent too. The same instance
  // is asked again, so the file's new content is what it judges.
  std::ofstream(path) << "{\"profile\": \"imaginary\"}";
  EXPECT_FALSE(machine.available());
}

// ---- process-wide machine -------------------------------------------------------

class ProcessWideMachineTest : public ::testing::Test {
 protected:
  // Clears both the variable and the installed machine, since either would carry over into later
  // tests and point them at a temporary path that is gone.
  void TearDown() override {
    ::unsetenv("OXMERE_SMC_STATE");
    SimulatedMachine::install(nullptr);
  }
};

TEST_F(ProcessWideMachineTest, ThermalStateOfTheInstalledMachine) {
  // With no machine installed the state is nominal, so callers need no separate check for one.
  EXPECT_EQ(platform::smc::simulatedThermalState(), ThermalState::nominal);
  VirtualScheduler clock;
  auto machine = std::make_shared<SimulatedMachine>(profile("one-fan-m4"), clock);
  SimulatedMachine::install(machine);
  machine->setThermalOverride(ThermalState::serious);
  EXPECT_EQ(platform::smc::simulatedThermalState(), ThermalState::serious);
  // The cast gives null for any other kind of transport, and the pointer comparison below it then
  // shows that the transport wraps the installed machine itself and not a copy.
  auto transport =
      std::dynamic_pointer_cast<platform::smc::SimulatedTransport>(platform::smc::currentTransport());
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->machine(), machine);
}

TEST_F(ProcessWideMachineTest, TheStateFileFromTheEnvironmentSelectsTheSimulatedMachine) {
  TemporaryDirectory directory;
  const auto path = directory.path() / "smc.json";
  SimulatedMachine::create(path, profile("one-fan-m5"));
  ::setenv("OXMERE_SMC_STATE", path.c_str(), 1);
  // The variable has to be set before this call, which is where the request picks it up. Selecting
  // only describes the choice; the transport and sysctl checks come after install.
  const auto selection = platform::smc::selectTransport(platform::smc::TransportRequest::fromEnvironment());
  EXPECT_EQ(selection.kind, "simulated");
  platform::smc::install(selection);
  auto transport = platform::smc::currentTransport();
  ASSERT_NE(transport->matchingService("AppleSMC"), 0u);
  std::size_t size = 0;
  // The brand string now comes from the state file's profile: "Apple M5" has 8 characters, so the
  // reported size is 9 with the terminator.
  ASSERT_EQ(platform::sysctl::byName("machdep.cpu.brand_string", nullptr, &size), 0);
  EXPECT_EQ(size, std::string("Apple M5").size() + 1);
  EXPECT_EQ(SimulatedMachine::current()->statePath(), path);
}

}  // namespace
