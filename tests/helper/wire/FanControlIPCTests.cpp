/*
 * Checks the JSON that application and helper exchange: method numbers, replies, configurations
 * and the stored curve text. Encoding a reply always yields a document, with a fixed failure text
 * standing in for one that cannot be encoded. Decoding configurations and curves checks the values
 * as well as the shape, so well-formed JSON can still be refused. Round trips tie the two
 * directions together, and exact strings pin the text itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <string_view>

#include "helper/wire/FanControlIPC.h"
#include "helper/wire/FanControlIdentifiers.h"
#include "helper/wire/FanControlXPCProtocol.h"

using namespace oxmere::helper;

namespace {

// The method numbers are what the application sends: client and helper share one list,
// so only this pins its order.
TEST(FanControlIPCTest, MethodNumbersFollowProtocolOrder) {
  using M = FanControlXPCProtocol::Method;
  const M order[] = {M::status, M::startMaximumCooling, M::applyConfiguration, M::heartbeat,
                     M::restoreAutomatic};
  // Each method's number must equal its position, so inserting or swapping one before the end
  // fails here.
  for (unsigned i = 0; i < std::size(order); ++i) EXPECT_EQ(static_cast<unsigned>(order[i]), i);
}

TEST(FanControlIPCTest, FallbackReplyIsTheEncodedControlFailure) {
  // The length without a terminating NUL. The constant must match the encoder's output byte for
  // byte, so a change to the reply format has to change both.
  EXPECT_EQ(FanControlIPC::fallbackReply.size(), 84u);
  EXPECT_EQ(FanControlIPC::encode(FanControlResponse::failure(FanControlErrorCode::controlFailed)),
            FanControlIPC::fallbackReply);
  EXPECT_EQ(FanControlIPC::decode(FanControlIPC::fallbackReply),
            FanControlResponse::failure(FanControlErrorCode::controlFailed));
}

TEST(FanControlIPCTest, UnencodableResponseGivesExactlyTheFallback) {
  FanControlSnapshot snapshot;
  // JSON has no way to write NaN, so this one field makes the whole reply unencodable.
  snapshot.fans = {{0, std::nan(""), 1000, 5000, 1300, true}};
  // Set to true so that a partly encoded snapshot would show; the fallback says false.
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
  // Valid as a configuration, but a reply has other keys and must not be read from it.
  EXPECT_FALSE(FanControlIPC::decode(R"({"mode":"system","manualLevel":0,"curves":[]})"));
}

TEST(FanControlIPCTest, DecodeConfigurationAppliesThePolicy) {
  const std::string curve =
      R"({"sensor":"hottestSoC","points":[{"temperature":50,"coolingLevel":0},{"temperature":70,"coolingLevel":100}]})";
  // The policy looks at what the mode uses. Level 42 is refused in manual mode, yet level 3 passes
  // in curve mode and -7 in system mode. A repeated sensor is refused in curve mode and ignored in
  // system mode. Even so, the keys themselves must be present.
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

// Every decoder of outside bytes: the configuration and the reply off the wire, the
// stored curves.
TEST(FanControlIPCTest, OnlyWhiteSpaceMayFollowADocument) {
  const struct {
    const char* name;
    std::string document;
    std::function<bool(std::string_view)> decodes;
  } decoders[] = {
      {"configuration", R"({"mode":"manual","manualLevel":40,"curves":[]})",
       [](std::string_view text) { return FanControlIPC::decodeConfiguration(text).has_value(); }},
      {"reply", R"({"succeeded":true,"snapshot":{"fans":[],"isCooling":false}})",
       [](std::string_view text) { return FanControlIPC::decode(text).has_value(); }},
      {"curves", FanControlConfiguration::defaultCurvesStorage(),
       [](std::string_view text) { return FanControlConfiguration::decodeCurves(text).has_value(); }},
  };
  // Suffixes with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL and test nothing. The length 8 covers the NUL and the seven letters of "garbage".
  const struct {
    const char* name;
    std::string suffix;
    bool decodes;
  } suffixes[] = {
      {"nothing", "", true},
      {"JSON white space", " \t\r\n ", true},
      {"a NUL", std::string(1, '\0'), false},
      {"a NUL and garbage", std::string("\0garbage", 8), false},
      {"white space, NUL, white space", std::string(" \0 ", 3), false},
      {"garbage", " x", false},
      {"a second document", " {}", false},
      {"a form feed (not JSON white space)", "\f", false},
      {"a no-break space", "\xc2\xa0", false},
  };
  for (const auto& decoder : decoders) {
    for (const auto& suffix : suffixes) {
      // The empty suffix shows that the document decodes by itself, so a refusal in the other rows
      // is due to what follows it.
      EXPECT_EQ(decoder.decodes(decoder.document + suffix.suffix), suffix.decodes)
          << decoder.name << " followed by " << suffix.name;
    }
    // A NUL in front of the document or inside it is no better.
    EXPECT_FALSE(decoder.decodes(std::string(1, '\0') + decoder.document)) << decoder.name;
    std::string inner = decoder.document;
    // Puts the NUL straight after the opening brace or bracket, where white space would be
    // allowed.
    inner.insert(1, 1, '\0');
    EXPECT_FALSE(decoder.decodes(inner)) << decoder.name;
  }
}

TEST(FanControlIPCTest, ConfigurationRoundTrips) {
  // The two curves need different sensors, because the policy refuses a sensor that appears twice.
  const auto configuration =
      FanControlConfiguration::curve({FanControlConfiguration::defaultCurve,
                                      {FanControlTemperatureSource::hottestGPU, {{40, 10}, {90, 100}}}});
  const auto bytes = FanControlIPC::encode(configuration);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(FanControlIPC::decodeConfiguration(*bytes), configuration);
}

TEST(FanControlIPCTest, CurveTextHasSortedKeysAndRoundTrips) {
  // Sorted keys give the same curves the same text. Only the output is ordered: documents with
  // "sensor" first are decoded as well.
  EXPECT_EQ(
      FanControlConfiguration::defaultCurvesStorage(),
      R"([{"points":[{"coolingLevel":0,"temperature":50},{"coolingLevel":100,"temperature":70}],"sensor":"hottestSoC"}])");
  EXPECT_EQ(FanControlConfiguration::decodeCurves(FanControlConfiguration::defaultCurvesStorage()),
            std::vector<FanControlCurve>{FanControlConfiguration::defaultCurve});
  // Encoding does not apply the policy: an empty list is written as "[]", which decodeCurves then
  // refuses.
  EXPECT_EQ(FanControlConfiguration::encodeCurves({}), "[]");
  // Invalid curve lists and other shapes give nothing.
  EXPECT_FALSE(FanControlConfiguration::decodeCurves("[]"));
  // Two points at temperature 50 would ask for two cooling levels at once.
  EXPECT_FALSE(FanControlConfiguration::decodeCurves(
      R"([{"sensor":"hottestSoC","points":[{"temperature":50,"coolingLevel":40},{"temperature":50,"coolingLevel":60}]}])"));
  // A single curve without the enclosing array.
  EXPECT_FALSE(FanControlConfiguration::decodeCurves(R"({"sensor":"hottestSoC","points":[]})"));
  EXPECT_FALSE(FanControlConfiguration::decodeCurves("[{"));
}

}  // namespace
