// End-to-end: the smc-sim program over a state file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "SimulatorTestSupport.h"
#include "platform/smc/simulated/SimulatedMachine.h"

using namespace oxmere;

namespace {

// The status stays -1 unless the command ran and exited normally. Exit codes are 0 to 255, so -1
// matches none that a test expects.
struct Outcome {
  int status = -1;
  std::string output;
};

// Runs the program through the shell, so callers quote paths themselves and `environment` is a
// NAME=value prefix for this one command. Standard error is merged into the output, which lets
// tests match error messages as well.
Outcome smcSim(const std::string& arguments, const std::string& environment = {}) {
  const std::string command = environment + " '" SMC_SIM_PATH "' " + arguments + " 2>&1";
  Outcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return outcome;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
  // The output is read to its end first, since closing the pipe early could end the child with
  // SIGPIPE. pclose() then waits for the command and returns a wait status, which has to be
  // decoded before it is an exit code.
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class SmcSimToolTest : public ::testing::Test {
 protected:
  // Declared first because the two strings below are initialized from it, in declaration order.
  // Each test gets a fresh directory, and so starts without a state file.
  smctest::TemporaryDirectory directory;
  std::string state = (directory.path() / "machine.json").string();
  // The leading space lets this be appended directly to a command, and the quotes keep the path
  // one shell word.
  std::string stateOption = " --state '" + state + "'";
};

// Each smcSim() call is a process of its own, so whatever "fans", "temps" and "show" report about
// the machine has to come from the state file that "create" left.
TEST_F(SmcSimToolTest, CreatesTheTwoFanMachineAndShowsItsFansAndTemperatures) {
  auto created = smcSim("create two-fan-m3" + stateOption);
  ASSERT_EQ(created.status, 0) << created.output;
  EXPECT_NE(created.output.find("created two-fan-m3"), std::string::npos);

  const auto fans = smcSim("fans" + stateOption);
  ASSERT_EQ(fans.status, 0) << fans.output;
  EXPECT_NE(fans.output.find("fan 0  actual 1200 rpm"), std::string::npos) << fans.output;
  EXPECT_NE(fans.output.find("fan 1  actual 1300 rpm"), std::string::npos) << fans.output;
  EXPECT_NE(fans.output.find("mode 0 (automatic)"), std::string::npos) << fans.output;

  const auto temps = smcSim("temps" + stateOption);
  ASSERT_EQ(temps.status, 0) << temps.output;
  EXPECT_NE(temps.output.find("thermal state nominal"), std::string::npos) << temps.output;
  EXPECT_NE(temps.output.find("Te05  cpu-core"), std::string::npos) << temps.output;
  EXPECT_NE(temps.output.find("Tg0D  gpu"), std::string::npos) << temps.output;

  const auto shown = smcSim("show --json" + stateOption);
  ASSERT_EQ(shown.status, 0) << shown.output;
  // Because standard error is merged in, parsing also fails if the command prints anything besides
  // the JSON document.
  const auto json = nlohmann::json::parse(shown.output);
  EXPECT_EQ(json["profile"], "two-fan-m3");
  EXPECT_EQ(json["brandString"], "Apple M3 Pro");
  ASSERT_EQ(json["fans"].size(), 2u);
  EXPECT_EQ(json["fans"][1]["maximumRPM"], 6200.0);
  EXPECT_EQ(json["fans"][0]["manual"], false);
  EXPECT_GT(json["temperatures"].size(), 16u);
  EXPECT_EQ(json["thermalState"], "nominal");
}

// The `machine` object stays open in this process while separate smc-sim processes change the same
// state file. The checks therefore show that it picks up outside changes, not just what was there
// when it was constructed.
TEST_F(SmcSimToolTest, SteersTheMachineThatOtherProcessesSee) {
  ASSERT_EQ(smcSim("create two-fan-m4-max" + stateOption).status, 0);
  platform::smc::SimulatedMachine machine{std::filesystem::path(state)};

  ASSERT_EQ(smcSim("set load 80%" + stateOption).status, 0);
  // The command takes a percentage, but the machine holds a fraction: 80% becomes 0.8.
  EXPECT_DOUBLE_EQ(machine.status().load, 0.8);
  const auto thermal = smcSim("set thermal critical" + stateOption);
  ASSERT_EQ(thermal.status, 0) << thermal.output;
  EXPECT_EQ(machine.thermalState(), platform::process::ThermalState::critical);

  const auto added = smcSim("fault add fail-write F0Tg --result 0x82 --times 3" + stateOption);
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_NE(added.output.find("fault #1: fail-write F0Tg result 0x82, 3 more times"), std::string::npos)
      << added.output;
  ASSERT_EQ(smcSim("fault add take-fan 1 2500" + stateOption).status, 0);
  const auto status = machine.status();
  // Two "fault add" commands ran but one fault is listed: take-fan shows up as a changed mode and
  // target on fan 1, not as an entry in the list.
  ASSERT_EQ(status.faults.size(), 1u);
  EXPECT_EQ(status.faults[0].result, 0x82);
  EXPECT_EQ(status.fans[1].mode, 1);
  EXPECT_EQ(status.fans[1].targetRPM, 2500);

  const auto listed = smcSim("fault list" + stateOption);
  EXPECT_NE(listed.output.find("#1  fail-write F0Tg"), std::string::npos) << listed.output;
  ASSERT_EQ(smcSim("fault clear all" + stateOption).status, 0);
  EXPECT_TRUE(machine.status().faults.empty());
}

// No --state option is passed here, so both commands can find the file only through the variable.
TEST_F(SmcSimToolTest, FindsTheStateFileInTheEnvironment) {
  const std::string environment = "OXMERE_SMC_STATE='" + state + "'";
  ASSERT_EQ(smcSim("create fanless-m2", environment).status, 0);
  const auto fans = smcSim("fans", environment);
  EXPECT_EQ(fans.status, 0);
  EXPECT_NE(fans.output.find("Fans: none"), std::string::npos) << fans.output;
}

// Status 2 stands for a command line that is wrong in itself, 1 for a well-formed one whose state
// file cannot be opened. No case creates a machine, so "set load 1.5" giving 2 and not 1 also
// shows that the value is refused before the missing file matters.
TEST_F(SmcSimToolTest, RefusesBadInputWithAClearMessage) {
  const struct {
    std::string arguments;
    int status;
    const char* message;
  } cases[] = {
      {"create imaginary" + stateOption, 2, "unknown profile"},
      {"show" + stateOption, 1, "cannot open SMC state file"},
      {"frobnicate" + stateOption, 2, "unknown command"},
      {"set load 1.5" + stateOption, 2, "load must be from 0 to 1"},
      {"fault add hide-key TooLong" + stateOption, 2, "four characters"},
      {"fault add fail-write F0Tg --kernel 0" + stateOption, 2, "--kernel"},
      {"fault add tickle F0Tg" + stateOption, 2, "unknown fault kind"},
      {"show", 2, "no state file"},
  };
  for (const auto& c : cases) {
    // The assignment replaces any OXMERE_SMC_STATE inherited from the test's own environment,
    // which would otherwise give the plain "show" case a file to open.
    const auto outcome = smcSim(c.arguments, "OXMERE_SMC_STATE=");
    EXPECT_EQ(outcome.status, c.status) << c.arguments << "\n" << outcome.output;
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << c.arguments << "\n" << outcome.output;
  }
  const auto profiles = smcSim("profiles");
  EXPECT_EQ(profiles.status, 0);
  // The newline in the pattern requires the name to end its line.
  EXPECT_NE(profiles.output.find("two-fan-m4-max\n"), std::string::npos);
}

// What "profiles --json" prints is what "create FILE.json" reads: the whole list with a
// name picked from it, or one named profile alone.
TEST_F(SmcSimToolTest, CreatesAMachineFromWhatProfilesPrints) {
  const std::string all = (directory.path() / "all.json").string();
  const std::string one = (directory.path() / "one.json").string();
  // Uses std::system() with its own redirection because smcSim() would mix standard error into the
  // JSON. The result is a wait status, which is 0 only for a normal exit with code 0.
  ASSERT_EQ(std::system(("'" SMC_SIM_PATH "' profiles --json > '" + all + "'").c_str()), 0);
  ASSERT_EQ(std::system(("'" SMC_SIM_PATH "' profiles one-fan-m2-md --json > '" + one + "'").c_str()), 0);

  // A list of several profiles needs a name to pick one (status 2 without it), while a file with a
  // single profile takes the name as optional. A name that is given must match what the file
  // holds, else the status is 1.
  const struct {
    std::string arguments;
    int status;
    const char* message;
  } cases[] = {
      {"create '" + all + "' one-fan-m2-md", 0, "created one-fan-m2-md"},
      {"create '" + one + "'", 0, "created one-fan-m2-md"},
      {"create '" + one + "' one-fan-m2-md", 0, "created one-fan-m2-md"},
      {"create '" + all + "'", 2, "name one"},
      {"create '" + all + "' imaginary", 1, "no profile named imaginary"},
      {"create '" + one + "' two-fan-m3", 1, "not two-fan-m3"},
      {"profiles imaginary --json", 2, "unknown profile"},
  };
  for (const auto& c : cases) {
    // Starts each case without a machine, so a success cannot be due to the file an earlier case
    // left. Removing a file that does not exist is no error.
    std::filesystem::remove(state);
    const auto outcome = smcSim(c.arguments + stateOption);
    EXPECT_EQ(outcome.status, c.status) << c.arguments << "\n" << outcome.output;
    EXPECT_NE(outcome.output.find(c.message), std::string::npos) << c.arguments << "\n" << outcome.output;
    if (c.status == 0) {
      // The machine made from the file is the built-in one: its mode key and fan range.
      const auto shown = nlohmann::json::parse(smcSim("show --json" + stateOption).output);
      EXPECT_EQ(shown["profile"], "one-fan-m2-md");
      EXPECT_EQ(shown["fans"][0]["maximumRPM"], 4900.0) << c.arguments;
    }
  }
}

}  // namespace
