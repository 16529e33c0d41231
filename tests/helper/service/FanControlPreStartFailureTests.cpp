// Starts that fail before any fan is driven, and the code the application gets.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "tests/helper/service/ControllerTestFixture.h"

using namespace oxmere;

namespace {

using namespace controllertest;
using platform::smc::SimulatedProfile;

// One failing start. An empty `change` leaves the named profile as it is, and an absent `fault`
// means the altered profile alone must cause the failure.
struct PreStartCase {
  const char* name;
  const char* profile;
  std::function<void(SimulatedProfile&)> change;
  std::optional<SimulatedFault> fault;
  Code expected;
};

// Makes reads of `key` fail after the first `skip` of them have passed. With F0md and a skip of 1,
// discovery still reads the mode once and the later check is the one that fails.
SimulatedFault unreadable(const char* key, int skip) {
  SimulatedFault fault;
  fault.kind = SimulatedFault::Kind::failRead;
  fault.key = key;
  fault.skip = skip;
  return fault;
}

// A hardware layer that cannot check or describe the fans is unsupported hardware
// to the application, whether discovery or the automatic-control check failed.
TEST_F(ControllerTest, StartsThatFailTheirChecksAnswerWithTheRightCodeAndTouchNothing) {
  const PreStartCase cases[] = {
      {"mode byte unreadable after discovery",
       "two-fan-m3",
       {},
       unreadable("F0md", 1),
       Code::unsupportedHardware},
      {"force-test byte unreadable", "two-fan-m4-pro", {}, unreadable("Ftst", 0), Code::unsupportedHardware},
      {"more fans than a machine has", "two-fan-m3", [](SimulatedProfile& p) { p.reportedFanCount = 9; },
       std::nullopt, Code::unsupportedHardware},
      {"fan count of zero", "two-fan-m3", [](SimulatedProfile& p) { p.reportedFanCount = 0; }, std::nullopt,
       Code::noFans},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedProfile profile = *SimulatedProfile::named(c.profile);
    // Calling an empty std::function would throw, so rows without a change are passed over.
    if (c.change) c.change(profile);
    // Machine and fault must be in place before launch, as the controller it starts works on the
    // installed machine.
    machine = std::make_shared<SimulatedMachine>(profile, scheduler);
    SimulatedMachine::install(machine);
    if (c.fault) machine->addFault(*c.fault);
    launch();

    const auto reply = startMaximum(app);
    EXPECT_FALSE(reply.succeeded);
    EXPECT_EQ(reply.error, c.expected);
    EXPECT_EQ(reply.snapshot, FanControlSnapshot::empty);
    EXPECT_FALSE(markerExists());
    EXPECT_TRUE(lockFree());
    machine->clearFaults();
    EXPECT_TRUE(fansAutomatic());
    const auto status = machine->status();
    // A machine without a force-test byte reports no value, which counts as 0 here.
    EXPECT_EQ(status.forceTest.value_or(0), 0);
    // The controller goes before the next row swaps the machine under it.
    controller.reset();
  }
}

}  // namespace
