/*
 * Checks how a machine's brand text, model and core counts lead to a CPU temperature platform, and
 * which sensor keys then count as CPU, CPU core or GPU temperatures. Some tests pass the facts
 * straight to TSS::platform; the FakeSysctl tests put them behind a replacement sysctl reader and
 * call currentPlatform, which has to fetch them itself. The fixture clears that reader after each
 * test, and the test of the default reader relies on this. Two loops cast integers to the platform
 * enum, so they depend on the order of its values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <variant>

#include "helper/sensors/TemperatureSensorSelector.h"
#include "platform/sysctl/Sysctl.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace {

using P = CPUTemperaturePlatform;
namespace TSS = TemperatureSensorSelector;

// The generation number has to match as a whole: Apple M10 is not M1. Space around the brand is
// dropped, Unicode spaces included, while case counts. Pro has a family of its own on the M4, but
// Pro Max falls back to the plain one. The literal with the narrow space is split because the A of
// Apple is a hex digit and would be read as part of the escape before it.
TEST(TemperatureSensorSelectorTest, PlatformFromBrand) {
  const struct {
    std::optional<std::string> brand;
    P platform;
  } cases[] = {
      {"Apple M1", P::appleM1Family},
      {"Apple M1 Pro", P::appleM1Family},
      {"Apple M1 Max", P::appleM1Family},
      {"Apple M1 Ultra", P::appleM1Family},
      {"Apple M2", P::appleM2Family},
      {"  Apple M3 Max\n", P::appleM3Family},
      {"Apple M4", P::appleM4Family},
      {"Apple M4 Pro", P::appleM4ProFamily},
      {"Apple M4 Pro ", P::appleM4ProFamily},
      {"\xE2\x80\xAF"
       "Apple M4 Pro\xE2\x81\x9F",
       P::appleM4ProFamily},  // narrow and math spaces
      {"Apple M4 Max", P::appleM4Family},
      {"Apple M4 Pro Max", P::appleM4Family},
      {"Apple M5", P::appleM5Family},
      {"Apple M6", P::unmappedAppleSilicon},
      {"Apple M0", P::unmappedAppleSilicon},
      {"Apple M10", P::unmappedAppleSilicon},
      {"Apple Mx", P::unmappedAppleSilicon},
      {"Apple M", P::unmappedAppleSilicon},
      {"Apple A18 Pro", P::generic},
      {"Apple A17 Pro", P::unmappedAppleSilicon},
      {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", P::generic},
      {"apple M1", P::generic},
      {"", P::generic},
      {std::nullopt, P::generic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TSS::platform(c.brand), c.platform) << c.brand.value_or("(none)");
  }
}

// Twelve performance cores, a missing efficiency count, another model or no model all give the
// plain M4 family, so a fact that could not be read is treated like one that differs. Model and
// counts have no say over the other brands here: with the same Mac16,5 and 10 + 4 cores, M4 Pro
// keeps its own family and a missing brand stays generic.
TEST(TemperatureSensorSelectorTest, M4MaxNeedsModelAndCoreCounts) {
  const struct {
    std::optional<std::string> brand;
    std::optional<std::string> model;
    std::optional<int64_t> performance;
    std::optional<int64_t> efficiency;
    P platform;
  } cases[] = {
      {"Apple M4 Max", "Mac16,5", 10, 4, P::appleM4MaxFamily},
      {" Apple M4 Max\n", "Mac16,5", 10, 4, P::appleM4MaxFamily},
      {"Apple M4 Max", "Mac16,5", 12, 4, P::appleM4Family},
      {"Apple M4 Max", "Mac16,5", 10, std::nullopt, P::appleM4Family},
      {"Apple M4 Max", "Mac16,6", 10, 4, P::appleM4Family},
      {"Apple M4 Max", std::nullopt, 10, 4, P::appleM4Family},
      {"Apple M4 Pro", "Mac16,5", 10, 4, P::appleM4ProFamily},
      {std::nullopt, "Mac16,5", 10, 4, P::generic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TSS::platform(c.brand, c.model, c.performance, c.efficiency), c.platform)
        << c.brand.value_or("(none)") << " " << c.model.value_or("(none)");
  }
}

// A fake sysctl: text values are returned with their terminating zero, integers as
// 32-bit values; names it does not know fail.
class FakeSysctl : public ::testing::Test {
 protected:
  using Value = std::variant<std::string, int32_t>;
  std::map<std::string, Value> values;
  std::vector<std::string> asked;

  void SetUp() override {
    // The lambda captures this fixture, so it must not stay installed after the test. It looks in
    // values at each call, which lets a test change a fact between two calls of currentPlatform.
    platform::sysctl::setReader([this](const char* name, void* oldp, size_t* oldlenp) -> int {
      asked.emplace_back(name);
      auto it = values.find(name);
      if (it == values.end()) return -1;
      std::string bytes;
      if (auto* text = std::get_if<std::string>(&it->second)) {
        bytes = *text + '\0';
      } else {
        const int32_t number = std::get<int32_t>(it->second);
        bytes.assign(reinterpret_cast<const char*>(&number), sizeof number);
      }
      // A null buffer asks for the size alone. Apple M2 Pro reports 13 bytes: 12 characters and
      // the zero.
      if (oldp == nullptr) {
        *oldlenp = bytes.size();
        return 0;
      }
      // Too small a buffer fails before anything is copied, so the caller never gets a shortened
      // value.
      if (*oldlenp < bytes.size()) return -1;
      std::memcpy(oldp, bytes.data(), bytes.size());
      *oldlenp = bytes.size();
      return 0;
    });
  }
  void TearDown() override { platform::sysctl::setReader({}); }

  bool wasAsked(const std::string& name) const {
    return std::find(asked.begin(), asked.end(), name) != asked.end();
  }
};

TEST_F(FakeSysctl, CurrentPlatformReadsTheBrand) {
  values["machdep.cpu.brand_string"] = std::string("Apple M2 Pro");
  EXPECT_EQ(TSS::currentPlatform(), P::appleM2Family);
  EXPECT_FALSE(wasAsked("hw.model"));  // only the M4 Max needs more
}

TEST_F(FakeSysctl, CurrentPlatformRecognisesTheM4MaxConfiguration) {
  values["machdep.cpu.brand_string"] = std::string("Apple M4 Max");
  values["hw.model"] = std::string("Mac16,5");
  values["hw.perflevel0.physicalcpu"] = int32_t{10};
  values["hw.perflevel1.physicalcpu"] = int32_t{4};
  EXPECT_EQ(TSS::currentPlatform(), P::appleM4MaxFamily);
  values["hw.perflevel0.physicalcpu"] = int32_t{12};
  EXPECT_EQ(TSS::currentPlatform(), P::appleM4Family);
  values.erase("hw.perflevel1.physicalcpu");
  values["hw.perflevel0.physicalcpu"] = int32_t{10};
  EXPECT_EQ(TSS::currentPlatform(), P::appleM4Family);
}

TEST_F(FakeSysctl, IntegerOfAnotherSizeIsNotACoreCount) {
  values["machdep.cpu.brand_string"] = std::string("Apple M4 Max");
  values["hw.model"] = std::string("Mac16,5");
  values["hw.perflevel0.physicalcpu"] = int32_t{10};
  // The text arrives as the character 4 and a zero. A reader that ignored the size could take
  // those bytes for a number; here the count is treated as missing, as with nullopt in the table
  // above.
  values["hw.perflevel1.physicalcpu"] = std::string("4");  // two bytes, not four
  EXPECT_EQ(TSS::currentPlatform(), P::appleM4Family);
}

TEST_F(FakeSysctl, UnreadableBrandIsAnUnmappedAppleChip) {
  // values is still empty, so the brand lookup fails. The result differs from
  // TSS::platform(std::nullopt), which is generic: currentPlatform keeps a failed read apart from
  // a brand that was read and is empty.
  EXPECT_EQ(TSS::currentPlatform(), P::unmappedAppleSilicon);
  values["machdep.cpu.brand_string"] = std::string("");  // a lone zero byte: empty text
  EXPECT_EQ(TSS::currentPlatform(), P::generic);
}

TEST_F(FakeSysctl, BrandWithoutTerminatorOrWithBadUTF8) {
  platform::sysctl::setReader([](const char*, void* oldp, size_t* oldlenp) -> int {
    static const char bytes[] = {'A', 'p', 'p', 'l', 'e', ' ', 'M', '3'};
    if (oldp != nullptr) std::memcpy(oldp, bytes, sizeof bytes);
    *oldlenp = sizeof bytes;
    return 0;
  });
  EXPECT_EQ(TSS::currentPlatform(), P::unmappedAppleSilicon);  // no zero byte: no brand

  values["machdep.cpu.brand_string"] = std::string("Apple M3 \xff\xfe");
  // Puts the fixture's reader back, because the one above ignores values. Stray bytes after Apple
  // M3 do not spoil the match; in the next case the bad byte stands where the chip name belongs,
  // and the chip is unmapped.
  SetUp();
  EXPECT_EQ(TSS::currentPlatform(), P::appleM3Family);
  values["machdep.cpu.brand_string"] = std::string("Apple \xC3");
  EXPECT_EQ(TSS::currentPlatform(), P::unmappedAppleSilicon);
}

TEST(TemperatureSensorSelectorTest, DefaultReaderKnowsNoNames) {
  EXPECT_EQ(TSS::currentPlatform(), P::unmappedAppleSilicon);
}

TEST(TemperatureSensorSelectorTest, KeyTests) {
  EXPECT_TRUE(TSS::isCPUTemperatureKey("Tp09", P::generic));
  EXPECT_TRUE(TSS::isCPUTemperatureKey("Te05", P::appleM1Family));
  EXPECT_TRUE(TSS::isCPUTemperatureKey("Tf09", P::appleM3Family));
  EXPECT_FALSE(TSS::isCPUTemperatureKey("Tf09", P::appleM4Family));
  EXPECT_FALSE(TSS::isCPUTemperatureKey("Tg0a", P::appleM3Family));
  EXPECT_FALSE(TSS::isCPUTemperatureKey("tp09", P::generic));

  EXPECT_TRUE(TSS::isCPUCoreKey("Tp0T", P::appleM1Family));
  EXPECT_FALSE(TSS::isCPUCoreKey("Tp0T", P::appleM2Family));
  EXPECT_TRUE(TSS::isCPUCoreKey("TpxD", P::appleM4ProFamily));
  EXPECT_TRUE(TSS::isCPUCoreKey("TpxD", P::appleM4MaxFamily));
  EXPECT_FALSE(TSS::isCPUCoreKey("TpxD", P::appleM4Family));
  EXPECT_TRUE(TSS::isCPUCoreKey("Tp0y", P::appleM5Family));
  EXPECT_FALSE(TSS::isCPUCoreKey("tp0y", P::appleM5Family));
  // Tp01 does count as a CPU temperature on the generic platform, as the Intel table below shows.
  // Being a core key is stricter: it takes a platform that has a core list.
  EXPECT_FALSE(TSS::isCPUCoreKey("Tp01", P::unmappedAppleSilicon));
  EXPECT_FALSE(TSS::isCPUCoreKey("Tp01", P::generic));

  EXPECT_EQ(TSS::appleM1CPUCoreKeys().size(), 19u);
  EXPECT_EQ(TSS::appleM2CPUCoreKeys().size(), 12u);
  EXPECT_EQ(TSS::appleM3CPUCoreKeys().size(), 16u);
  EXPECT_EQ(TSS::appleM4CPUCoreKeys().size(), 12u);
  EXPECT_EQ(TSS::appleM4ProMaxCPUCoreKeys().size(), 16u);
  EXPECT_EQ(TSS::appleM5CPUCoreKeys().size(), 18u);

  // The values 0 to 6 must be the ones with a core list, and 7 and 8 the ones without. A new enum
  // value in the middle shifts these bounds, and those of the 0 to 7 loop in the next test.
  for (int i = 0; i <= 8; ++i) {
    const auto platform = static_cast<P>(i);
    EXPECT_EQ(TSS::hasCPUCoreSet(platform), i <= 6) << toString(platform);
  }
}

// Intel Macs (applesmc) are generic: their keys count there, and nowhere else.
TEST(TemperatureSensorSelectorTest, IntelKeysCountOnGenericOnly) {
  struct Case {
    const char* key;
    bool cpu, gpu;
  };
  // The key must have four characters in the right case: TC0, TC0PX, tc0p and TC0p count as
  // nothing. Starting with TC does not make a CPU key, since TCGC belongs to the GPU and TCSA to
  // neither. Tp01 and Tg0f show that generic accepts the Apple Silicon style as well.
  const Case cases[] = {
      {"TC0P", true, false},  {"TC0D", true, false},   {"TC0E", true, false},  {"TC0F", true, false},
      {"TC0H", true, false},  {"TC1C", true, false},   {"TC8C", true, false},  {"TCXC", true, false},
      {"TG0P", false, true},  {"TG0D", false, true},   {"TG1D", false, true},  {"TCGC", false, true},
      {"TCSA", false, false},  // system agent
      {"TCHP", false, false},  // a board sensor of Apple Silicon's upstream trees
      {"TC0", false, false},  {"TC0PX", false, false}, {"tc0p", false, false}, {"TB0T", false, false},
      {"TC0p", false, false}, {"Tg0f", false, true},   {"Tp01", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TSS::isCPUTemperatureKey(c.key, P::generic), c.cpu) << c.key;
    EXPECT_EQ(TSS::isGPUTemperatureKey(c.key, P::generic), c.gpu) << c.key;
  }
  // Every Apple Silicon rule stays as it was: Intel's keys are nothing there.
  for (int i = 0; i <= 7; ++i) {
    const auto platform = static_cast<P>(i);
    for (const char* key : {"TC0P", "TC1C", "TCXC", "TG0P", "TCGC"}) {
      EXPECT_FALSE(TSS::isCPUTemperatureKey(key, platform)) << key << " on " << toString(platform);
      EXPECT_FALSE(TSS::isGPUTemperatureKey(key, platform)) << key << " on " << toString(platform);
    }
    EXPECT_TRUE(TSS::isGPUTemperatureKey("Tg0f", platform)) << toString(platform);
  }
  EXPECT_EQ(TSS::platform("Intel(R) Core(TM) i7-4870HQ CPU @ 2.50GHz"), P::generic);
}

}  // namespace
