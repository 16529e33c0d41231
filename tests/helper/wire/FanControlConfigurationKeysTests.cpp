// Every key of a configuration is required, whatever the mode makes of it.
#include <gtest/gtest.h>

#include <string>

#include "helper/wire/FanControlIPC.h"
#include "helper/wire/FanControlJSON.h"

using namespace oxmere::helper;

namespace {

TEST(FanControlConfigurationKeysTest, AManualLevelIsRequiredInEveryMode) {
  // Level 40 and this curve are valid in all three modes, so a refusal below can only come from
  // the level's absence.
  const std::string curves =
      R"("curves":[{"sensor":"hottestSoC","points":[{"temperature":50,"coolingLevel":0},{"temperature":70,"coolingLevel":100}]}])";
  for (const std::string mode : {"manual", "system", "curve"}) {
    SCOPED_TRACE(mode);
    const std::string withLevel = R"({"mode":")" + mode + R"(","manualLevel":40,)" + curves + "}";
    const std::string withoutLevel = R"({"mode":")" + mode + R"(",)" + curves + "}";
    // An explicit null must count as a missing key, not as zero or a default.
    const std::string withNullLevel = R"({"mode":")" + mode + R"(","manualLevel":null,)" + curves + "}";
    EXPECT_TRUE(FanControlJSON::decode<FanControlConfiguration>(withLevel).has_value());
    // Both decoders are checked, because decodeConfiguration also applies the policy for values
    // and could otherwise hide a difference.
    EXPECT_TRUE(FanControlIPC::decodeConfiguration(withLevel).has_value());
    for (const auto& document : {withoutLevel, withNullLevel}) {
      EXPECT_FALSE(FanControlJSON::decode<FanControlConfiguration>(document).has_value()) << document;
      EXPECT_FALSE(FanControlIPC::decodeConfiguration(document).has_value()) << document;
    }
  }
}

}  // namespace
