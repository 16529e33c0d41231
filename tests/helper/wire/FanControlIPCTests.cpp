#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "helper/wire/BrindleSigning.h"
#include "helper/wire/FanControlIPC.h"
#include "helper/wire/FanControlIdentifiers.h"

namespace {

TEST(FanControlIPCTest, FallbackReplyIsTheEncodedControlFailure) {
  EXPECT_EQ(FanControlIPC::fallbackReply.size(), 84u);
  EXPECT_EQ(FanControlIPC::encode(FanControlResponse::failure(FanControlErrorCode::controlFailed)),
            FanControlIPC::fallbackReply);
  EXPECT_EQ(FanControlIPC::decode(FanControlIPC::fallbackReply),
            FanControlResponse::failure(FanControlErrorCode::controlFailed));
}

TEST(FanControlIPCTest, UnencodableResponseGivesExactlyTheFallback) {
  FanControlSnapshot snapshot;
  snapshot.fans = {{0, std::nan(""), 1000, 5000, 1300, true}};
  snapshot.isCooling = true;
  EXPECT_EQ(FanControlIPC::encode(FanControlResponse::success(snapshot)),
            R"({"succeeded":false,"snapshot":{"fans":[],"isCooling":false},"error":"controlFailed"})");
}

TEST(FanControlIPCTest, ResponseRoundTrips) {
  FanControlSnapshot snapshot;
  snapshot.fans = {{0, 2400, 1200, 6000, 2400, true}};
  snapshot.isCooling = true;
  snapshot.coolingLevel = 25;
  snapshot.configuration = FanControlConfiguration::manual(25);
  const auto response = FanControlResponse::success(snapshot);
  EXPECT_EQ(FanControlIPC::decode(FanControlIPC::encode(response)), response);
  EXPECT_FALSE(FanControlIPC::decode("not json"));
  EXPECT_FALSE(FanControlIPC::decode(R"({"mode":"system","manualLevel":0,"curves":[]})"));
}

TEST(FanControlIPCTest, DecodeConfigurationAppliesThePolicy) {
  const std::string curve =
      R"({"sensor":"hottestSoC","points":[{"temperature":50,"coolingLevel":0},{"temperature":70,"coolingLevel":100}]})";
  const struct {
    const char* name;
    std::string document;
    bool accepted;
  } cases[] = {
      {"manual 40", R"({"mode":"manual","manualLevel":40,"curves":[]})", true},
      {"manual 42", R"({"mode":"manual","manualLevel":42,"curves":[]})", false},
      {"manual 105", R"({"mode":"manual","manualLevel":105,"curves":[]})", false},
      {"system ignores level and curves",
       R"({"mode":"system","manualLevel":-7,"curves":[{"sensor":"hottestCPU","points":[]},{"sensor":"hottestCPU","points":[]}]})",
       true},
      {"curve", R"({"mode":"curve","manualLevel":3,"curves":[)" + curve + "]}", true},
      {"curve without curves", R"({"mode":"curve","manualLevel":100,"curves":[]})", false},
      {"curve with a sensor twice",
       R"({"mode":"curve","manualLevel":100,"curves":[)" + curve + "," + curve + "]}", false},
      {"only mode", R"({"mode":"system"})", false},
      {"not JSON", "\x01\x02", false},
      {"another shape", R"({"succeeded":true,"snapshot":{"fans":[],"isCooling":false}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FanControlIPC::decodeConfiguration(c.document).has_value(), c.accepted) << c.name;
  }
}

TEST(FanControlIPCTest, ConfigurationRoundTrips) {
  const auto configuration =
      FanControlConfiguration::curve({FanControlConfiguration::defaultCurve,
                                      {FanControlTemperatureSource::hottestGPU, {{40, 10}, {90, 100}}}});
  const auto bytes = FanControlIPC::encode(configuration);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(FanControlIPC::decodeConfiguration(*bytes), configuration);
}

TEST(FanControlIPCTest, CurveTextHasSortedKeysAndRoundTrips) {
  EXPECT_EQ(
      FanControlConfiguration::defaultCurvesStorage(),
      R"([{"points":[{"coolingLevel":0,"temperature":50},{"coolingLevel":100,"temperature":70}],"sensor":"hottestSoC"}])");
  EXPECT_EQ(FanControlConfiguration::decodeCurves(FanControlConfiguration::defaultCurvesStorage()),
            std::vector<FanControlCurve>{FanControlConfiguration::defaultCurve});
  EXPECT_EQ(FanControlConfiguration::encodeCurves({}), "[]");
  // Invalid curve lists and other shapes give nothing.
  EXPECT_FALSE(FanControlConfiguration::decodeCurves("[]"));
  EXPECT_FALSE(FanControlConfiguration::decodeCurves(
      R"([{"sensor":"hottestSoC","points":[{"temperature":50,"coolingLevel":40},{"temperature":50,"coolingLevel":60}]}])"));
  EXPECT_FALSE(FanControlConfiguration::decodeCurves(R"({"sensor":"hottestSoC","points":[]})"));
  EXPECT_FALSE(FanControlConfiguration::decodeCurves("[{"));
}

TEST(FanControlIPCTest, UpdateFeedAppendsOneComponent) {
  const struct {
    const char* base;
    bool betas;
    const char* url;
  } cases[] = {
      {"https://example.org/feed/", false, "https://example.org/feed/releases/latest.json"},
      {"https://example.org/feed", true, "https://example.org/feed/releases/index.json"},
      {"https://example.org", false, "https://example.org/releases/latest.json"},
      {"https://example.org/feed?channel=x", false,
       "https://example.org/feed/releases/latest.json?channel=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(BrindleSigning::updateFeedURL(c.betas, c.base), c.url) << c.base;
  EXPECT_TRUE(BrindleSigning::updateFeedBase.starts_with("https://"));
  EXPECT_TRUE(BrindleSigning::updateFeedURL(false).ends_with("/releases/latest.json"));
  EXPECT_TRUE(BrindleSigning::updateFeedURL(true).ends_with("/releases/index.json"));
  EXPECT_EQ(BrindleSigning::updateFeedURL(true).find("//releases"), std::string::npos);
}

TEST(FanControlIdentifiersTest, IdentitiesAreDerivedFromTheSigningConstants) {
  EXPECT_EQ(FanControlIdentifiers::teamID(), "K7P3QZ9W2M");
  EXPECT_EQ(FanControlIdentifiers::appBundleID(), "fr.brindlecraft.perlwick");
  EXPECT_EQ(FanControlIdentifiers::helperID(), "fr.brindlecraft.perlwick.fan-control");
  EXPECT_EQ(FanControlIdentifiers::plistName(), "fr.brindlecraft.perlwick.fan-control.plist");
  EXPECT_EQ(FanControlIdentifiers::appCodeRequirement(),
            "anchor apple generic and certificate leaf[subject.OU] = \"K7P3QZ9W2M\" and identifier "
            "\"fr.brindlecraft.perlwick\"");
  EXPECT_EQ(FanControlIdentifiers::helperCodeRequirement(),
            "anchor apple generic and certificate leaf[subject.OU] = \"K7P3QZ9W2M\" and identifier "
            "\"fr.brindlecraft.perlwick.fan-control\"");
}

}  // namespace
