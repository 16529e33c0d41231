/*
 * Holds the JSON form of the fan control types fixed by running them through FanControlJSON in
 * both directions. Encoded text is compared with literals, so key order, number format and the
 * omission of absent optionals all count. Decoding is fed mostly with literal documents, many of
 * them in tables that name each case. A refused value or document comes back as an empty result,
 * not as a partly filled object. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "helper/wire/FanControlJSON.h"

using namespace oxmere;
using namespace oxmere::helper;

namespace {

using platform::foundation::Date;

// Sets all five fields that an empty snapshot leaves out of its JSON, so a codec that drops one
// fails the comparison. The two fans differ in every value but the minimum, which would expose
// mixed-up entries.
FanControlSnapshot fullSnapshot() {
  FanControlSnapshot snapshot;
  snapshot.fans = {{0, 1200.5, 1000, 5000, 1300, true}, {1, 0, 1000, 6000, 0, false}};
  snapshot.isCooling = true;
  // A quarter has an exact binary form, so the round trip can be compared with plain equality and
  // no tolerance.
  snapshot.endsAt = Date{787654321.25};
  snapshot.stopReason = FanControlStopReason::heartbeatLost;
  snapshot.coolingLevel = 55;
  snapshot.configuration = FanControlConfiguration::curve({FanControlConfiguration::defaultCurve});
  snapshot.temperatures = {{FanControlTemperatureSource::averageSoC, 48.5},
                           {FanControlTemperatureSource::hottestGPU, 61}};
  return snapshot;
}

TEST(FanControlJSONTest, EmptySnapshotHasExactBytesAndRoundTrips) {
  // Unset optionals are left out, not written as null. The empty fan list is still written,
  // because decoding refuses a snapshot that lacks it.
  EXPECT_EQ(FanControlJSON::encode(FanControlSnapshot::empty), R"({"fans":[],"isCooling":false})");
  EXPECT_EQ(FanControlJSON::decode<FanControlSnapshot>(R"({"fans":[],"isCooling":false})"),
            FanControlSnapshot::empty);
}

TEST(FanControlJSONTest, WritesKeysInDeclarationOrderAndRoundTrips) {
  const auto response = FanControlResponse::failure(FanControlErrorCode::alreadyControlled, fullSnapshot());
  const auto text = FanControlJSON::encode(response);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(text);
  // Real fields keep a fraction even when whole: a minimum of 1000 is written as 1000.0 and a
  // reading of 61 as 61.0. Integer fields such as index, coolingLevel and the curve temperatures
  // are written bare. Changing a field between the two kinds therefore changes the text.
  EXPECT_EQ(
      *text,
      R"({"succeeded":false,"snapshot":{"fans":[)"
      R"({"index":0,"actualRPM":1200.5,"minimumRPM":1000.0,"maximumRPM":5000.0,"targetRPM":1300.0,"isManuallyControlled":true},)"
      R"({"index":1,"actualRPM":0.0,"minimumRPM":1000.0,"maximumRPM":6000.0,"targetRPM":0.0,"isManuallyControlled":false}],)"
      R"("isCooling":true,"endsAt":787654321.25,"stopReason":"heartbeatLost","coolingLevel":55,)"
      R"("configuration":{"mode":"curve","manualLevel":100,"curves":[{"sensor":"hottestSoC","points":[)"
      R"({"temperature":50,"coolingLevel":0},{"temperature":70,"coolingLevel":100}]}]},)"
      R"("temperatures":[{"source":"averageSoC","celsius":48.5},{"source":"hottestGPU","celsius":61.0}]},)"
      R"("error":"alreadyControlled"})");
  const auto decoded = FanControlJSON::decode<FanControlResponse>(*text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, response);
  EXPECT_EQ(decoded->snapshot.endsAt, Date{787654321.25});
}

TEST(FanControlJSONTest, ResponseConstructors) {
  const auto success = FanControlResponse::success(FanControlSnapshot::empty);
  EXPECT_EQ(FanControlJSON::encode(success),
            R"({"succeeded":true,"snapshot":{"fans":[],"isCooling":false}})");
  // Without a snapshot argument the failure carries the empty one, so its encoding still has the
  // snapshot key that decoding demands.
  const auto failure = FanControlResponse::failure(FanControlErrorCode::noFans);
  EXPECT_FALSE(failure.succeeded);
  EXPECT_EQ(failure.snapshot, FanControlSnapshot::empty);
  EXPECT_EQ(failure.error, FanControlErrorCode::noFans);
}

TEST(FanControlJSONTest, ConfigurationConstructors) {
  // A curve configuration takes no level, yet manualLevel ends up as 100, and that value is also
  // written to the JSON.
  EXPECT_EQ(FanControlConfiguration::curve({}).manualLevel, 100);
  EXPECT_EQ(FanControlConfiguration::curve({}).mode, FanControlMode::curve);
  const auto manual = FanControlConfiguration::manual(40);
  EXPECT_EQ(manual.mode, FanControlMode::manual);
  EXPECT_EQ(manual.manualLevel, 40);
  EXPECT_TRUE(manual.curves.empty());
}

TEST(FanControlJSONTest, NonFiniteRealsFailEncoding) {
  // JSON has no notation for NaN or infinity, so a single such real, however deeply nested, has to
  // fail the whole encoding.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  FanControlSnapshot snapshot;
  snapshot.fans = {{0, nan, 1000, 5000, 1300, false}};
  EXPECT_FALSE(FanControlJSON::encode(snapshot));
  snapshot.fans = {{0, 1200, 1000, -inf, 1300, false}};
  EXPECT_FALSE(FanControlJSON::encode(snapshot));
  // Clears the bad fan first, so that the next expectation can fail only because of the date. The
  // reset of endsAt below does the same for the temperature.
  snapshot.fans.clear();
  snapshot.endsAt = Date{inf};
  EXPECT_FALSE(FanControlJSON::encode(snapshot));
  snapshot.endsAt.reset();
  snapshot.temperatures = {{FanControlTemperatureSource::hottestCPU, nan}};
  EXPECT_FALSE(FanControlJSON::encode(snapshot));
}

TEST(FanControlJSONTest, EnumerationStringsAreExact) {
  // Going there and back catches a source missing from either direction, but not a spelling
  // changed in both. The literals below pin some spellings for that reason.
  for (auto source : allFanControlTemperatureSources) {
    EXPECT_EQ(fanControlTemperatureSourceFromString(toString(source)), source);
  }
  EXPECT_EQ(toString(FanControlStopReason::temperatureUnavailable), "temperatureUnavailable");
  EXPECT_EQ(fanControlStopReasonFromString("recovery"), FanControlStopReason::recovery);
  EXPECT_EQ(fanControlErrorCodeFromString("unsupportedHardware"), FanControlErrorCode::unsupportedHardware);
  // Matching is case sensitive: "system" is a mode, "System" is not.
  EXPECT_FALSE(fanControlModeFromString("System"));
  EXPECT_FALSE(fanControlTemperatureSourceFromString("hottestsoc"));
  EXPECT_FALSE(fanControlErrorCodeFromString(""));
}

struct DecodeCase {
  const char* name;
  const char* document;
  bool decodes;
};

TEST(FanControlJSONTest, ConfigurationDecodingIsStrict) {
  // The numeric rows mark out what an integer field takes. The value has to be whole, however it
  // is spelled: 40.0 and 4e1 pass, 40.5 does not. It also has to fit int64: 9223372036854775807
  // passes and one more fails, as does 1e19, while 1e400 is beyond even a double. All three
  // top-level keys are required, and extra keys are ignored.
  const DecodeCase cases[] = {
      {"only mode", R"({"mode":"system"})", false},
      {"all keys", R"({"mode":"system","manualLevel":0,"curves":[]})", true},
      {"unknown keys ignored", R"({"mode":"system","manualLevel":0,"curves":[],"extra":{"a":[1]}})", true},
      {"keys in any order", R"({"curves":[],"manualLevel":0,"mode":"manual"})", true},
      {"unknown mode", R"({"mode":"auto","manualLevel":0,"curves":[]})", false},
      {"mode in other case", R"({"mode":"Manual","manualLevel":0,"curves":[]})", false},
      {"mode null", R"({"mode":null,"manualLevel":0,"curves":[]})", false},
      {"level null", R"({"mode":"manual","manualLevel":null,"curves":[]})", false},
      {"level as text", R"({"mode":"manual","manualLevel":"40","curves":[]})", false},
      {"level as boolean", R"({"mode":"manual","manualLevel":true,"curves":[]})", false},
      {"level with fraction", R"({"mode":"manual","manualLevel":40.5,"curves":[]})", false},
      {"level as whole real", R"({"mode":"manual","manualLevel":40.0,"curves":[]})", true},
      {"level with exponent", R"({"mode":"manual","manualLevel":4e1,"curves":[]})", true},
      {"largest integer", R"({"mode":"manual","manualLevel":9223372036854775807,"curves":[]})", true},
      {"smallest integer", R"({"mode":"manual","manualLevel":-9223372036854775808,"curves":[]})", true},
      {"integer too large", R"({"mode":"manual","manualLevel":9223372036854775808,"curves":[]})", false},
      {"real too large", R"({"mode":"manual","manualLevel":1e19,"curves":[]})", false},
      {"real overflowing", R"({"mode":"manual","manualLevel":1e400,"curves":[]})", false},
      {"curves not a list", R"({"mode":"curve","manualLevel":0,"curves":{}})", false},
      {"curve without points", R"({"mode":"curve","manualLevel":0,"curves":[{"sensor":"hottestSoC"}]})",
       false},
      {"unknown sensor", R"({"mode":"curve","manualLevel":0,"curves":[{"sensor":"hottestNPU","points":[]}]})",
       false},
      {"point level as text",
       R"({"mode":"curve","manualLevel":0,"curves":[{"sensor":"hottestSoC","points":[{"temperature":50,"coolingLevel":"0"}]}]})",
       false},
      {"not an object", R"(["mode","system"])", false},
      {"not JSON", R"({"mode":"system",)", false},
      {"trailing data", R"({"mode":"system","manualLevel":0,"curves":[]} x)", false},
      {"empty", "", false},
  };
  // Only acceptance is checked here; the decoded values are covered by the next test.
  for (const auto& c : cases) {
    EXPECT_EQ(FanControlJSON::decode<FanControlConfiguration>(c.document).has_value(), c.decodes) << c.name;
  }
}

TEST(FanControlJSONTest, IntegerFieldsKeepTheirValue) {
  auto configuration = FanControlJSON::decode<FanControlConfiguration>(
      R"({"mode":"manual","manualLevel":40.0,"curves":[{"sensor":"averageCPU","points":[{"temperature":-3,"coolingLevel":-9223372036854775808}]}]})");
  ASSERT_TRUE(configuration);
  // The level was written as 40.0 and must arrive as the integer 40.
  EXPECT_EQ(configuration->manualLevel, 40);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The negative values show that decoding limits a number to its type, not to a sensible range.
  EXPECT_EQ(configuration->curves.at(0).points.at(0),
            (FanControlCurvePoint{-3, std::numeric_limits<int64_t>::min()}));
}

TEST(FanControlJSONTest, SnapshotAndResponseDecodingIsStrict) {
  const std::string fan =
      R"({"index":0,"actualRPM":1200,"minimumRPM":1000,"maximumRPM":5000,"targetRPM":1300,"isManuallyControlled":false})";
  // Each document has one fault and is otherwise acceptable, so a refusal can be traced to it. A
  // fault in an optional or nested part refuses the whole snapshot; the part is not dropped.
  const std::string cases[][2] = {
      {"fans missing", R"({"isCooling":false})"},
      {"isCooling as number", R"({"fans":[],"isCooling":0})"},
      {"isCooling as text", R"({"fans":[],"isCooling":"false"})"},
      {"unknown stop reason", R"({"fans":[],"isCooling":false,"stopReason":"overheated"})"},
      {"endsAt as text", R"({"fans":[],"isCooling":false,"endsAt":"2026-01-01"})"},
      {"coolingLevel with fraction", R"({"fans":[],"isCooling":false,"coolingLevel":55.5})"},
      {"fan speed as text",
       R"({"fans":[{"index":0,"actualRPM":"1200","minimumRPM":1000,"maximumRPM":5000,"targetRPM":1300,"isManuallyControlled":false}],"isCooling":false})"},
      {"fan without index",
       R"({"fans":[{"actualRPM":1200,"minimumRPM":1000,"maximumRPM":5000,"targetRPM":1300,"isManuallyControlled":false}],"isCooling":false})"},
      {"temperature source unknown",
       R"({"fans":[],"isCooling":false,"temperatures":[{"source":"ssd","celsius":40}]})"},
      {"configuration incomplete", R"({"fans":[],"isCooling":false,"configuration":{"mode":"system"}})"},
  };
  for (const auto& [name, document] : cases) {
    EXPECT_FALSE(FanControlJSON::decode<FanControlSnapshot>(document)) << name;
  }
  // Integer speeds are fine for reals.
  auto snapshot = FanControlJSON::decode<FanControlSnapshot>(R"({"fans":[)" + fan + R"(],"isCooling":true})");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->fans.at(0).actualRPM, 1200.0);

  // The snapshot is required even when the response reports success.
  EXPECT_FALSE(FanControlJSON::decode<FanControlResponse>(R"({"succeeded":true})"));
  // An unknown error code fails the response; it is not read as no error.
  EXPECT_FALSE(FanControlJSON::decode<FanControlResponse>(
      R"({"succeeded":false,"snapshot":{"fans":[],"isCooling":false},"error":"broken"})"));
  EXPECT_FALSE(FanControlJSON::decode<FanControlResponse>(
      R"({"succeeded":1,"snapshot":{"fans":[],"isCooling":false}})"));
}

TEST(FanControlJSONTest, NullOptionalsDecodeAsAbsent) {
  // Null means absent for optional fields only; a null mode or manualLevel is refused in the
  // configuration table above.
  const auto snapshot = FanControlJSON::decode<FanControlSnapshot>(
      R"({"fans":[],"isCooling":false,"endsAt":null,"stopReason":null,"coolingLevel":null,"configuration":null,"temperatures":null})");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, FanControlSnapshot::empty);
  const auto response = FanControlJSON::decode<FanControlResponse>(
      R"({"succeeded":true,"snapshot":{"fans":[],"isCooling":false,"stopReason":null},"error":null})");
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, FanControlResponse::success(FanControlSnapshot::empty));
}

TEST(FanControlJSONTest, EndsAtIsSecondsSinceReferenceDate) {
  FanControlSnapshot snapshot;
  // The reference date is 2001-01-01 UTC, 978307200 seconds after the Unix epoch, so 1767225600.5
  // - 978307200 gives the 788918400.5 expected below.
  snapshot.endsAt = Date::fromUnix(1767225600.5);  // 2026-01-01T00:00:00.5Z
  const auto text = FanControlJSON::encode(snapshot);
  EXPECT_EQ(text, R"({"fans":[],"isCooling":false,"endsAt":788918400.5})");
  const auto decoded = FanControlJSON::decode<FanControlSnapshot>(*text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->endsAt->timeIntervalSince1970(), 1767225600.5);
}

}  // namespace
