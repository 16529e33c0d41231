// The bench program's arguments: a typo must not run the default campaign.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Result {
  int status = -1;
  std::string output;  // standard output and error together
};

Result runCampaign(const std::vector<std::string>& arguments) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  std::vector<char*> argv{const_cast<char*>(FAULT_CAMPAIGN_PATH)};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  Result result;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, size_t(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(FaultCampaignCommandLine, RefusesWhatItDoesNotKnowAndRunsWhatItDoes) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string outputStart;
  };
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
    const Result run = runCampaign(test.arguments);
    EXPECT_EQ(run.status, test.status) << test.arguments[0] << ": " << run.output;
    EXPECT_TRUE(run.output.starts_with(test.outputStart)) << run.output;
  }
}

}  // namespace
