// Runs the real fanctl binary and checks what it prints and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "helper/wire/FanControlConfiguration.h"

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

Result runFanctl(const std::vector<std::string>& arguments) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv{const_cast<char*>(FANCTL_PATH)};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  Result run;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// The level column of a row: "rising  60 C  50 %  |...|" -> 50.
int levelOf(const std::string& row) {
  std::istringstream stream(row);
  std::string direction, celsius, unit;
  int level = -1;
  stream >> direction >> celsius >> unit >> level;
  return level;
}

TEST(FanctlTest, CurvePreviewOfTheDefaultCurve) {
  const Result run = runFanctl({"curve-preview"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto rows = lines(run.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], FanControlConfiguration::defaultCurvesStorage());
  // A header, 19 rising rows (20..110 by 5) and 18 falling ones.
  ASSERT_EQ(rows.size(), 2u + 19u + 18u);
  EXPECT_EQ(rows[2].rfind("rising", 0), 0u);
  EXPECT_EQ(levelOf(rows[2 + 8]), 50);  // rising through 60 °C
  EXPECT_EQ(rows.back().rfind("falling", 0), 0u);
  // Falling through 60 °C the session holds what 62 °C asks for.
  EXPECT_NE(rows[2 + 19 + 9].find(" 60 C"), std::string::npos) << rows[2 + 19 + 9];
  EXPECT_EQ(levelOf(rows[2 + 19 + 9]), 60);
  EXPECT_TRUE(run.err.empty());
}

TEST(FanctlTest, CurvePreviewOfGivenCurves) {
  const std::string text =
      R"([ {"sensor": "hottestGPU", "points": [{"coolingLevel": 20, "temperature": 60}, {"temperature": 90, "coolingLevel": 100}]},
          {"sensor": "hottestCPU", "points": [{"temperature": 40, "coolingLevel": 0}, {"temperature": 80, "coolingLevel": 100}]} ])";
  const Result run = runFanctl({"curve-preview", text});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto rows = lines(run.out);
  ASSERT_GT(rows.size(), 2u);
  // Shown as stored: compact, keys sorted, curves in the given order.
  EXPECT_EQ(rows[0], FanControlConfiguration::encodeCurves(*FanControlConfiguration::decodeCurves(text)));
  EXPECT_EQ(levelOf(rows[2]), 20);  // the GPU curve's floor wins at 20 °C
}

TEST(FanctlTest, InvalidCurveTextIsAnError) {
  for (
      const char* text :
      {"nope", "[]",
       R"([{"sensor":"hottestSoC","points":[{"temperature":50,"coolingLevel":42},{"temperature":60,"coolingLevel":50}]}])"}) {
    const Result run = runFanctl({"curve-preview", text});
    EXPECT_EQ(run.status, 2) << text;
    EXPECT_TRUE(run.out.empty()) << text;
    EXPECT_NE(run.err.find("invalid curve list"), std::string::npos) << run.err;
  }
}

TEST(FanctlTest, UsageAndUnknownCommands) {
  const Result help = runFanctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("curve-preview"), std::string::npos);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"frobnicate"}, {"curve-preview", "[]", "extra"}}) {
    const Result run = runFanctl(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(run.err.empty());
  }
  EXPECT_NE(runFanctl({"frobnicate"}).err.find("usage: fanctl"), std::string::npos);
}

TEST(FanctlTest, BadSessionArgumentsAreRefusedBeforeAnyConnection) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"manual"}, "one LEVEL"},
      {{"manual", "42"}, "steps of 5"},
      {{"manual", "105"}, "steps of 5"},
      {{"manual", "4x"}, "steps of 5"},
      {{"max", "--for"}, "--for needs"},
      {{"max", "--for", "soon"}, "--for needs"},
      {{"max", "extra"}, "no arguments"},
      {{"status", "--bogus"}, "unknown option"},
      {{"status", "--for", "3"}, "--watch"},
      {{"curve"}, "no curve"},
      {{"curve", "hottestSoC"}, "SENSOR:T=L"},
      {{"curve", "warmest:50=0,70=100"}, "unknown temperature source"},
      {{"curve", "hottestSoC:50=0,70"}, "TEMPERATURE=LEVEL"},
      {{"curve", "hottestSoC:70=0,50=100"}, "not a valid curve list"},
      {{"curve", "hottestSoC:50=0,70=100", "hottestSoC:40=0,60=100"}, "not a valid curve list"},
      {{"curve", "[{}]"}, "not a valid curve list"},
  };
  for (const auto& [arguments, message] : cases) {
    const Result run = runFanctl(arguments);
    EXPECT_EQ(run.status, 2) << arguments[0];
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST(FanctlTest, HelpListsEveryCommandAndExitStatus) {
  const Result help = runFanctl({"--help"});
  ASSERT_EQ(help.status, 0);
  for (const char* text : {"status", "max", "manual LEVEL", "curve SENSOR", "auto", "--json", "exit status",
                           "alreadyControlled", "noFans", "unsupportedHardware", "controlFailed"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

}  // namespace
