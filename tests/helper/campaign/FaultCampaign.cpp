/*
 * Runs seeded fault schedules against the fan control on a simulated machine and compares what the
 * hardware object reports with the state the machine is really in. Both campaigns build a fresh
 * clock, machine and transport per schedule, let a Schedule draw the faults, run the operation,
 * judge the outcome, then clear the faults and demand a full return to automatic. A schedule is
 * reproduced by repeating its random draws, so adding, removing or reordering a draw changes what
 * an old seed and index stand for.
 */
#include "tests/helper/campaign/FaultCampaign.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helper/hardware/FanControlHardware.h"
#include "platform/smc/simulated/SimulatedMachine.h"
#include "tests/helper/hardware/HardwareTestSupport.h"

using namespace oxmere;
using namespace oxmere::helper;

using namespace std::chrono_literals;

namespace hardwaretest {
namespace campaign {

using platform::smc::SimulatedFault;
using Kind = SimulatedFault::Kind;

// The total number of spoiled operations a transient schedule may hold: fewer
// than the 20 attempts the restore spends on each one-byte register.
constexpr int transientBudget = 19;

// The campaigns index this list with a random number modulo its size, so reordering or extending
// it changes which machine a known seed gets.
const std::vector<const char*>& profiles() {
  static const std::vector<const char*> names{"two-fan-m3", "one-fan-m2-md", "two-fan-m4-pro", "one-fan-m5"};
  return names;
}

// runFaultCampaign casts a number from 0 to 2 to this type, so the values must stay contiguous
// from 0 and a fourth one needs a new modulus there.
enum class Operation { start, update, restore };

inline const char* name(Operation operation) {
  switch (operation) {
    case Operation::start: return "startCooling";
    case Operation::update: return "updateCooling";
    case Operation::restore: return "restoreAutomatic";
  }
  return "?";
}

class Schedule {
 public:
  Schedule(std::uint64_t seed, int fans, bool hasForceTest, bool upperCaseMode, double now)
      : rng(seed), fans(fans), hasForceTest(hasForceTest), upperCaseMode(upperCaseMode), now(now) {}

