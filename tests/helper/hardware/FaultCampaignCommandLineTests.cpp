// The bench program's arguments: a typo must not run the default campaign.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/RunProgram.h"

namespace {

// Standard output and error together, as a user sees them.
testsupport::Outcome runCampaign(std::vector<std::string> arguments) {
  // The path goes in front because runProgram takes the program and its arguments as one vector.
  // `arguments` is a copy, so the case table stays unchanged and arguments[0] there is still the
  // first option.
  arguments.insert(arguments.begin(), FAULT_CAMPAIGN_PATH);
  return testsupport::runProgram(arguments, true);
}

TEST(FaultCampaignCommandLine, RefusesWhatItDoesNotKnowAndRunsWhatItDoes) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    // Only a prefix is compared, so the text after "3 schedules in " may vary. Nothing may come
    // before it either: with "--schedules=1", "-x" the refusal must be the first output, ahead of
    // any campaign result.
    std::string outputStart;
  };
  // "99999999999" is all digits but exceeds 4294967295, the largest 32-bit unsigned value, so size
  // is tested as well as spelling.
  const Case cases[] = {
      {{"--help"}, 0, "usage: fault_campaign"},
      {{"--bogus"}, 2, "fault_campaign: unknown option '--bogus'\nusage: fault_campaign"},
      {{"--schedules=1", "-x"}, 2, "fault_campaign: unknown option '-x'"},
      {{"--seed=abc"}, 2, "fault_campaign: --seed needs a whole number"},
      {{"--schedules=10k"}, 2, "fault_campaign: --schedules needs a whole number"},
      {{"--first=-1"}, 2, "fault_campaign: --first needs a whole number"},
      {{"--schedules="}, 2, "fault_campaign: --schedules needs a whole number"},
      {{"--seed", "7"}, 2, "fault_campaign: --seed needs a whole number"},
      {{"--schedules=99999999999"}, 2, "fault_campaign: --schedules needs a whole number"},
      // The bench runner's flags pass through.
      {{"--seed=7", "--schedules=3", "--first=5", "--benchmark_filter=none"}, 0, "seed 7: 3 schedules in "},
  };
  for (const auto& test : cases) {
    const auto run = runCampaign(test.arguments);
    // Needs at least one argument per case.
    EXPECT_EQ(run.status, test.status) << test.arguments[0] << ": " << run.out;
    EXPECT_TRUE(run.out.starts_with(test.outputStart)) << run.out;
  }
}

}  // namespace
