#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/Uptime.h"

using namespace platform::foundation;

TEST(UUIDTest, ParsesEitherCaseAndWritesUpperCase) {
  auto lower = UUID::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  auto upper = UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->uuidString(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST(UUIDTest, RefusesOtherShapes) {
  for (const char* text : {"", "6F9619FF8B86D011B42D00C04FC964FF", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
                           "6F9619FF-8B86-D011-B42D-00C04FC964F", "6F9619FF-8B86-D011-B42D-00C04FC964FFF",
                           "6F9619FF-8B86-D011-B42D_00C04FC964FF", "6F9619FG-8B86-D011-B42D-00C04FC964FF",
                           " 6F9619FF-8B86-D011-B42D-00C04FC964F"}) {
    EXPECT_FALSE(UUID::parse(text)) << text;
  }
}

TEST(UUIDTest, RandomValuesDifferAndRoundTrip) {
  const UUID a = UUID::random();
  const UUID b = UUID::random();
  EXPECT_NE(a, b);
  EXPECT_EQ(UUID::parse(a.uuidString()), a);
}

TEST(Base64Test, EncodesWithPadding) {
  const std::vector<std::pair<std::string, std::string>> table = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"},
                                                                  {"\xff\xfe", "//4="}};
  for (const auto& [plain, encoded] : table) {
    EXPECT_EQ(Base64::encode(plain), encoded);
    auto decoded = Base64::decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
}

TEST(Base64Test, DecodingIsStrict) {
  for (const char* text :
       {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Z===", "Zg==Zg==", "Zh==", "Zm9=", "=Zm9", "Zm=v"}) {
    EXPECT_FALSE(Base64::decode(text)) << text;
  }
}

TEST(DateTest, ReferenceDateIsTheStartOf2001) {
  EXPECT_DOUBLE_EQ(Date::fromUnix(978307200.0).timeIntervalSinceReferenceDate, 0.0);
  EXPECT_GT(Date::now().timeIntervalSinceReferenceDate, 788918400.0);  // after 2026-01-01
  const Date d{100.5};
  EXPECT_DOUBLE_EQ(d.addingTimeInterval(900).timeIntervalSince(d), 900.0);
}

TEST(UptimeTest, NeverGoesBack) {
  const double a = systemUptime();
  const double b = systemUptime();
  EXPECT_GT(a, 0.0);
  EXPECT_GE(b, a);
}
