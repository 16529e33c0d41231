// The hardware layer on the simulated machine, on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "helper/hardware/FanControlHardware.h"
#include "helper/policy/FanControlPolicy.h"
#include "helper/smc/SMCValueCodec.h"
#include "tests/helper/hardware/HardwareTestSupport.h"

using namespace oxmere;
using namespace oxmere::helper;

using namespace std::chrono_literals;

namespace {

using hardwaretest::Rig;
using platform::smc::SimulatedFault;
using platform::smc::SimulatedProfile;
using Case = FanControlHardwareError::Case;

// The profile is a copy, so a change stays within one test, and it is applied before any Rig is
// built from it. The name has to be one that named() knows, because its result is dereferenced
// unchecked.
SimulatedProfile profile(const char* name, const std::function<void(SimulatedProfile&)>& change = {}) {
  SimulatedProfile result = *SimulatedProfile::named(name);
  if (change) change(result);
  return result;
}

// Leaving times empty keeps the fault in force until clearFaults or the end of the test; a number
// limits it to that many hits. The amount matters to kinds such as offsetRead, which shift a
// reading by it.
SimulatedFault fault(SimulatedFault::Kind kind, std::string key, std::optional<int> times = std::nullopt,
                     double amount = 0) {
  SimulatedFault result;
  result.kind = kind;
  result.key = std::move(key);
  result.times = times;
  result.amount = amount;
  return result;
}

// Folds success and failure into one comparable value: nullopt for a result that is ok, otherwise
// the kind of its error. One EXPECT_EQ can then check either outcome.
template <class T>
std::optional<Case> failure(const FanControlHardware::Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.error().kind();
}

// Without a byte this counts each write to the key, whatever its value. With one it compares the
// first byte alone, and an empty write never matches. Whether the machine accepted the write is
// not looked at, so refused attempts count too.
int countWrites(const std::vector<hardwaretest::Write>& writes, const std::string& key,
                std::optional<std::uint8_t> byte = std::nullopt) {
  return static_cast<int>(std::count_if(writes.begin(), writes.end(), [&](const hardwaretest::Write& w) {
    return w.key == key && (!byte || (!w.bytes.empty() && w.bytes[0] == *byte));
  }));
}

// Talks to the machine itself and not to the recording transport, so a test can set up a register
// and still expect transport->writes() to be empty afterwards.
void writeByteDirectly(platform::smc::SimulatedMachine& machine, const std::string& key, std::uint8_t value) {
  platform::smc::SimulatedMachine::Record request{};
  std::uint32_t code = 0;
  // Packs the characters with the first one in the highest byte: "F1md" becomes 0x46316D64. The
  // cast to an unsigned byte keeps a negative char from spreading its sign over the higher bits.
  for (char c : key) code = (code << 8) | static_cast<std::uint8_t>(c);
  const std::uint32_t size = 1;
  std::memcpy(request.data(), &code, 4);
  std::memcpy(request.data() + 28, &size, 4);
  request[42] = 6;
  request[48] = value;
  const auto reply = machine.execute(request);
  // Both results are checked, because the call can go through while the reply record still carries
  // an error. A fatal assertion here ends this helper only, not the test that called it, and it
  // requires the helper to return void.
  ASSERT_EQ(reply.kernelReturn, 0);
  ASSERT_EQ(reply.record[40], 0) << key;
}

// ---- discovery -----------------------------------------------------------------

struct DiscoveryCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  const char* base;
  // Alters the profile before the machine exists, while the fault below is added to the finished
  // machine. A case may use either, both or neither.
  std::function<void(SimulatedProfile&)> change;
  std::optional<SimulatedFault> fault;
  std::optional<Case> expected;  // none: discovery succeeds
};

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

// Two entry points must agree on each machine: the check that comes before cooling and the full
// snapshot. Neither may write anything, whether the machine is accepted or rejected.
TEST_P(DiscoveryTest, AcceptsOrRejectsTheMachine) {
  const auto& param = GetParam();
  Rig rig(profile(param.base, param.change));
  ASSERT_TRUE(rig.hardware);
  if (param.fault) rig.machine->addFault(*param.fault);
  const auto result = failure(rig.hardware->validateAutomaticControl());
  EXPECT_EQ(result, param.expected);
  // A failed discovery is not kept, so this call searches again. That is why the unreadable mode
  // key case fails two reads: one for the validation above and one for this snapshot.
  EXPECT_EQ(failure(rig.hardware->snapshot(false, {}, {}, {}, {})), param.expected);
  EXPECT_TRUE(rig.transport->writes().empty());
}

