// Profiles files as `fanctl profile check` and `fanctl hold` read them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/RunProgram.h"
#include "tools/fanctl/Profiles.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace {

// Checks the profiles file format twice over: by calling parseProfiles on text in memory, and by
// running the fanctl program on files in a temporary directory. The parser tests look at the
// resulting configurations and at the wording and line number of each problem. The command-line
// tests look at exit status and output, where 2 stands for a refused file or argument. The last
// test needs root, because it changes the file's owner and expects refusals that apply to root.
testsupport::Outcome runFanctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), FANCTL_PATH);
  return testsupport::runProgram(arguments);
}

TEST(ProfilesTest, AValidFileGivesEveryKindOfProfile) {
  const auto file = fanctl::parseProfiles(R"(
# comments and blank lines are skipped
[quiet]
mode = curve
curve = hottestSoC:40=0,70=50,90=100
curve=hottestGPU:60=20,90=100

[steady]
  mode = level
  level = 40
; another comment
[stock]
mode = automatic
[stored]
mode = curve
curve = [{"sensor":"hottestCPU","points":[{"temperature":40,"coolingLevel":0},{"temperature":80,"coolingLevel":100}]}]
)",
                                          "p.conf");
  ASSERT_TRUE(file.problems.empty()) << file.problems.front();
  ASSERT_EQ(file.profiles.size(), 4u);
  const auto& quiet = file.profiles[0];
  EXPECT_EQ(quiet.name, "quiet");
  EXPECT_EQ(quiet.line, 3);
  // Two curve lines in one profile add up to one configuration, in file order, and spaces around
  // the first '=' make no difference. Only that first '=' separates key from value; the later ones
  // belong to the points.
  EXPECT_EQ(quiet.configuration(),
            FanControlConfiguration::curve(
                {{FanControlTemperatureSource::hottestSoC, {{40, 0}, {70, 50}, {90, 100}}},
                 {FanControlTemperatureSource::hottestGPU, {{60, 20}, {90, 100}}}}));
  EXPECT_EQ(file.profiles[1].configuration(), FanControlConfiguration::manual(40));
  EXPECT_EQ(file.profiles[2].configuration().mode, FanControlMode::system);
  // A JSON text carries the whole curve list on a single line, so this profile has one curve
  // because the array has one element.
  EXPECT_EQ(file.profiles[3].curves.size(), 1u);
  EXPECT_EQ(file.profiles[3].curves[0].sensor, FanControlTemperatureSource::hottestCPU);
}

// Each message names the file, the line and the rule; the other profiles still parse.
TEST(ProfilesTest, EveryProblemNamesFileLineAndRule) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"mode = level\n", "p.conf:1: 'mode' comes before any [PROFILE] header"},
      {"[a b]\nmode = level\n", "p.conf:1: profile name 'a b' must be 1 to 64 letters"},
      {"[open\n", "p.conf:1: a profile header is [NAME]"},
      {"[x]\nmode automatic\n", "p.conf:2: expected [PROFILE], KEY = VALUE or a # comment"},
      {"[x]\nmode = turbo\n", "p.conf:2: mode must be automatic, level or curve, not 'turbo'"},
      {"[x]\nmode = level\nmode = curve\nlevel = 5\n", "p.conf:3: mode is given twice"},
      {"[x]\nspeed = 3\nmode = automatic\n", "p.conf:2: unknown key 'speed' (mode, level, curve)"},
      {"[x]\nmode = level\n", "p.conf:1: profile 'x': mode = level needs a level line"},
      {"[x]\nmode = level\nlevel = 42\n", "p.conf:3: level must be 0 to 100 in steps of 5, not '42'"},
      {"[x]\nmode = level\nlevel = 110\n", "p.conf:3: level must be 0 to 100"},
      {"[x]\nmode = level\nlevel = 4o\n", "p.conf:3: level must be 0 to 100"},
      {"[x]\nlevel = 40\n", "p.conf:1: profile 'x' has no mode"},
      {"[x]\nmode = curve\n", "p.conf:1: profile 'x': mode = curve needs at least one curve line"},
      {"[x]\nmode = curve\nlevel = 40\ncurve = hottestSoC:40=0,80=100\n",
       "p.conf:3: profile 'x': level does not go with mode = curve"},
      {"[x]\nmode = automatic\ncurve = hottestSoC:40=0,80=100\n", "p.conf:3: profile 'x': curve does not go"},
      {"[x]\nmode = curve\ncurve = hottestSoC:70=0,50=100\n",
       "p.conf:3: invalid curve list: curve hottestSoC, point 2 (50=100): temperature 50 C does not rise"},
      {"[x]\nmode = curve\ncurve = warmest:40=0,80=100\n", "p.conf:3: unknown temperature source 'warmest'"},
      {"[x]\nmode = curve\ncurve = hottestSoC:40=0,80=100\ncurve = hottestSoC:50=0,90=100\n",
       "p.conf:4: invalid curve list: hottestSoC has more than one curve"},
      {"[x]\nmode = curve\ncurve = hottestSoC:40=0,80=100\ncurve = [{}]\n",
       "p.conf:4: a curve-list text must be the only curve line"},
      {"[x]\nmode = automatic\n[x]\nmode = automatic\n",
       "p.conf:3: profile 'x' is already defined on line 1"},
  };
  for (const auto& [text, message] : cases) {
    // A good profile follows each faulty text. It shows that parsing recovers at the next header,
    // even after a header that was itself malformed.
    const auto file = fanctl::parseProfiles(text + "[fine]\nmode = level\nlevel = 60\n", "p.conf");
    ASSERT_FALSE(file.problems.empty()) << text;
    // rfind with position 0 can match only at the very start, so this is a prefix test. The table
    // may therefore leave out the end of a long message.
    EXPECT_EQ(file.problems.front().rfind(message, 0), 0u) << file.problems.front();
    EXPECT_EQ(file.profiles.back().name, "fine") << text;
  }
  // All of a file's problems are told at once.
  EXPECT_EQ(fanctl::parseProfiles("[a]\nmode = x\n[b]\nlevel = 3\n", "p.conf").problems.size(), 4u);
}

