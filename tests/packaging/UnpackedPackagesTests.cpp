// The packages unpacked into a scratch root (dpkg -x) and run from there: the installed
// layout must hold together on its own, without the build tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Wait.h"
#include "tests/tools/nowplaying/mpris/MprisSession.h"

namespace {

namespace fs = std::filesystem;
using testsupport::runProgram;

// Unpacks the packages once for the whole suite, and the tests share the resulting tree. They must
// not change it, or the result would depend on their order.
class UnpackedPackages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testsupport::TemporaryDirectory("oxmere-unpacked");
    for (const auto& entry : fs::directory_iterator(PACKAGES_DIR)) {
      // All packages go into the same root, so files of one can find those of another as they
      // would when installed.
      if (entry.path().extension() != ".deb") continue;
      const auto unpacked =
          runProgram({"/usr/bin/dpkg", "-x", entry.path().string(), root_->path().string()}, true);
      ASSERT_EQ(unpacked.status, 0) << entry.path() << ": " << unpacked.out;
      // Reached only after a successful unpack, so a failed one leaves the count short.
      ++packages_;
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // Checked before every test, so a missing or surplus package fails each of them with this
  // message instead of a puzzling one later.
  void SetUp() override { ASSERT_EQ(packages_, 2) << "expected the two packages in " << PACKAGES_DIR; }

  // The leading slash is dropped because joining an absolute path would discard the root:
  // /usr/bin/fanctl becomes usr/bin/fanctl below it. The path must not be empty, as substr(1)
  // would throw.
  static std::string at(const std::string& path) { return (root_->path() / path.substr(1)).string(); }

  // Where the loader finds each of the program's libraries that come from this project.
  static std::vector<std::string> ownLibraries(const std::string& program) {
    // With LD_LIBRARY_PATH left in place, the loader could find the libraries somewhere other than
    // where the installed layout leads it.
    std::vector<std::string> environment = testsupport::environmentWithout({"LD_LIBRARY_PATH"});
    // Makes the loader list what it would load instead of running the program, which also lets
    // shared libraries be examined this way.
    environment.push_back("LD_TRACE_LOADED_OBJECTS=1");
    const auto traced = runProgram({"/lib64/ld-linux-x86-64.so.2", program}, true, &environment);
    EXPECT_EQ(traced.status, 0) << traced.out;
    std::vector<std::string> found;
    // The second group is the resolved path without the load address after it, or the words "not
    // found". A missing library is thus kept in the result and fails the caller's check on the
    // path.
    const std::regex line(R"(\s*(libOxmere\S*|libPerlwick\S*) => (not found|\S+))");
    std::smatch match;
    for (auto begin = traced.out.cbegin(); std::regex_search(begin, traced.out.cend(), match, line);
         begin = match.suffix().first)
      found.push_back(match[2]);
    return found;
  }

  static inline testsupport::TemporaryDirectory* root_ = nullptr;
  static inline int packages_ = 0;
};

TEST_F(UnpackedPackages, ProgramsAndLibrariesLoadTheProjectsLibrariesFromTheUnpackedTree) {
  const std::string nowPlaying = "/usr/lib/" MULTIARCH "/oxmere-now-playing";
  // The flag marks objects that must show at least one of the project's libraries. Without it, an
  // empty list would pass the path check below unnoticed.
  const struct {
    std::string path;
    bool linksOwnLibraries;
  } objects[] = {
      {"/usr/libexec/fan-control-helper", true},
      {"/usr/bin/fanctl", true},
      {"/usr/bin/smc-sim", true},
      {nowPlaying + "/bin/nowplaying", false},  // it opens the library itself
      {nowPlaying + "/lib/libPerlwickNowPlaying.so", true},
      {nowPlaying + "/lib/MediaRemote.framework/MediaRemote", true},
      {nowPlaying + "/lib/libOxmereThumbnails.so", false},  // covers: opened beside the library
      {nowPlaying + "/lib/MediaRemote.framework/Implementations/mpris/MediaRemote", true},
  };
  for (const auto& object : objects) {
    SCOPED_TRACE(object.path);
    ASSERT_TRUE(fs::is_regular_file(at(object.path))) << "not in the packages";
    const auto libraries = ownLibraries(at(object.path));
    if (object.linksOwnLibraries) {
      EXPECT_FALSE(libraries.empty()) << "links none of the project's libraries";
    }
    // Searching backwards from position 0 tests for a prefix. The slash at its end keeps a sibling
    // directory whose name merely begins with the root's name from matching.
    for (const auto& library : libraries)
      EXPECT_EQ(library.rfind(root_->path().string() + "/", 0), 0u) << library << " is not the packaged one";
  }
  // Compares the stored link text without following it. Being relative, it leads from usr/bin to
  // usr/lib under whatever root the package is unpacked into.
  EXPECT_EQ(fs::read_symlink(at("/usr/bin/nowplaying")).lexically_normal(),
            fs::path("../lib/" MULTIARCH "/oxmere-now-playing/bin/nowplaying"));
}

TEST_F(UnpackedPackages, HelperProbesTheSimulatedMachineAndFanctlHelps) {
  // Values inherited from the caller are removed so that the result depends only on the two
  // settings added below.
  auto environment = testsupport::environmentWithout({"OXMERE_SMC_STATE", "OXMERE_SYSFS_ROOT"});
  environment.push_back("OXMERE_SMC_TRANSPORT=simulated");
  environment.push_back("OXMERE_SMC_PROFILE=two-fan-m3");
  const auto probe = runProgram({at("/usr/libexec/fan-control-helper"), "--probe"}, true, &environment);
  EXPECT_EQ(probe.status, 0) << probe.out;
  // The fan count must come from the chosen two-fan profile, which shows that the helper really
  // read the simulated machine.
  EXPECT_NE(probe.out.find("fans: 2"), std::string::npos) << probe.out;

  const auto help = runProgram({at("/usr/bin/fanctl"), "--help"}, true);
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_NE(help.out.find("status"), std::string::npos) << help.out;
}

TEST_F(UnpackedPackages, ServiceNamesThePackagedHelperAndIsConfined) {
  const std::string unit = at("/lib/systemd/system/fan-control-helper.service");
  const std::string text = testsupport::readFile(unit);
  std::smatch match;
  // The newline in the pattern ties ExecStart to the start of a line, so a commented-out entry
  // does not match, and the group ends at the first space, leaving out arguments.
  ASSERT_TRUE(std::regex_search(text, match, std::regex(R"(\nExecStart=(\S+))"))) << text;
  EXPECT_EQ(match[1], "/usr/libexec/fan-control-helper");
  EXPECT_TRUE(fs::is_regular_file(at(match[1]))) << match[1] << " is not in the package";

  // Offline mode rates the unit file itself, so the service need not be installed or running.
  const auto security = runProgram({"/usr/bin/systemd-analyze", "security", "--offline=true", unit}, true);
  ASSERT_TRUE(
      std::regex_search(security.out, match, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
      << security.out;
  // The exposure level runs from 0 to 10 and lower means more confined: 1.8 passes, 2.1 fails.
  EXPECT_LE(std::stod(match[1]), 2.0) << security.out;
}

TEST_F(UnpackedPackages, NowplayingReadsARealPlayer) {
  // Declared before the player so that the bus is still there when the player is destroyed.
  mpris_test::PrivateBus bus;
  auto player = mpris_test::mpv(bus, {mpris_test::track("one.flac")});
  auto environment = bus.environment();
  // Kept outside the polling block so that the checks below can examine and print the last
  // attempt.
  testsupport::Outcome read;
  // mpv takes a moment to appear on the bus; until then the host reads nothing playing.
  const bool shown = testsupport::waitUntil(
      [&] {
        // Started through the link in /usr/bin, so the program has to find its library from its
        // real place in the tree.
        read = runProgram({at("/usr/bin/nowplaying"), "get"}, false, &environment);
        return read.out.find("\"First Song\"") != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  EXPECT_TRUE(shown) << "status " << read.status << "\n" << read.out << read.err;
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.err.find("cannot load"), std::string::npos) << read.err;
}

}  // namespace