// The rejected cases separate two answers. A fan count that is 0 or cannot be found means noFans,
// while a count that makes no sense, such as 9 or 2.5, or a fan whose keys cannot be used, means
// unsupported.
INSTANTIATE_TEST_SUITE_P(
    Machines, DiscoveryTest,
    ::testing::Values(
        DiscoveryCase{"TwoFans", "two-fan-m3", {}, {}, std::nullopt},
        DiscoveryCase{
            "FanCountZero", "one-fan-m1", [](auto& p) { p.reportedFanCount = 0; }, {}, Case::noFans},
        DiscoveryCase{
            "FanCountNine", "one-fan-m1", [](auto& p) { p.reportedFanCount = 9; }, {}, Case::unsupported},
        DiscoveryCase{"FanCountFraction",
                      "one-fan-m1",
                      [](auto& p) {
                        // The register's type is changed together with the value, since an integer
                        // register could not carry the fraction in 2.5.
                        p.reportedFanCount = 2.5;
                        p.fanCountType = "flt ";
                      },
                      {},
                      Case::unsupported},
        DiscoveryCase{
            "FanCountMissing", "one-fan-m1", {}, fault(SimulatedFault::Kind::hideKey, "FNum"), Case::noFans},
        DiscoveryCase{"UpperCaseModeKey", "one-fan-m2-md", {}, {}, std::nullopt},
        DiscoveryCase{"TwoByteModeKey",
                      "one-fan-m1",
                      [](auto& p) { p.fans[0].modeKeySize = 2; },
                      {},
                      Case::unsupported},
        DiscoveryCase{"UnreadableModeKeyWithoutFallback",
                      "one-fan-m1",
                      {},
                      fault(SimulatedFault::Kind::failRead, "F0md", 2),
                      Case::unsupported},
        DiscoveryCase{"MinimumEqualsMaximum",
                      "one-fan-m1",
                      [](auto& p) {
                        // With no distance between the two ends, each cooling level would come out
                        // at the same 3000 rpm.
                        p.fans[0] = {3000, 3000};
                      },
                      {},
                      Case::unsupported},
        DiscoveryCase{"MaximumAboveSaneLimit",
                      "one-fan-m1",
                      [](auto& p) {
                        // The minimum is an ordinary one and lies below the maximum, so only the
                        // size of the maximum can be what rejects this fan.
                        p.fans[0] = {1000, 25000};
                      },
                      {},
                      Case::unsupported},
        DiscoveryCase{"TargetNotEncodable",
                      "two-fan-m3",
                      [](auto& p) { p.fans[1].targetType = "sp78"; },
                      {},
                      Case::unsupported},
        DiscoveryCase{"TargetKeyMissing",
                      "two-fan-m3",
                      {},
                      fault(SimulatedFault::Kind::hideKey, "F1Tg"),
                      Case::unsupported}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Discovery, FailureCachesNothingAndSuccessIsKeptForTheObjectsLife) {
  Rig rig(profile("two-fan-m3"));
  // The mode key cannot be read once: discovery fails and tries again next time.
  rig.machine->addFault(fault(SimulatedFault::Kind::failRead, "F0md", 1));
  EXPECT_EQ(failure(rig.hardware->validateAutomaticControl()), Case::unsupported);
  // The fault was good for one read, so this second call finds the fans. Had the first failure
  // been remembered, it would still answer unsupported.
  EXPECT_EQ(failure(rig.hardware->validateAutomaticControl()), std::nullopt);

  // Once found, the fans stay found even when their keys disappear.
  for (const char* key : {"FNum", "F0Ac", "F0Mn", "F0Mx", "F0Tg", "F1Ac", "F1Mn", "F1Mx", "F1Tg"})
    rig.machine->addFault(fault(SimulatedFault::Kind::hideKey, key));
  EXPECT_EQ(failure(rig.hardware->validateAutomaticControl()), std::nullopt);
  // A second hardware object has to search for itself and no longer finds the fan count. What was
  // discovered belongs to one object and is not shared across the process.
  EXPECT_EQ(failure(rig.another()->validateAutomaticControl()), Case::noFans);
}

TEST(Discovery, CreationFailsWithoutTheSMCService) {
  hardwaretest::VirtualScheduler clock;
  auto machine =
      std::make_shared<platform::smc::SimulatedMachine>(std::filesystem::path("/nonexistent/smc"), clock);
  // Creation reports a missing service with a null pointer and not with a Result, so a caller has
  // to test the pointer before using it.
  EXPECT_EQ(
      FanControlHardware::create(std::make_shared<hardwaretest::RecordingTransport>(machine, clock), clock),
      nullptr);
}

// ---- readings ------------------------------------------------------------------

TEST(Readings, ModeBytesZeroAndThreeAreAutomatic) {
  const std::map<std::uint8_t, bool> manual{{0, false}, {3, false}, {1, true}, {2, true}};
  // Each byte gets a machine of its own, so that no mode written in one round is still there in
  // the next.
  for (const auto& [mode, expected] : manual) {
    Rig rig(profile("two-fan-m3"));
    // Only fan 1 is changed. Fan 0 stays automatic and shows that the mode is judged for each fan
    // separately.
    writeByteDirectly(*rig.machine, "F1md", mode);
    // No cooling was started here. The cooling flag, the end date and the level come back just as
    // they are passed in, so it is up to the caller to pass the true state of the session.
    const auto snapshot =
        rig.hardware->snapshot(true, platform::foundation::Date{5}, std::nullopt, 40, std::nullopt).value();
    ASSERT_EQ(snapshot.fans.size(), 2u);
    EXPECT_FALSE(snapshot.fans[0].isManuallyControlled);
    EXPECT_EQ(snapshot.fans[1].isManuallyControlled, expected) << int(mode);
    EXPECT_EQ(snapshot.fans[1].index, 1);
    EXPECT_EQ(snapshot.fans[1].minimumRPM, 1300);
    EXPECT_EQ(snapshot.fans[1].maximumRPM, 6200);
    EXPECT_TRUE(snapshot.isCooling);
    EXPECT_EQ(snapshot.coolingLevel, 40);
    EXPECT_EQ(snapshot.endsAt, platform::foundation::Date{5});
    ASSERT_TRUE(snapshot.temperatures);
    EXPECT_EQ(snapshot.temperatures->size(), 5u) << "every source of an M3 Pro";
    EXPECT_EQ(*snapshot.temperatures, rig.hardware->readTemperatures());
  }
}

TEST(Readings, SpeedsAreReadLiveAndImplausibleOnesFail) {
  Rig rig(profile("two-fan-m3"));
  rig.machine->setLoad(1);
  // Gives the simulated machine two minutes under full load, so that its automatic control has
  // raised the targets before they are compared.
  rig.clock.advance(120s);
  const auto status = rig.machine->status();
  const auto fans = rig.hardware->readOnlySnapshot().value().fans;
  ASSERT_EQ(fans.size(), 2u);
  // The keys hold single-precision floats.
  EXPECT_EQ(fans[0].actualRPM, static_cast<float>(status.fans[0].actualRPM));
  EXPECT_EQ(fans[0].targetRPM, static_cast<float>(status.fans[0].targetRPM));
  // 1200 rpm is the minimum of fan 0, so a higher target shows that the value was read from a
  // machine at work and is not the resting one.
  EXPECT_GT(fans[0].targetRPM, 1200) << "automatic control follows the load";

  // Each fault lasts for one read and the clock stands still between the calls. The faults are met
  // all the same, so readOnlySnapshot takes nothing from the successful call before it, and the
  // last call shows that a failure leaves nothing behind.
  rig.machine->addFault(fault(SimulatedFault::Kind::offsetRead, "F1Tg", 1, 30000));
  EXPECT_EQ(failure(rig.hardware->readOnlySnapshot()), Case::operationFailed);
  rig.machine->addFault(fault(SimulatedFault::Kind::failRead, "F0md", 1));
  EXPECT_EQ(failure(rig.hardware->readOnlySnapshot()), Case::operationFailed);
  EXPECT_EQ(failure(rig.hardware->readOnlySnapshot()), std::nullopt);
}

TEST(Readings, EachFansSpeedRangeIsReadLiveNotFromDiscovery) {
  Rig rig(profile("two-fan-m3"));
  const std::vector<std::pair<double, double>> ranges{{1200, 5700}, {1300, 6200}};
  // This first snapshot makes discovery happen with the unshifted ranges. Without it the later
  // values could have come from discovery just as well as from a live read.
  const auto before = rig.hardware->readOnlySnapshot().value().fans;
  ASSERT_EQ(before.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(before[i].minimumRPM, ranges[i].first) << i;
    EXPECT_EQ(before[i].maximumRPM, ranges[i].second) << i;
  }
  // The registers now say something else than they did at discovery.
  rig.machine->addFault(fault(SimulatedFault::Kind::offsetRead, "F0Mn", std::nullopt, 100));
  rig.machine->addFault(fault(SimulatedFault::Kind::offsetRead, "F1Mx", std::nullopt, -200));
  const auto fans = rig.hardware->snapshot(true, std::nullopt, std::nullopt, 50, std::nullopt).value().fans;
  ASSERT_EQ(fans.size(), 2u);
  // Only the two shifted ends move: 1200 + 100 gives 1300 for fan 0, and 6200 - 200 gives 6000 for
  // fan 1. The other two ends stay as they were.
  EXPECT_EQ(fans[0].minimumRPM, 1300);
  EXPECT_EQ(fans[0].maximumRPM, 5700);
  EXPECT_EQ(fans[1].minimumRPM, 1300);
  EXPECT_EQ(fans[1].maximumRPM, 6000);
}

// The watchdog's check and the status snapshots of the same tick share one read
// of each value; the check itself, a write and the next tick always read afresh.
TEST(Readings, ASnapshotReusesWhatThisTicksCheckReadAndNothingOlder) {
  Rig rig(profile("two-fan-m3"));
  ASSERT_TRUE(rig.hardware->startCooling(50).ok());
  const auto snapshot = [&] {
    return rig.hardware->snapshot(true, std::nullopt, std::nullopt, 50, std::nullopt).value();
  };
  // Looks at the keys that begin with T and expects the same number of reads for each. The count
  // of keys is checked as well, because a recording without any temperature key would otherwise
  // pass without comparing anything.
  auto temperatureReads = [&](int expected) {
    int keys = 0;
    for (const auto& [key, count] : rig.transport->reads()) {
      if (key[0] != 'T') continue;
      ++keys;
      EXPECT_EQ(count, expected) << key;
    }
    EXPECT_GT(keys, 0);
  };

  // Moves past the readings that startCooling may have left behind, and the line below drops its
  // recorded reads. The counts that follow then belong to this tick alone.
  rig.clock.advance(1s);
  rig.transport->clear();
  // The order matters: the check and the temperature read come first and the snapshot last, so
  // that the snapshot can take over their values and read only what is still missing. Across all
  // three calls each key listed below is read once.
  ASSERT_TRUE(rig.hardware->coolingIsIntact());
  ASSERT_FALSE(rig.hardware->readTemperatures().empty());
  const auto first = snapshot();
  auto reads = rig.transport->reads();
  for (const char* key : {"F0md", "F0Tg", "F1md", "F1Tg", "F0Ac", "F0Mn", "F1Mx"})
    EXPECT_EQ(reads[key], 1) << key;
  temperatureReads(1);
  EXPECT_EQ(first.temperatures, rig.hardware->readTemperatures());
  ASSERT_TRUE(rig.hardware->coolingIsIntact());  // a check never reuses
  EXPECT_EQ(rig.transport->reads()["F0md"], 2);

  // Another party changes the target: the next tick's snapshot shows it.
  rig.transport->writeBehindTheHelpersBack("F0Tg", SMCValueCodec::encode(3333, "flt ", 4).value());
  EXPECT_NE(snapshot().fans[0].targetRPM, 3333);  // still within the tick
  // Moving on by exactly the lifetime is enough, so a reading of that age already counts as too
  // old. The write above did not go through the helper, which is why time alone has to make it
  // visible.
  rig.clock.advance(FanControlHardware::sharedReadingLifetime);
  EXPECT_EQ(snapshot().fans[0].targetRPM, 3333);

  // A hand-back's writes forget what the tick read: the snapshot shows the fans automatic.
  EXPECT_FALSE(rig.hardware->coolingIsIntact());  // it read fan 0 manual, at another target
  ASSERT_TRUE(rig.hardware->restoreAutomatic());
  for (const auto& fan : snapshot().fans) EXPECT_FALSE(fan.isManuallyControlled);
}

TEST(Readings, ReadOnlySnapshotRefusesASetForceTestByte) {
  Rig rig(profile("two-fan-m3"));
  const auto snapshot = rig.hardware->readOnlySnapshot().value();
  EXPECT_FALSE(snapshot.isCooling);
  EXPECT_EQ(snapshot.coolingLevel, std::nullopt);
  writeByteDirectly(*rig.machine, "Ftst", 1);
  EXPECT_EQ(failure(rig.hardware->readOnlySnapshot()), Case::alreadyControlled);
  rig.machine->addFault(fault(SimulatedFault::Kind::failRead, "Ftst", 1));
  // An unreadable byte gets its own error. It is taken neither for 0, which would let the snapshot
  // through, nor for 1, which would report another controller.
  EXPECT_EQ(failure(rig.hardware->readOnlySnapshot()), Case::operationFailed);
}

// ---- temperatures ---------------------------------------------------------------

struct FamilyCase {
  // Names the simulated machine and also, with its hyphens replaced, the test case.
  const char* profile;
  CPUTemperaturePlatform platform;
};

class TemperatureFamilyTest : public ::testing::TestWithParam<FamilyCase> {};

// What the sensors should aggregate to, worked out from the machine's own key table.
TEST_P(TemperatureFamilyTest, AggregatesTheFamilysCoreAndGPUSensors) {
  Rig rig(profile(GetParam().profile));
  EXPECT_EQ(rig.hardware->temperaturePlatform(), GetParam().platform);
  rig.machine->setLoad(0.6);
  rig.clock.advance(30s);
  std::vector<double> cpu, gpu;
  for (const auto& key : rig.machine->keys()) {
    // The same limits as in the helper's own reading: 10 degrees is still in, 125 is already out.
    // Keys without a decoded value are skipped.
    if (!key.value || *key.value < 10 || *key.value >= 125) continue;
    if (key.name.starts_with("Tg")) gpu.push_back(*key.value);
    // A key starting with Tg counts as a GPU sensor on each family, but which keys are CPU cores
    // depends on the platform, so the same name may count on one machine and not on another.
    if (TemperatureSensorSelector::isCPUCoreKey(key.name, GetParam().platform)) cpu.push_back(*key.value);
  }
  const auto readings = rig.hardware->readTemperatures();
  std::map<FanControlTemperatureSource, double> bySource;
  for (const auto& reading : readings) bySource[reading.source] = reading.celsius;

  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  // The SoC average is taken over all the sensors together and is not the mean of the two group
  // averages. With cores at 60 and 70 and a GPU sensor at 50 it is 60, where averaging 65 and 50
  // would give 57.5.
  std::vector<double> all = cpu;
  all.insert(all.end(), gpu.begin(), gpu.end());
  ASSERT_FALSE(gpu.empty());
  // Without core sensors the two CPU sources are absent and not reported as zero. That leaves the
  // average and hottest SoC values and the hottest GPU value.
  EXPECT_EQ(bySource.size(), cpu.empty() ? 3u : 5u);
  // Averages are compared with a small margin because adding the sensors in another order can
  // change the last digits. The hottest values are copies of one reading and must match exactly.
  EXPECT_NEAR(bySource[FanControlTemperatureSource::averageSoC], mean(all), 1e-9);
  EXPECT_EQ(bySource[FanControlTemperatureSource::hottestSoC], *std::max_element(all.begin(), all.end()));
  EXPECT_EQ(bySource[FanControlTemperatureSource::hottestGPU], *std::max_element(gpu.begin(), gpu.end()));
  if (!cpu.empty()) {
    EXPECT_NEAR(bySource[FanControlTemperatureSource::averageCPU], mean(cpu), 1e-9);
    EXPECT_EQ(bySource[FanControlTemperatureSource::hottestCPU], *std::max_element(cpu.begin(), cpu.end()));
  }

  // Later reads follow the sensors without walking the key table again.
  const auto before = rig.machine->status().commands;
  rig.hardware->readTemperatures();
  const auto perRead = rig.machine->status().commands - before;
  EXPECT_LT(perRead, 40u);
}

INSTANTIATE_TEST_SUITE_P(
    Families, TemperatureFamilyTest,
    ::testing::Values(FamilyCase{"one-fan-m1", CPUTemperaturePlatform::appleM1Family},
                      FamilyCase{"fanless-m2", CPUTemperaturePlatform::appleM2Family},
                      FamilyCase{"two-fan-m3", CPUTemperaturePlatform::appleM3Family},
                      FamilyCase{"one-fan-m4", CPUTemperaturePlatform::appleM4Family},
                      FamilyCase{"two-fan-m4-pro", CPUTemperaturePlatform::appleM4ProFamily},
                      FamilyCase{"two-fan-m4-max", CPUTemperaturePlatform::appleM4MaxFamily},
                      // The 12+4 M4 Max counts as a plain M4, whose core keys it lacks.
                      FamilyCase{"two-fan-m4-max-12p", CPUTemperaturePlatform::appleM4Family},
                      FamilyCase{"one-fan-m5", CPUTemperaturePlatform::appleM5Family}),
    [](const auto& info) {
      // Test names may not contain hyphens, so "two-fan-m4-pro" becomes "two_fan_m4_pro".
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(Temperatures, ImplausibleAndUndecodableSensorsAreLeftOut) {
  Rig rig(profile("one-fan-m1", [](SimulatedProfile& p) {
    p.cpuCoreKeys = {"Tp01", "Tp05", "Tp09", "Tp0D"};
    p.otherCPUKeys = {};
    p.gpuKeys = {};
    // One sensor for each way of being left out: 9.5 is just below the lower limit, 125 sits
    // exactly on the excluded upper one, and Tp09 has a plausible 50 but a type that is not
    // decoded. Only the 61.5 of Tp0D remains.
    p.fixedKeys = {{"Tp01", "flt ", 9.5, 0},
                   {"Tp05", "flt ", 125, 0},
                   {"Tp09", "si16", 50, 2},
                   {"Tp0D", "flt ", 61.5, 0}};
  }));
  // With a single sensor left, average and hottest are the same number. There is no GPU sensor, so
  // that source is missing from the list, and the comparison also fixes the order of the four
  // entries.
  const std::vector<FanControlTemperatureReading> expected{{FanControlTemperatureSource::averageSoC, 61.5},
                                                           {FanControlTemperatureSource::hottestSoC, 61.5},
                                                           {FanControlTemperatureSource::averageCPU, 61.5},
                                                           {FanControlTemperatureSource::hottestCPU, 61.5}};
  EXPECT_EQ(rig.hardware->readTemperatures(), expected);

  // A sensor that stops answering is simply missing from that reading.
  rig.machine->addFault(fault(SimulatedFault::Kind::failRead, "Tp0D", 1));
  EXPECT_TRUE(rig.hardware->readTemperatures().empty());
  // The sensor is back as soon as it answers again, so one failed read does not strike its key
  // from those that were found.
  EXPECT_EQ(rig.hardware->readTemperatures(), expected);
}

TEST(Temperatures, NoTemperatureKeysGiveAnEmptyList) {
  Rig rig(profile("one-fan-m1", [](SimulatedProfile& p) {
    p.cpuCoreKeys = {};
    p.otherCPUKeys = {};
    p.gpuKeys = {};
  }));
  EXPECT_TRUE(rig.hardware->readTemperatures().empty());
  const auto snapshot = rig.hardware->readOnlySnapshot().value();
  // An empty list says that the sensors were looked for and none exists. It differs from nullopt,
  // which a telemetry snapshot returns. The fans are reported either way.
  EXPECT_EQ(snapshot.temperatures, std::vector<FanControlTemperatureReading>{});
  EXPECT_EQ(snapshot.fans.size(), 1u);
}

// ---- telemetry ------------------------------------------------------------------

TEST(Telemetry, ReportsOnlyActualSpeeds) {
  Rig rig(profile("two-fan-m3"));
  rig.machine->setLoad(1);
  rig.clock.advance(60s);
  const auto status = rig.machine->status();
  const auto snapshot = rig.hardware->telemetrySnapshot().value();
  ASSERT_EQ(snapshot.fans.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The zeros and the false stand for values that telemetry does not read. A fan can be under
    // manual control and still show false here, so this reading must not be used to judge who
    // controls it.
    const FanControlFanReading expected{
        static_cast<int64_t>(i), static_cast<float>(status.fans[i].actualRPM), 0, 0, 0, false};
    EXPECT_EQ(snapshot.fans[i], expected) << i;
  }
  EXPECT_FALSE(snapshot.isCooling);
  EXPECT_EQ(snapshot.temperatures, std::nullopt);
  // The keys are found once; later calls only read the two speeds.
  const auto before = rig.machine->status().commands;
  ASSERT_TRUE(rig.hardware->telemetrySnapshot().ok());
  EXPECT_EQ(rig.machine->status().commands - before, 2u);
}

TEST(Telemetry, MissingOrImplausibleSpeedsFail) {
  {
    Rig rig(profile("two-fan-m3"));
    // The key exists and only its read fails, which gives operationFailed even on the very first
    // call. A key that is hidden altogether, as in the next block, gives unsupported.
    rig.machine->addFault(fault(SimulatedFault::Kind::failRead, "F1Ac", 1));
    EXPECT_EQ(failure(rig.hardware->telemetrySnapshot()), Case::operationFailed);
    rig.machine->addFault(fault(SimulatedFault::Kind::offsetRead, "F0Ac", 1, 25000));
    EXPECT_EQ(failure(rig.hardware->telemetrySnapshot()), Case::operationFailed);
    EXPECT_EQ(failure(rig.hardware->telemetrySnapshot()), std::nullopt);
  }
  {
    Rig rig(profile("two-fan-m3"));
    rig.machine->addFault(fault(SimulatedFault::Kind::hideKey, "F1Ac"));
    EXPECT_EQ(failure(rig.hardware->telemetrySnapshot()), Case::unsupported);
  }
  {
    Rig rig(profile("fanless-m2"));
    EXPECT_EQ(failure(rig.hardware->telemetrySnapshot()), Case::noFans);
  }
}

// ---- taking and returning control -------------------------------------------------

TEST(Cooling, DirectTakeoverSkipsTheForcedAttempt) {
  Rig rig(profile("two-fan-m3"));
  const double start = rig.clock.uptime().count();
  const auto fans = rig.hardware->startCooling(50).value();
  EXPECT_LT(rig.clock.uptime().count() - start, 1.0) << "no 3 s pause";
  // Half of each fan's own range is added to its minimum: 1200 + 4500 * 0.5 = 3450 and 1300 + 4900
  // * 0.5 = 3750. The same level therefore means different speeds for the two fans.
  const std::vector<double> targets{3450, 3750};
  EXPECT_EQ(rig.hardware->activeTargets(), targets);
  ASSERT_EQ(fans.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(fans[i].isManuallyControlled);
    EXPECT_EQ(fans[i].targetRPM, targets[i]);
  }
  const auto writes = rig.transport->writes();
  EXPECT_EQ(countWrites(writes, "Ftst"), 0);
  EXPECT_EQ(countWrites(writes, "F0md", 1), 1);
  // A single target write means that the fan was sent straight to its level, without the run to
  // maximum speed that a forced takeover makes first.
  EXPECT_EQ(countWrites(writes, "F0Tg"), 1);
  EXPECT_TRUE(rig.hardware->coolingIsIntact());

  // The fans get there.
  rig.clock.advance(5s);
  EXPECT_EQ(rig.machine->status().fans[1].actualRPM, 3750);
}

TEST(Cooling, ForcedTakeoverUnlocksSpinsUpPausesAndSwitchesModes) {
  Rig rig(profile("two-fan-m4-pro"));
  const double start = rig.clock.uptime().count();
  const auto fans = rig.hardware->startCooling(50).value();
  const std::vector<double> targets{3450, 3750};
  EXPECT_EQ(rig.hardware->activeTargets(), targets);
  for (const auto& fan : fans) EXPECT_TRUE(fan.isManuallyControlled);
  const auto status = rig.machine->status();
  EXPECT_EQ(status.forceTest, 1);
  for (const auto& fan : status.fans) EXPECT_EQ(fan.mode, 1);

  const auto writes = rig.transport->writes();
  // Returns a position in the list of writes, which is in the order they were sent, or end() when
  // there is none. Each caller has to rule out end() before looking at the write.
  const auto firstWrite = [&](const std::string& key, std::vector<std::uint8_t> bytes) {
    return std::find_if(writes.begin(), writes.end(),
                        [&](const auto& w) { return w.key == key && w.bytes == bytes; });
  };
  const auto unlock = firstWrite("Ftst", {1});
  ASSERT_NE(unlock, writes.end());
  EXPECT_NEAR(unlock->at - start, 0.25, 1e-9) << "after the direct attempt settled";
  // The maximum speed goes out right after the unlock, then 3 s pass before the mode switch.
  float maximum = 5700;
  // The register holds a single-precision float, so the 5700 rpm of fan 0 are compared as the four
  // raw bytes of that float.
  std::vector<std::uint8_t> maximumBytes(4);
  std::memcpy(maximumBytes.data(), &maximum, 4);
  const auto spinUp = firstWrite("F0Tg", maximumBytes);
  ASSERT_NE(spinUp, writes.end());
  // Compares places in the list and not times, because on the virtual clock both writes may carry
  // the same time.
  EXPECT_GT(spinUp - writes.begin(), unlock - writes.begin());
  // Skips whatever else was sent at the same instant as the maximum speed and stops at the first
  // write after the clock moved on. The gap up to that write is the pause.
  const auto afterPause =
      std::find_if(spinUp, writes.end(), [&](const auto& w) { return w.at > spinUp->at; });
  ASSERT_NE(afterPause, writes.end());
  EXPECT_NEAR(afterPause->at - spinUp->at, 3.0, 1e-9);
  EXPECT_EQ(afterPause->key, "F0md");
  // The machine needs 4 s from the unlock; the mode switch waits the rest in short steps.
  EXPECT_GE(rig.clock.uptime().count() - unlock->at, 4.0);
  // The direct attempt and the machine's delay add up to 4.25 s. The rest of the 6 s is room for
  // the last waiting step.
  EXPECT_LT(rig.clock.uptime().count() - start, 6.0);
  EXPECT_TRUE(rig.hardware->coolingIsIntact());

  EXPECT_TRUE(rig.hardware->restoreAutomatic());
  EXPECT_TRUE(rig.fansAutomatic());
}

// Not an expected failure, so it is not turned into a result; the fans written to
// so far must still be handed back while it unwinds, in both directions of change.
TEST(Cooling, AnExceptionAfterTheFirstWriteStillHandsTheFansBack) {
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "updateCooling" : "startCooling");
    Rig rig(profile("two-fan-m3"));
    // The session has to be running before the hook below is set, otherwise the exception would
    // strike in startCooling and the update would never be tested.
    if (update) {
      ASSERT_TRUE(rig.hardware->startCooling(20).ok());
    }
    bool thrown = false;
    rig.transport->afterWrite = [&](const std::string& key, const std::vector<std::uint8_t>&) {
      // Throws once only. Later writes pass undisturbed, so the hand-back during unwinding can do
      // its work. Waiting for F0Tg means that a fan has already been written to.
      if (thrown || key != "F0Tg") return;
      thrown = true;
      throw std::runtime_error("transport torn down");
    };
    EXPECT_THROW((void)(update ? rig.hardware->updateCooling(90) : rig.hardware->startCooling(90)),
                 std::runtime_error);
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(rig.fansAutomatic());
    EXPECT_TRUE(rig.hardware->activeTargets().empty());
  }
}

TEST(Cooling, ForcedTakeoverWithoutForceTestKeyGivesUpAtTheModeDeadline) {
  Rig rig(profile("two-fan-m4-pro", [](SimulatedProfile& p) { p.hasForceTest = false; }));
  const double start = rig.clock.uptime().count();
  // At level 100 the target of the direct attempt equals the maximum speed. The two writes of F0Tg
  // therefore look alike, and the check further down counts them by key and not by value.
  EXPECT_EQ(failure(rig.hardware->startCooling(100)), Case::operationFailed);
  const auto writes = rig.transport->writes();
  EXPECT_EQ(countWrites(writes, "Ftst"), 0);
  EXPECT_GE(countWrites(writes, "F0Tg"), 2) << "direct target, then the maximum";
  EXPECT_EQ(countWrites(writes, "F1md", 1), 1) << "only the direct attempt reaches fan 1";
  // 0.25 s settle + 3 s pause + the 10 s deadline of fan 0 + the restore's retries.
  const double elapsed = rig.clock.uptime().count() - start;
  EXPECT_GE(elapsed, 13.25);
  // The restore may try each of the two fans 20 times, with 19 waits of 0.05 s between the tries,
  // which makes at most 1.9 s. Together with the small margins the limit is 15.36 s.
  EXPECT_LT(elapsed, 13.25 + 0.2 + 2 * 19 * 0.05 + 0.01);
  EXPECT_TRUE(rig.fansAutomatic());
  EXPECT_TRUE(rig.hardware->activeTargets().empty());
}

TEST(Cooling, UpdateMovesTheTargetsAndKeepsControl) {
  Rig rig(profile("two-fan-m3"));
  ASSERT_TRUE(rig.hardware->startCooling(0).ok());
  rig.transport->clear();
  const auto fans = rig.hardware->updateCooling(80).value();
  // 4800 and 5220 rpm. The session began at level 0, so both fans have to move away from their
  // minimum.
  const std::vector<double> targets{1200 + 4500 * 0.8, 1300 + 4900 * 0.8};
  EXPECT_EQ(rig.hardware->activeTargets(), targets);
  EXPECT_EQ(fans[1].targetRPM, targets[1]);
  EXPECT_EQ(countWrites(rig.transport->writes(), "Ftst"), 0);
  EXPECT_TRUE(rig.hardware->coolingIsIntact());

  // Another program changing a target is noticed.
  SimulatedFault other;
  other.kind = SimulatedFault::Kind::otherProgramSetsTarget;
  other.fan = 1;
  other.amount = 2000;
  rig.machine->addFault(other);
  // Fan 1 was set to 5220 rpm and now has a target of 2000. Manual mode alone is not enough for
  // cooling to count as intact; the target has to be the one that was set as well.
  EXPECT_FALSE(rig.hardware->coolingIsIntact());
}

TEST(Cooling, AnInvalidLevelFailsBeforeAnyWrite) {
  Rig rig(profile("two-fan-m3"));
  EXPECT_EQ(failure(rig.hardware->startCooling(42)), Case::operationFailed);
  EXPECT_TRUE(rig.transport->writes().empty());
  ASSERT_TRUE(rig.hardware->startCooling(100).ok());
  rig.transport->clear();
  // 42 lies within the range but is not an accepted level, while -5 and 105 lie just outside it.
  // An update refused for its level leaves the session running, unlike one that fails after a
  // write, which hands the fans back.
  for (int64_t level : {42, -5, 105}) {
    EXPECT_EQ(failure(rig.hardware->updateCooling(level)), Case::operationFailed) << level;
  }
  EXPECT_TRUE(rig.transport->writes().empty());
  EXPECT_TRUE(rig.hardware->coolingIsIntact()) << "the running level is untouched";
}

struct AlreadyControlledCase {
  const char* name;
  const char* key;
  std::uint8_t value;
  // None means that the byte counts as automatic and the takeover goes through.
  std::optional<Case> expected;
};

class AlreadyControlledTest : public ::testing::TestWithParam<AlreadyControlledCase> {};

TEST_P(AlreadyControlledTest, IsFoundBeforeAnyWrite) {
  Rig rig(profile("two-fan-m3"));
  writeByteDirectly(*rig.machine, GetParam().key, GetParam().value);
  EXPECT_EQ(failure(rig.hardware->validateAutomaticControl()), GetParam().expected);
  EXPECT_EQ(failure(rig.hardware->startCooling(60)), GetParam().expected);
  if (GetParam().expected) {
    // Not even a hand-back may be sent, since writing 0 to the mode would take the fan away from
    // whoever controls it.
    EXPECT_TRUE(rig.transport->writes().empty());
  } else {
    EXPECT_TRUE(rig.hardware->coolingIsIntact());
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, AlreadyControlledTest,
    ::testing::Values(AlreadyControlledCase{"ModeOne", "F1md", 1, Case::alreadyControlled},
                      AlreadyControlledCase{"ModeTwo", "F0md", 2, Case::alreadyControlled},
                      AlreadyControlledCase{"ForceTestSet", "Ftst", 1, Case::alreadyControlled},
                      AlreadyControlledCase{"ModeThreeIsAutomatic", "F0md", 3, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cooling, UnreadableModeBeforeStartFailsWithoutWriting) {
  Rig rig(profile("two-fan-m3"));
  // Discovery reads the mode key too. Running it beforehand makes the single failed read hit the
  // check before the takeover, which reports operationFailed where discovery would report
  // unsupported.
  ASSERT_TRUE(rig.hardware->validateAutomaticControl().ok());
  rig.machine->addFault(fault(SimulatedFault::Kind::failRead, "F1md", 1));
  EXPECT_EQ(failure(rig.hardware->startCooling(60)), Case::operationFailed);
  EXPECT_TRUE(rig.transport->writes().empty());
}

struct ToleranceCase {
  double offset;
  bool passes;
};

class VerificationToleranceTest : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(VerificationToleranceTest, AcceptsTwoRPMAroundATargetOf1000) {
  Rig rig(profile("one-fan-m4"));  // 1000-4900 rpm: level 0 is exactly 1000
  // The fault is in place before the start and never runs out, so each read-back of the target is
  // off by the same amount and trying again cannot help.
  rig.machine->addFault(fault(SimulatedFault::Kind::offsetRead, "F0Tg", std::nullopt, GetParam().offset));
  const auto result = failure(rig.hardware->startCooling(0));
  if (GetParam().passes) {
    EXPECT_EQ(result, std::nullopt);
    // The session keeps the speed it asked for, 1000, and not the 1001 or 998 that was read back.
    EXPECT_EQ(rig.hardware->activeTargets(), std::vector<double>{1000});
  } else {
    EXPECT_EQ(result, Case::operationFailed);
    EXPECT_TRUE(rig.fansAutomatic()) << "handed back before the failure is reported";
    EXPECT_TRUE(rig.hardware->activeTargets().empty());
  }
}

// 1 and -2 rpm pass and 3 rpm fails in both directions, so a difference of exactly 2 still counts
// as a match.
INSTANTIATE_TEST_SUITE_P(ReadBacks, VerificationToleranceTest,
                         ::testing::Values(ToleranceCase{1, true}, ToleranceCase{-2, true},
                                           ToleranceCase{3, false}, ToleranceCase{-3, false}));

TEST(Restore, HandsEveryFanBackAndEndsTheSession) {
  Rig rig(profile("two-fan-m4-max"));
  ASSERT_TRUE(rig.hardware->startCooling(100).ok());
  ASSERT_FALSE(rig.fansAutomatic());
  EXPECT_TRUE(rig.hardware->restoreAutomatic());
  EXPECT_TRUE(rig.fansAutomatic());
  EXPECT_TRUE(rig.hardware->activeTargets().empty());
  // A session without targets counts as not intact, although there is no fan left that could
  // disagree.
  EXPECT_FALSE(rig.hardware->coolingIsIntact());
  // Restoring is harmless when nothing is cooling.
  EXPECT_TRUE(rig.hardware->restoreAutomatic());
  // An object that never started cooling can restore as well, which matters when the fans were
  // taken by an earlier one.
  EXPECT_TRUE(rig.another()->restoreAutomatic());
}

TEST(Restore, ModeThreeAfterWritingZeroIsRetriedThenAccepted) {
  Rig rig(profile("two-fan-m3"));
  ASSERT_TRUE(rig.hardware->startCooling(50).ok());
  // No limit is given, so the register reads 3 after each of the tries and never shows the 0 that
  // was written.
  rig.machine->addFault(fault(SimulatedFault::Kind::modeReadsThree, "F0md"));
  rig.transport->clear();
  EXPECT_TRUE(rig.hardware->restoreAutomatic());
  const auto writes = rig.transport->writes();
  // A 3 is not accepted at once after writing 0. Only when all 20 tries are used up does it count
  // as automatic. Fan 1 reads 0 straight away and needs one write.
  EXPECT_EQ(countWrites(writes, "F0md", 0), 20);
  EXPECT_EQ(countWrites(writes, "F1md", 0), 1);
  // The restore clears the force test byte even though this direct takeover never set it.
  EXPECT_EQ(countWrites(writes, "Ftst", 0), 1);
  EXPECT_EQ(rig.machine->status().fans[0].mode, 3);
  EXPECT_TRUE(rig.hardware->activeTargets().empty());
}

TEST(Restore, KeepsTryingTheOtherFansAndReportsAFanItCouldNotReturn) {
  Rig rig(profile("two-fan-m3"));
  ASSERT_TRUE(rig.hardware->startCooling(50).ok());
  rig.machine->addFault(fault(SimulatedFault::Kind::failWrite, "F0md"));
  EXPECT_FALSE(rig.hardware->restoreAutomatic());
  // Fan 0 comes first and keeps refusing, yet fan 1 is returned and the force test byte is
  // cleared. One stubborn fan must not leave the others in manual mode.
  EXPECT_EQ(rig.machine->status().fans[1].mode, 0);
  EXPECT_EQ(rig.machine->status().forceTest, 0);
  EXPECT_EQ(rig.hardware->activeTargets().size(), 2u) << "a failed restore keeps the session's targets";
  EXPECT_TRUE(rig.hardware->coolingIsIntact() == false);  // fan 1 is no longer manual
  rig.machine->clearFaults();
  // The restore can simply be called again after a failure, and it finishes once the register
  // accepts writes.
  EXPECT_TRUE(rig.hardware->restoreAutomatic());
  EXPECT_TRUE(rig.fansAutomatic());
}

TEST(Restore, FailureAfterTheFirstWriteHandsTheFansBack) {
  // The read-back of fan 1's target stays wrong: start writes, fails, and restores.
  Rig rig(profile("two-fan-m3"));
  // 50 rpm is far beyond the accepted difference of 2. Fan 0 has passed by then, so the failure
  // comes with a fan already under control.
  rig.machine->addFault(fault(SimulatedFault::Kind::offsetRead, "F1Tg", std::nullopt, 50));
  EXPECT_EQ(failure(rig.hardware->startCooling(70)), Case::operationFailed);
  EXPECT_FALSE(rig.transport->writes().empty());
  EXPECT_TRUE(rig.fansAutomatic());

  // The same in an update of a running session.
  rig.machine->clearFaults();
  ASSERT_TRUE(rig.hardware->startCooling(70).ok());
  // Only the target register refuses. The mode register still takes writes, which is what lets the
  // hand-back succeed after the failed update.
  rig.machine->addFault(fault(SimulatedFault::Kind::failWrite, "F0Tg"));
  EXPECT_EQ(failure(rig.hardware->updateCooling(30)), Case::operationFailed);
  EXPECT_TRUE(rig.fansAutomatic());
  EXPECT_TRUE(rig.hardware->activeTargets().empty());
}

TEST(HasControllableFan, IsComputedOnceForTheProcess) {
  // Asked first on a machine with fans, from several threads at once; the answer
  // does not change when the machine does.
  auto twoFans = std::make_unique<Rig>(profile("two-fan-m3"));
  std::vector<std::thread> threads;
  // Integers and not bools: std::vector<bool> packs its elements into shared bits, so threads
  // writing neighbouring answers would race. The -1 marks an answer that was never given.
  std::vector<int> answers(4, -1);
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&answers, i] { answers[i] = FanControlHardware::hasControllableFan() ? 1 : 0; });
  for (auto& thread : threads) thread.join();
  for (int answer : answers) EXPECT_EQ(answer, 1);
  // The machine with fans is gone before the fanless one is built. The last answer can then come
  // only from the stored value and not from another look at the hardware.
  twoFans.reset();
  Rig fanless(profile("fanless-m2"));
  EXPECT_TRUE(FanControlHardware::hasControllableFan());
}

}  // namespace