  // Yields 0 to n - 1, and n must be positive. The plain remainder gives the same numbers with
  // every standard library, which std::uniform_int_distribution does not promise.
  int below(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

  std::string modeKey(int fan) const { return "F" + std::to_string(fan) + (upperCaseMode ? "Md" : "md"); }
  std::string fanKey(int fan, const char* suffix) const { return "F" + std::to_string(fan) + suffix; }

  // Mode keys come up twice as often as each other choice, since picks 0 and 1 both lead to them.
  // Pick 4 can be drawn just on machines with the force-test byte. The fan is drawn even where it
  // goes unused, so a call costs two draws whatever the pick.
  std::string registerKey() {
    const int pick = below(hasForceTest ? 5 : 4);
    const int fan = below(fans);
    if (pick == 4) return "Ftst";
    if (pick == 3) return "*";
    return pick == 2 ? fanKey(fan, "Tg") : modeKey(fan);
  }

  // Whether the restore itself writes or reads the key (a mode key, the force-test
  // byte, or every key).
  bool restoreUses(const std::string& key) const {
    if (key == "*" || key == "Ftst") return true;
    for (int fan = 0; fan < fans; ++fan)
      if (key == modeKey(fan)) return true;
    return false;
  }

  // One fault that ends by itself. Faults on registers the restore uses spend
  // `budget`; the others may last long enough to defeat every retry of the
  // operation itself, or never end.
  SimulatedFault transientFault(int& budget) {
    SimulatedFault fault;
    fault.skip = chance(50) ? below(40) : 0;
    // Out of 8 draws, on average 2 are failed writes, 1 a failed read, 2 an offset target, 1 a
    // mode reading 3 and 2 another program stepping in.
    switch (below(8)) {
      case 0:
      case 1:
        fault.kind = Kind::failWrite;
        fault.key = registerKey();
        failWith(fault);
        break;
      case 2:
        fault.kind = Kind::failRead;
        fault.key = chance(70) ? registerKey() : (chance(50) ? fanKey(below(fans), "Ac") : "Tp0Z");
        failWith(fault);
        break;
      case 3:
      case 4: {
        // A target that reads back off, by a little or a lot.
        static const double amounts[] = {1, -2, 3, -7, 50, -400, 2500};
        fault.kind = Kind::offsetRead;
        fault.key = fanKey(below(fans), "Tg");
        fault.amount = amounts[below(7)];
        break;
      }
      case 5:
        fault.kind = Kind::modeReadsThree;
        fault.key = modeKey(below(fans));
        break;
      case 6:
      case 7:
        fault.kind = chance(50) ? Kind::otherProgramTakesFan : Kind::otherProgramSetsTarget;
        fault.fan = below(fans);
        fault.amount = 1500 + below(3000);
        // The time lies 0 to 5.95 s after the uptime given to the constructor. Having a time is
        // what marks a fault as an event for the campaign; it returns early because it spends no
        // budget and has no repeat count.
        fault.at = now + 0.05 * below(120);
        fault.skip = 0;
        return fault;
    }
    // modeReadsThree sits on a mode key but costs no budget, as the campaign's checks accept mode
    // 3 as not manual.
    if (restoreUses(fault.key) && fault.kind != Kind::modeReadsThree) {
      if (budget <= 0) {
        fault.key = fanKey(below(fans), "Ac");  // nothing left to spend: a harmless key
        fault.times = 1 + below(5);
      } else {
        // Never takes more than is left: from 19, a first fault of 12 leaves 7, a second can take
        // those 7, and a third is then moved to a harmless key.
        fault.times = 1 + below(std::min(budget, 12));
        budget -= *fault.times;
      }
    } else if (!chance(30)) {
      fault.times = 1 + below(30);
    }
    return fault;
  }

  // A fault that never ends on a register the restore needs.
  SimulatedFault persistentFault() {
    SimulatedFault fault;
    fault.kind = chance(60) ? Kind::failWrite : Kind::failRead;
    fault.key = chance(80) ? modeKey(below(fans)) : (hasForceTest ? "Ftst" : "*");
    fault.skip = below(30);
    // The repeat count stays unset, so the fault lasts until it is removed.
    failWith(fault);
    return fault;
  }

 private:
  // Sets either a kernel error or an SMC result byte, never both. The bounds 3 and 5 must match
  // the lengths of the two arrays.
  void failWith(SimulatedFault& fault) {
    static const platform::smc::KernReturn kernelCodes[] = {
        platform::smc::kern::error, platform::smc::kern::notResponding, platform::smc::kern::noDevice};
    static const std::uint8_t results[] = {0x82, 0x85, 0x86, 0x89, 0xB7};
    if (chance(40))
      fault.kernelReturn = kernelCodes[below(3)];
    else
      fault.result = results[below(5)];
  }

  std::mt19937_64 rng;
  int fans;
  bool hasForceTest;
  bool upperCaseMode;
  double now;
};

// The last time the SMC accepted a 0 for each fan's mode key. A refused write
// hands nothing back, so it must not count as the moment the fan was returned.
inline std::vector<std::optional<double>> lastHandBack(const std::vector<Write>& writes, int fans,
                                                       const Schedule& schedule) {
  std::vector<std::optional<double>> result(static_cast<std::size_t>(fans));
  // A later match overwrites an earlier one, so the last in the list counts; a fan with no
  // accepted 0 stays empty.
  for (const auto& write : writes)
    for (int fan = 0; fan < fans; ++fan)
      if (write.accepted && write.key == schedule.modeKey(fan) && !write.bytes.empty() && write.bytes[0] == 0)
        result[static_cast<std::size_t>(fan)] = write.at;
  return result;
}

}  // namespace campaign

CampaignResult runFaultCampaign(std::uint64_t seed, int count, int first) {
  using namespace campaign;
  CampaignResult result;
  for (int index = first; index < first + count; ++index) {
    // The index is the absolute schedule number, so first = 7 with count = 1 replays schedule 7 of
    // a longer run. The product may wrap, which is well defined for unsigned numbers.
    const std::uint64_t scheduleSeed = seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(index);
    std::mt19937_64 pick(scheduleSeed);
    // The result is dereferenced without a check, so names in profiles() must be ones that named()
    // knows.
    const auto& profile = *platform::smc::SimulatedProfile::named(profiles()[pick() % profiles().size()]);
    const auto operation = static_cast<Operation>(pick() % 3);
    const int fans = static_cast<int>(profile.fans.size());

    VirtualScheduler clock;
    auto machine = std::make_shared<platform::smc::SimulatedMachine>(profile, clock);
    auto transport = std::make_shared<RecordingTransport>(machine, clock);
    auto hardware = FanControlHardware::create(transport, clock);
    Schedule schedule(pick(), fans, profile.hasForceTest, profile.upperCaseModeKey, clock.uptime().count());
    ++result.schedules;

    std::ostringstream what;
    what << "schedule " << index << " (seed " << seed << ", " << profile.name << ", " << name(operation)
         << "):";
    // The counter rises for each violation, also those not about a single fan, while just the
    // first five texts are kept. The description is captured by reference, so it includes the
    // faults added by the time of the call.
    const auto violation = [&](const std::string& text) {
      ++result.fansLeftManual;
      if (result.violations.size() < 5) result.violations.push_back(what.str() + " " + text);
    };

    // A session to change or end, set up without faults.
    const int64_t level = 5 * static_cast<int64_t>(pick() % 21);
    if (operation != Operation::start && !hardware->startCooling(level).ok())
      violation("the session without faults did not start");
    // Forgets the writes of the set-up; otherwise an operation that wrote nothing would look as if
    // it had, and old hand-backs could excuse a manual fan.
    transport->clear();

    const bool persistent = schedule.chance(25);
    std::vector<int> eventIds;
    std::vector<SimulatedFault> events;
    int budget = transientBudget;
    const int faultCount = 1 + schedule.below(3);
    for (int f = 0; f < faultCount; ++f) {
      auto fault = schedule.transientFault(budget);
      if (fault.at) events.push_back(fault);
      const int id = machine->addFault(fault);
      if (fault.at) eventIds.push_back(id);
      what << " [" << fault.describe() << "]";
    }
    if (persistent) {
      ++result.persistentSchedules;
      const auto fault = schedule.persistentFault();
      machine->addFault(fault);
      what << " [" << fault.describe() << "]";
    }

    bool failed = false;
    bool restored = true;
    switch (operation) {
      case Operation::start: failed = !hardware->startCooling(5 * schedule.below(21)).ok(); break;
      case Operation::update:
        // 42 is the one level drawn here that is not a multiple of 5.
        failed = !hardware->updateCooling(schedule.chance(5) ? 42 : 5 * schedule.below(21)).ok();
        break;
      case Operation::restore: restored = hardware->restoreAutomatic(); break;
    }
    // Read before anything else runs, so a takeover due after the operation cannot count as an
    // excuse.
    const double end = clock.uptime().count();
    const auto writes = transport->writes();
    const auto status = machine->status();  // fires any event due by now

    // A fan may be manual after a failure only when another program took it after
    // we had handed it back, or a never-ending fault kept it from being returned.
    const auto handBack = lastHandBack(writes, fans, schedule);
    std::vector<bool> takenLater(static_cast<std::size_t>(fans), false);
    for (const auto& event : events) {
      const auto fan = static_cast<std::size_t>(event.fan);
      // With a hand-back at 2.0 s and the end at 3.0 s, a takeover at 2.4 s excuses a manual fan.
      // One at 1.5 s does not, because the later hand-back should have undone it, and neither does
      // a program that just sets a target.
      if (event.kind == Kind::otherProgramTakesFan && *event.at <= end && handBack[fan] &&
          *event.at > *handBack[fan])
        takenLater[fan] = true;
    }
    std::vector<int> manualFans;
    for (const auto& fan : status.fans)
      if ((fan.mode != 0 && fan.mode != 3) || fan.manualPending) manualFans.push_back(fan.index);
    const bool forceTestSet = status.forceTest && *status.forceTest != 0;

    // After a successful start or update the fans are meant to be manual, so that case is just
    // counted. A failure without any write is not judged either: a refused update may leave the
    // earlier session running.
    const bool handingBack = failed || operation == Operation::restore;
    if (!handingBack) {
      ++result.succeeded;
    } else if (failed && writes.empty()) {
      ++result.failedBeforeAnyWrite;
    } else {
      if (failed) ++result.failedAfterWriting;
      bool sawOtherProgram = false;
      for (int fan : manualFans) {
        if (takenLater[static_cast<std::size_t>(fan)]) {
          sawOtherProgram = true;
        } else if (!persistent) {
          // Under a persistent fault a manual fan is tolerated at this point; the restore further
          // down must then own up to it.
          violation("fan " + std::to_string(fan) + " left manual");
        }
      }
      if (forceTestSet && !persistent) violation("force-test byte left set");
      if (sawOtherProgram) ++result.takenByAnotherProgram;
      if (operation == Operation::restore && restored && (!manualFans.empty() || forceTestSet) &&
          !sawOtherProgram)
        violation("restoreAutomatic reported success with a fan still manual");
    }

    // Pending events go; a never-ending fault must make a restore report false,
    // and once it is gone the restore must succeed.
    for (int id : eventIds) machine->removeFault(id);
    // Also reached after a successful start or update, whose fans are still held, so the restore
    // is tried under the persistent fault there too. Success is accepted if the machine really is
    // automatic.
    if (persistent && (!manualFans.empty() || forceTestSet)) {
      if (hardware->restoreAutomatic()) {
        if (!Rig::automatic(*machine))
          violation("restoreAutomatic reported success under a persistent fault");
      } else {
        ++result.honestRestoreFailures;
      }
    }
    machine->clearFaults();
    // Runs for every schedule, whatever came before, and needs both the reported success and the
    // machine's own state.
    if (!hardware->restoreAutomatic() || !Rig::automatic(*machine))
      violation("restoreAutomatic failed after every fault was gone");
  }
  return result;
}

CampaignResult runRecoveryCampaign(std::uint64_t seed, int count, int first) {
  using namespace campaign;
  CampaignResult result;
  for (int index = first; index < first + count; ++index) {
    // The multiplier differs from the one in runFaultCampaign, so seed 1 does not start both
    // campaigns from the same engine seeds.
    const std::uint64_t scheduleSeed = seed * 0xD1B54A32D192ED03ULL + static_cast<std::uint64_t>(index);
    std::mt19937_64 pick(scheduleSeed);
    const auto& profile = *platform::smc::SimulatedProfile::named(profiles()[pick() % profiles().size()]);
    const int fans = static_cast<int>(profile.fans.size());

    VirtualScheduler clock;
    auto machine = std::make_shared<platform::smc::SimulatedMachine>(profile, clock);
    auto transport = std::make_shared<RecordingTransport>(machine, clock);
    Schedule schedule(pick(), fans, profile.hasForceTest, profile.upperCaseModeKey, clock.uptime().count());
    ++result.schedules;
    ++result.persistentSchedules;

    std::ostringstream what;
    what << "recovery schedule " << index << " (seed " << seed << ", " << profile.name << "):";
    const auto violation = [&](const std::string& text) {
      ++result.fansLeftManual;
      if (result.violations.size() < 5) result.violations.push_back(what.str() + " " + text);
    };

    // The run that dies: it took the fans and was never heard of again.
    {
      // Lives just inside these braces and gets no hand-back call, so it is gone before the next
      // object is created on the same transport.
      auto dead = FanControlHardware::create(transport, clock);
      if (!dead->startCooling(5 * static_cast<int64_t>(pick() % 21)).ok()) {
        violation("the session without faults did not start");
        continue;
      }
    }

    const int broken = schedule.below(fans);
    SimulatedFault unreadable;
    unreadable.kind = Kind::failRead;
    unreadable.key = schedule.modeKey(broken);
    if (schedule.chance(40))
      unreadable.kernelReturn = platform::smc::kern::notResponding;
    else
      unreadable.result = 0x82;
    // No repeat count was set, so this mode key stays unreadable until clearFaults.
    machine->addFault(unreadable);
    what << " [" << unreadable.describe() << "]";
    // Transient faults on other registers, within what the retries absorb.
    int budget = transientBudget;
    for (int f = schedule.below(3); f > 0; --f) {
      SimulatedFault fault;
      fault.kind = schedule.chance(50) ? Kind::failWrite : Kind::failRead;
      const int fan = schedule.below(fans);
      // The broken fan's mode key gets no second fault; on a one-fan machine these faults
      // therefore all land on the Ac key.
      fault.key = schedule.chance(70) && fan != broken ? schedule.modeKey(fan) : schedule.fanKey(fan, "Ac");
      fault.result = 0x82;
      fault.skip = schedule.below(5);
      // Unlike in transientFault, faults on the Ac key spend budget here as well. Two rounds of at
      // most 8 leave at least 3 of the 19.
      fault.times = 1 + schedule.below(std::min(budget, 8));
      budget -= *fault.times;
      if (budget <= 0) break;
      machine->addFault(fault);
      what << " [" << fault.describe() << "]";
    }

    auto next = FanControlHardware::create(transport, clock);
    const auto handBack = next->handBack();
    const auto status = machine->status();
    if (handBack.complete)
      violation("the hand-back reported complete with fan " + std::to_string(broken) + " unreadable");
    for (const auto& fan : status.fans) {
      const bool manual = (fan.mode != 0 && fan.mode != 3) || fan.manualPending;
      // The unreadable fan is exempt here, as it is judged by the report instead.
      if (manual && fan.index != broken) violation("fan " + std::to_string(fan.index) + " left manual");
    }
    std::set<int64_t> named;
    for (const auto& fan : handBack.manualFans) named.insert(fan.index);
    // Just the broken fan has to be in the report; naming others as well is no violation.
    const bool brokenNamed = named.count(broken) == 1;
    if (!brokenNamed)
      violation("the report does not name fan " + std::to_string(broken) + ": " + handBack.describe());
    if (brokenNamed) ++result.unreadableFansNamed;

    // The channel comes back: the same object finishes the job.
    machine->clearFaults();
    // Uses the object that reported the incomplete hand-back, so it must be able to finish after a
    // partial attempt.
    if (!next->handBack().complete || !Rig::automatic(*machine))
      violation("the hand-back did not complete once every fault was gone");
  }
  return result;
}

}  // namespace hardwaretest
