// Machine facts for sensor selection, from the device tree or /proc/cpuinfo, and
// the choice of SMC transport.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/smc/TransportSelection.h"
#include "platform/sysctl/DeviceTreeFacts.h"
#include "tests/platform/smc/HwmonFakeTree.h"

using namespace oxmere;

namespace {

using hwmon_test::FakeTree;
using hwmon_test::writeText;
using platform::sysctl::readMachineFacts;

// Joins the strings the way a device tree property stores them, each one followed by its own NUL,
// the last included.
std::string list(std::initializer_list<const char*> items) {
  std::string raw;
  for (const char* item : items) raw += std::string(item) + '\0';
  return raw;
}

// Writes one node per core, the efficiency cores first: with 8 and 2, cpu@0 and cpu@1 are
// efficiency cores and cpu@2 to cpu@9 performance cores.
void cpus(FakeTree& tree, int performance, int efficiency, const char* pKind, const char* eKind) {
  const auto base = tree.root / "firmware/devicetree/base/cpus";
  for (int i = 0; i < performance + efficiency; ++i)
    writeText(base / ("cpu@" + std::to_string(i)) / "compatible", list({i < efficiency ? eKind : pKind}));
  // A property file lies beside the core nodes, as in a real tree, and must not be counted as a
  // core.
  writeText(base / "#address-cells", "");
}

TEST(MachineFactsTest, AppleSiliconNamesComeFromTheDeviceTree) {
  struct Case {
    const char* soc;
    const char* brand;
    int performance, efficiency;
    const char* pKind;
    const char* eKind;
  };
  // The core kinds change with the chip generation, so each generation needs its own pair
  // recognised for the counts to come out.
  const std::vector<Case> cases{
      {"apple,t8103", "Apple M1", 4, 4, "apple,firestorm", "apple,icestorm"},
      {"apple,t6001", "Apple M1 Max", 8, 2, "apple,firestorm", "apple,icestorm"},
      {"apple,t6002", "Apple M1 Ultra", 16, 4, "apple,firestorm", "apple,icestorm"},
      {"apple,t8112", "Apple M2", 4, 4, "apple,avalanche", "apple,blizzard"},
      {"apple,t6021", "Apple M2 Max", 8, 4, "apple,avalanche", "apple,blizzard"},
      {"apple,t8122", "Apple M3", 4, 4, "apple,everest", "apple,sawtooth"},
  };
  for (const auto& c : cases) {
    // Reusing the tree would leave old cores behind: after the case with 20 cores, one with 8
    // would still find cpu@8 to cpu@19.
    FakeTree tree;
    const auto base = tree.root / "firmware/devicetree/base";
    // The chip stands between the board and the platform, so the whole list has to be searched and
    // not just its first entry.
    writeText(base / "compatible", list({"apple,j316c", c.soc, "apple,arm-platform"}));
    writeText(base / "model", list({"Apple MacBook Pro (16-inch, 2021)"}));
    cpus(tree, c.performance, c.efficiency, c.pKind, c.eKind);
    const auto facts = readMachineFacts(tree.root, tree.root / "proc");
    EXPECT_EQ(facts.brand, c.brand) << c.soc;
    // Neither the property's final NUL nor any padding may end up in the model name.
    EXPECT_EQ(facts.model, "Apple MacBook Pro (16-inch, 2021)");
    EXPECT_EQ(facts.performanceCores, c.performance) << c.soc;
    EXPECT_EQ(facts.efficiencyCores, c.efficiency) << c.soc;
  }
}

TEST(MachineFactsTest, UnknownCoresGiveNoCountsAndIntelReadsCpuinfo) {
  FakeTree tree;
  const auto base = tree.root / "firmware/devicetree/base";
  writeText(base / "compatible", list({"apple,j414c", "apple,t6020"}));
  // The eight performance cores are of a known kind, yet one unknown kind withholds both counts: a
  // partial count would look like a complete one.
  cpus(tree, 8, 4, "apple,avalanche", "apple,unknown-core");
  const auto apple = readMachineFacts(tree.root, tree.root / "proc");
  EXPECT_EQ(apple.brand, "Apple M2 Pro");
  EXPECT_FALSE(apple.performanceCores);
  EXPECT_FALSE(apple.efficiencyCores);

  FakeTree intel;
  // This tree has no device tree, so the brand comes from the "model name" line and the model from
  // the DMI file, without its newline.
  writeText(
      intel.root / "proc/cpuinfo",
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz\n");
  writeText(intel.root / "class/dmi/id/product_name", "MacBookPro15,1\n");
  const auto facts = readMachineFacts(intel.root, intel.root / "proc");
  EXPECT_EQ(facts.brand, "Intel(R) Core(TM) i7-8850H CPU @ 2.60GHz");
  EXPECT_EQ(facts.model, "MacBookPro15,1");
  EXPECT_FALSE(facts.performanceCores);
}

// The reader keeps the calling rules of sysctlbyname: 0 or -1 with errno set, and the size passed
// in and out through a pointer.
TEST(MachineFactsTest, AnswersLikeSysctlbyname) {
  const auto reader = platform::sysctl::factsReader({"Apple M2", std::nullopt, 4, 4});
  std::size_t size = 0;
  // A null buffer only asks for the size, which includes the NUL: 8 characters and 1 make 9.
  ASSERT_EQ(reader("machdep.cpu.brand_string", nullptr, &size), 0);
  EXPECT_EQ(size, 9u);
  char small[4];
  std::size_t smallSize = sizeof small;
  // Four bytes cannot hold the nine, so the call fails; a cut-off name must not pass for success.
  EXPECT_EQ(reader("machdep.cpu.brand_string", small, &smallSize), -1);
  EXPECT_EQ(errno, ENOMEM);
  std::int32_t cores = 0;
  size = sizeof cores;
  ASSERT_EQ(reader("hw.perflevel1.physicalcpu", &cores, &size), 0);
  EXPECT_EQ(cores, 4);
  // The facts hold no model, and an absent fact is reported as an unknown name, not as an empty
  // string.
  EXPECT_EQ(reader("hw.model", nullptr, &size), -1);
  EXPECT_EQ(errno, ENOENT);
}

// One request is changed step by step, so each check builds on the fields set before it.
TEST(TransportSelectionTest, TheSimulatorOnlyWhenAskedFor) {
  FakeTree tree;
  platform::smc::TransportRequest request;
  request.sysfsRoot = tree.root;
  const auto nothing = platform::smc::selectTransport(request);
  EXPECT_EQ(nothing.kind, "none");
  EXPECT_FALSE(nothing.transport);
  EXPECT_NE(nothing.summary().find("no SMC"), std::string::npos) << nothing.summary();

  // The device appears only now, and the same request finds it, so each selection looks at the
  // tree afresh.
  tree.macsmc({{"Left"}}, {{"TW0P", "TW0P", "WiFi"}});
  const auto real = platform::smc::selectTransport(request);
  EXPECT_EQ(real.kind, "hwmon");
  EXPECT_NE(real.summary().find("macsmc_hwmon at " + tree.hwmon().string()), std::string::npos);
  auto mentions = [&](const std::string& text) {
    return std::any_of(real.limits.begin(), real.limits.end(),
                       [&](const std::string& limit) { return limit.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(mentions("force-test"));
  EXPECT_TRUE(mentions("mode read-back"));
  // TW0P is the only sensor here and its label is WiFi, so the user has to be told that no
  // processor temperature is available.
  EXPECT_TRUE(mentions("no CPU or GPU temperature keys"));

  request.profile = "one-fan-m1";
  EXPECT_EQ(platform::smc::selectTransport(request).kind, "hwmon");  // a profile alone asks for nothing
  request.transport = "simulated";
  EXPECT_EQ(platform::smc::selectTransport(request).kind, "simulated");
  // An unknown transport name selects nothing, even with a working device in the tree, so a typing
  // error never ends up driving real fans.
  request.transport = "sim";
  EXPECT_EQ(platform::smc::selectTransport(request).kind, "none");

  // A state file that is not there is named as such, not taken for missing hardware.
  request.transport.reset();
  // The device is still there, but a state file that was asked for and is missing must not fall
  // back to it.
  request.statePath = (tree.root / "no-such-machine.json").string();
  const auto missing = platform::smc::selectTransport(request);
  EXPECT_EQ(missing.kind, "none");
  EXPECT_NE(missing.summary().find("state file " + *request.statePath + " does not exist"), std::string::npos)
      << missing.summary();
}

}  // namespace
