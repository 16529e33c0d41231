// Runs the real fanctl binary and checks what it prints and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helper/policy/FanControlPolicy.h"
#include "helper/records/FanControlConfiguration.h"
#include "tests/support/Files.h"
#include "tests/support/RunProgram.h"
#include "tools/fanctl/Admission.h"
#include "tools/fanctl/CurveArguments.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace {

using Result = testsupport::Outcome;

// Puts the binary's path in front as argv[0]. The two output streams stay separate, so a test can
// require that one of them is empty.
Result runFanctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), FANCTL_PATH);
  return testsupport::runProgram(arguments);
}

// Splits at newlines and drops them. A newline at the very end adds no empty row, so row counts
// can be compared exactly, while a blank line inside the text does count as a row.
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
  // Stays -1 when the row has fewer than four words, a value no valid level can have.
  int level = -1;
  stream >> direction >> celsius >> unit >> level;
  return level;
}

TEST(FanctlTest, CurvePreviewOfTheDefaultCurve) {
  const Result run = runFanctl({"curve-preview"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto rows = lines(run.out);
  ASSERT_FALSE(rows.empty());
  // Row 0 is the curve list in its stored form and row 1 the table header, so the rising rows
  // start at index 2.
  EXPECT_EQ(rows[0], FanControlConfiguration::defaultCurvesStorage());
  // A header, 19 rising rows (20..110 by 5) and 18 falling ones.
  ASSERT_EQ(rows.size(), 2u + 19u + 18u);
  EXPECT_EQ(rows[2].rfind("rising", 0), 0u);
  // Eight steps of 5 above 20 give 20 + 8 * 5 = 60.
  EXPECT_EQ(levelOf(rows[2 + 8]), 50);  // rising through 60 °C
  EXPECT_EQ(rows.back().rfind("falling", 0), 0u);
  // Falling through 60 °C the session holds what 62 °C asks for.
  EXPECT_NE(rows[2 + 19 + 9].find(" 60 C"), std::string::npos) << rows[2 + 19 + 9];
  // The falling rows start at index 2 + 19 with 105 °C, so nine further down is 105 - 9 * 5 = 60.
  // The level is 60 here and 50 in the rising row for the same temperature: the preview has to
  // follow the direction.
  EXPECT_EQ(levelOf(rows[2 + 19 + 9]), 60);
  EXPECT_TRUE(run.err.empty());
}

TEST(FanctlTest, CurvePreviewOfGivenCurves) {
  // The spaces, the line break and the two key orders are deliberate input: output that merely
  // echoed the argument would differ from the encoded form. The GPU curve comes first to show that
  // the order is kept.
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

TEST(FanctlTest, CurvePreviewTakesTheSameCurvesAsCurve) {
  // Each curve in the short form is an argument of its own, whereas a JSON list is passed whole as
  // one argument.
  const Result run = runFanctl({"curve-preview", "hottestSoC:40=0,70=50,90=100", "hottestGPU:60=20,90=100"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto rows = lines(run.out);
  ASSERT_GT(rows.size(), 2u);
  EXPECT_EQ(rows[0], FanControlConfiguration::encodeCurves(
                         {{FanControlTemperatureSource::hottestSoC, {{40, 0}, {70, 50}, {90, 100}}},
                          {FanControlTemperatureSource::hottestGPU, {{60, 20}, {90, 100}}}}));
  EXPECT_EQ(levelOf(rows[2]), 20);  // the GPU curve's floor wins at 20 °C
}

// Both commands that take curves name the rule a bad one breaks, before any connection.
TEST(FanctlTest, InvalidCurvesNameTheRuleThatFailed) {
  // Temperatures rise and levels are in range, so the number of points is the only rule broken.
  const std::string nine = "hottestSoC:20=0,30=0,40=0,50=0,60=0,70=0,80=0,90=0,100=0";
  // Each entry pairs the curve arguments with a fragment expected on standard error. Some also fix
  // which rule is reported: the list of six repeats hottestSoC, yet the answer must be about the
  // count. Where the second of two curves is bad, the message must name that curve and its third
  // point.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"nope"}, "expected SENSOR:T=L"},
      {{"warmest:50=0,70=100"}, "unknown temperature source 'warmest'"},
      {{"hottestSoC:50=0,70"}, "TEMPERATURE=LEVEL"},
      {{"[{}]"}, "not a JSON list of curves"},
      {{"[]"}, "the list has no curve"},
      {{"hottestSoC:50=0"}, "curve hottestSoC has 1 point; a curve has 2 to 8"},
      {{nine}, "curve hottestSoC has 9 points; a curve has 2 to 8"},
      {{"hottestSoC:10=0,70=100"}, "curve hottestSoC, point 1 (10=0): temperature 10 C is outside 20..110 C"},
      {{"hottestSoC:50=0,115=100"}, "point 2 (115=100): temperature 115 C is outside 20..110 C"},
      {{"hottestSoC:50=0,70=105"}, "point 2 (70=105): level 105 % is outside 0..100 %"},
      {{"hottestSoC:50=-5,70=100"}, "point 1 (50=-5): level -5 % is outside 0..100 %"},
      {{"hottestSoC:50=0,70=42"}, "point 2 (70=42): level 42 % is not a multiple of 5"},
      {{"hottestSoC:70=0,50=100"}, "point 2 (50=100): temperature 50 C does not rise above point 1 (70=0)"},
      {{"hottestSoC:50=0,50=100"}, "temperature 50 C does not rise above point 1 (50=0)"},
      {{"hottestSoC:50=60,70=40"}, "point 2 (70=40): level 40 % falls below point 1 (50=60)"},
      {{"hottestGPU:40=0,90=100", "hottestSoC:50=0,70=100,60=100"}, "curve hottestSoC, point 3 (60=100)"},
      {{"hottestSoC:50=0,70=100", "hottestSoC:40=0,60=100"}, "hottestSoC has more than one curve"},
      {{"hottestSoC:50=0,70=100", "averageSoC:50=0,70=100", "hottestCPU:50=0,70=100",
        "averageCPU:50=0,70=100", "hottestGPU:50=0,70=100", "hottestSoC:50=0,70=100"},
       "the list has 6 curves; at most 5"},
      {{R"([{"sensor":"hottestSoC","points":[{"temperature":50,"coolingLevel":42},{"temperature":60,"coolingLevel":50}]}])"},
       "curve hottestSoC, point 1 (50=42): level 42 % is not a multiple of 5"},
  };
  for (const char* command : {"curve-preview", "curve"}) {
    for (const auto& [curves, message] : cases) {
      std::vector<std::string> arguments{command};
      arguments.insert(arguments.end(), curves.begin(), curves.end());
      const Result run = runFanctl(arguments);
      EXPECT_EQ(run.status, 2) << command << " " << curves[0];
      EXPECT_NE(run.err.find(message), std::string::npos) << command << ": " << run.err;
      // Nothing may be printed before the whole list has been accepted, not even the curves that
      // were good.
      EXPECT_TRUE(run.out.empty()) << run.out;
    }
  }
}

// The reasons come from fanctl's own reading of the rules; the helper's answer is the
// one that counts. Over many random lists they must agree on every verdict, and every
// refusal must have a specific reason.
TEST(FanctlTest, CurveReasonsAgreeWithTheHelpersVerdict) {
  // A fixed seed repeats the same lists on each run with the same standard library, so a failing
  // round can be reproduced.
  std::mt19937 random(20261216);
  // Both ends are included: pick(0, 60) has 61 outcomes, so rarely() holds about once in 61 calls.
  auto pick = [&](int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random);
  };
  auto rarely = [&] { return pick(0, 60) == 0; };  // each rule broken now and then
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    auto sources = allFanControlTemperatureSources;
    std::shuffle(sources.begin(), sources.end(), random);
    // One to three curves as a rule; the rare range of 0 to 6 adds the empty list and the list
    // above the limit of 5.
    std::vector<FanControlCurve> curves(static_cast<size_t>(rarely() ? pick(0, 6) : pick(1, 3)));
    for (size_t i = 0; i < curves.size(); ++i) {
      auto& curve = curves[i];
      // The shuffled sources differ from one curve to the next, and the rare choice of sources[0]
      // makes a later curve repeat the first one's sensor.
      curve.sensor = rarely() ? sources[0] : sources[i % sources.size()];
      int64_t temperature = rarely() ? pick(0, 30) : pick(20, 50);
      int64_t level = rarely() ? pick(-2, 3) * 5 : pick(0, 4) * 5;
      for (int64_t n = rarely() ? pick(0, 10) : pick(2, 5); n > 0; --n) {
        // Adding 2 to a multiple of 5 breaks the step rule for this point alone, because `level`
        // itself is unchanged.
        curve.points.push_back({temperature, rarely() ? level + 2 : level});
        // A rare step of -3 to 0 breaks the rule that temperatures rise. Usual steps stay in
        // range: five points from 50 reach at most 50 + 4 * 15 = 110.
        temperature += rarely() ? pick(-3, 0) : pick(1, 15);
        level += rarely() ? -5 : pick(0, 4) * 5;
        // Longer lists could climb past 100, as five usual points from 20 already reach 20 + 4 *
        // 20 = 100. Skipping the cap now and then lets a level go out of range.
        if (!rarely()) level = std::min<int64_t>(level, 100);
      }
    }
    const auto problem = fanctl::curveListProblem(curves);
    // Stops at the first list on which the two disagree and prints fanctl's reason, if it had one.
    ASSERT_EQ(problem.has_value(), !FanControlPolicy::validCurves(curves)) << problem.value_or("");
    if (problem) {
      ++refused;
      // This is the general wording; getting it would mean that no specific rule was recognised
      // for a list the helper refuses.
      EXPECT_NE(*problem, "the helper would refuse this curve list");
    }
  }
  // Between 10 and 90 percent of the lists must be refused. Otherwise a change to the generator
  // could leave nearly all lists valid, or nearly all bad, and the agreement above would prove
  // little.
  EXPECT_GT(refused, 2000);
  EXPECT_LT(refused, 18000);
}

TEST(FanctlTest, UsageAndUnknownCommands) {
  const Result help = runFanctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("curve-preview"), std::string::npos);
  // No command, an unknown command, and one argument too many. The first entry spells out the
  // vector type for the bare braces after it.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"frobnicate"}, {"curve-preview", "[]", "extra"}}) {
    const Result run = runFanctl(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_FALSE(run.err.empty());
  }
  EXPECT_NE(runFanctl({"frobnicate"}).err.find("usage: fanctl"), std::string::npos);
}

TEST(FanctlTest, BadSessionArgumentsAreRefusedBeforeAnyConnection) {
  // The three bad levels share one message for different reasons: 42 is not a multiple of 5, 105
  // is one but lies above 100, and 4x has text after the number.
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
  // Looks for the words anywhere in the help; HelpAndManualPageListTheSameOptions compares the
  // options line by line.
  for (const char* text : {"status", "max", "manual LEVEL", "curve SENSOR", "auto", "--json", "exit status",
                           "alreadyControlled", "noFans", "unsupportedHardware", "controlFailed"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

// The conditions the helper checks on a connecting program, each with its own answer.
TEST(FanctlTest, AdmissionDiagnosisNamesTheFailingCondition) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as root and as another user";
  testsupport::TemporaryDirectory scratch("fanctl-admission");
  const std::string dir = scratch.path().string();
  const std::string admitted = dir + "/fanctl";
  std::ofstream(admitted) << "program";
  std::ofstream(dir + "/other") << "program";
  std::filesystem::create_symlink(admitted, dir + "/via-link");
  // A second name for the same file, unlike the symbolic link, which resolves to the admitted
  // path.
  ASSERT_EQ(link(admitted.c_str(), (dir + "/hard-link").c_str()), 0);

  // `self` and `admitted` are the two paths handed to the diagnosis, `owner` and `mode` are
  // applied to the scratch program first, and `expected` is a fragment of the answer.
  struct Case {
    std::string self;
    std::string admitted;
    uid_t owner;
    mode_t mode;
    std::string expected;
  };
  // The modes try the write bits one at a time: 0775 has the group's, 0757 that of others, and
  // 0700 neither, so the last case passes every condition.
  const Case cases[] = {
      {admitted, dir + "/missing", 0, 0755, "the admitted client program " + dir + "/missing does not exist"},
      {dir + "/other", admitted, 0, 0755,
       "this program (" + dir + "/other) is not the admitted client program " + admitted},
      // Same file at another path: the helper compares paths too.
      {dir + "/hard-link", admitted, 0, 0755, "is not the admitted client program"},
      {admitted, admitted, 65534, 0755,
       "is owned by uid 65534, not root: as root, run chown root " + admitted},
      {admitted, admitted, 0, 0775,
       "writable by its group or others (mode 0775): as root, run chmod go-w " + admitted},
      {admitted, admitted, 0, 0757, "(mode 0757)"},
      {dir + "/via-link", admitted, 0, 0755, "this program is the admitted client program " + admitted},
      {admitted, admitted, 0, 0700, "owned by root and writable by no one else"},
  };
  for (const auto& test : cases) {
    // Changes the scratch file, not test.admitted, which does not exist in the first case. Owner
    // and mode are set anew for each case, so uid 65534 does not carry over to the next.
    ASSERT_EQ(chown(admitted.c_str(), test.owner, 0), 0);
    ASSERT_EQ(chmod(admitted.c_str(), test.mode), 0);
    const std::string answer = fanctl::admissionDiagnosis(test.self, test.admitted);
    EXPECT_NE(answer.find(test.expected), std::string::npos) << answer;
  }
}

// The options of every command in its line of the help (`--xyz` words), or for the
// synopsis lines "fanctl <command> ..." of the manual page, merged per command.
using OptionsByCommand = std::map<std::string, std::set<std::string>>;

void addOptions(OptionsByCommand& table, const std::string& line) {
  std::istringstream words(line);
  std::string command, word;
  words >> command;
  // Creates the entry even when no option follows, so a command without options is compared too.
  // Several lines for one command add to the same set.
  auto& options = table[command];
  while (words >> word) {
    const auto start = word.find("--");
    if (start == std::string::npos) continue;
    // Cuts off what surrounds the option: in "[--json]" the match starts at index 1 and ends
    // before the bracket, giving "--json".
    const auto end = word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", start + 2);
    options.insert(word.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
}

TEST(FanctlTest, HelpAndManualPageListTheSameOptions) {
  std::ifstream page(FANCTL_DOC);
  ASSERT_TRUE(page) << FANCTL_DOC;
  OptionsByCommand documented;
  bool inSynopsis = false;
  for (std::string line; std::getline(page, line);) {
    // The first fence opens the synopsis and the second ends the reading, so later code blocks in
    // the page are ignored.
    if (line.starts_with("```")) {
      if (inSynopsis) break;  // the first block is the synopsis
      inSynopsis = true;
    } else if (inSynopsis && line.starts_with("fanctl ")) {
      addOptions(documented, line.substr(7));
    }
  }
  const Result help = runFanctl({"--help"});
  ASSERT_EQ(help.status, 0);
  OptionsByCommand helped;
  // Cuts the help at the first blank line after "commands:", which keeps later sections out of the
  // table.
  for (const auto& line : lines(help.out.substr(0, help.out.find("\n\n", help.out.find("commands:"))))) {
    // Exactly two spaces of indent mark a command's line; deeper lines are skipped.
    if (line.starts_with("  ") && line[2] != ' ') addOptions(helped, line.substr(2));
  }
  // Without this minimum, two tables that both came out empty would compare as equal.
  ASSERT_GE(documented.size(), 7u);  // six commands and --help
  EXPECT_EQ(helped, documented);
}

}  // namespace