TEST(ProfilesTest, CheckAndListFromTheCommandLine) {
  testsupport::TemporaryDirectory scratch("fanctl-profiles");
  const std::string good = scratch.file("good.conf"), bad = scratch.file("bad.conf");
  // The modes are set explicitly below, since a umask that leaves group write on would make fanctl
  // refuse both files when the tests run as root.
  testsupport::writeFile(good, "[steady]\nmode = level\nlevel = 40\n[stock]\nmode = automatic\n");
  testsupport::writeFile(bad, "[steady]\nmode = level\nlevel = 45\nlevel = 50\n");
  ::chmod(good.c_str(), 0644);
  ::chmod(bad.c_str(), 0644);

  const auto ok = runFanctl({"profile", "check", good});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, good + ": 2 profiles, no problem\n");
  const auto refused = runFanctl({"profile", "check", bad});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "fanctl: " + bad + ":4: level is given twice in profile 'steady'\n");
  const auto missing = runFanctl({"profile", "check", scratch.file("none.conf")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("none.conf: cannot be read (no such file)"), std::string::npos) << missing.err;

  const auto listed = runFanctl({"profile", "list", "--config", good});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "steady\tlevel 40 %\t" + good + ":1\nstock\tautomatic\t" + good + ":4\n");

  // hold refuses an unknown or invalid profile before it looks for the helper.
  const auto unknown = runFanctl({"hold", "loud", "--config", good});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "fanctl: no profile 'loud' in " + good + "\n");
  // The profile exists in this file, yet its duplicate level makes hold refuse it. The next two
  // calls fail on the arguments instead: a heartbeat of 9 and a missing profile name.
  EXPECT_EQ(runFanctl({"hold", "steady", "--config", bad}).status, 2);
  EXPECT_EQ(runFanctl({"hold", "steady", "--config", good, "--heartbeat", "9"}).status, 2);
  EXPECT_EQ(runFanctl({"hold"}).status, 2);
}

// Run as root, a file someone else can change would let them decide what the holder does.
TEST(ProfilesTest, RootRefusesAFileOthersCanChange) {
  // Changing a file's owner needs root, and the refusals below are expected of a fanctl that runs
  // as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testsupport::TemporaryDirectory scratch("fanctl-profiles");
  const std::string file = scratch.file("p.conf");
  testsupport::writeFile(file, "[steady]\nmode = level\nlevel = 40\n");
  ::chmod(scratch.path().c_str(), 0755);
  // One combination of owner, file mode and directory mode. An empty message means that fanctl
  // must accept the file.
  struct Case {
    uid_t owner;
    mode_t mode;
    mode_t directoryMode;
    std::string message;
  };
  // The directory matters as much as the file: whoever can write to it can rename another file
  // into place, even if the original is read-only to them.
  const Case cases[] = {
      {0, 0644, 0755, ""},
      {0, 0664, 0755, "refused: it is writable by its group or others (mode 0664)"},
      {0, 0646, 0755, "refused: it is writable by its group or others (mode 0646)"},
      {65534, 0644, 0755, "refused: it is owned by uid 65534, not root"},
      {0, 0644, 0777, "refused: its directory " + scratch.path().string() + " can be changed by others"},
      {0, 0644, 01777, ""},  // sticky, like /tmp: only root may replace root's file
  };
  for (const auto& test : cases) {
    // Owner and both modes are set anew for each row, so nothing carries over from the row before
    // and the order of the rows does not matter.
    ASSERT_EQ(::chown(file.c_str(), test.owner, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), test.mode), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), test.directoryMode), 0);
    const auto run = runFanctl({"profile", "check", file});
    if (test.message.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.err.find(file + ": " + test.message), std::string::npos) << run.err;
      // hold has to apply the same rule as check, since it is the command that acts on the
      // profile.
      EXPECT_EQ(runFanctl({"hold", "steady", "--config", file}).status, 2);
    }
  }
}

}  // namespace
