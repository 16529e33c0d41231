#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/Uptime.h"
#include "platform/foundation/WhiteSpace.h"

using namespace oxmere;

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
  const auto a = systemUptime();
  const auto b = systemUptime();
  EXPECT_GT(a.count(), 0.0);
  EXPECT_GE(b, a);
}

TEST(WhiteSpaceTest, TrimsWholeWhiteSpaceCharactersOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } table[] = {
      {"", ""},
      {"Song", "Song"},
      {" \t\r\n\v\fSong \n", "Song"},
      {"  two  words  ", "two  words"},
      // Every non-ASCII white space character, alone and around text.
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\xA8\xE2\x80\xA9", ""},
      {"\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85", ""},
      {"\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A", ""},
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", ""},
      {"\xE2\x80\xAF"
       "Apple M4\xE2\x81\x9F",
       "Apple M4"},
      {"\xC2\xA0 \xE3\x80\x80Song\xE3\x80\x80 \xC2\xA0", "Song"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},  // inside the text it stays
      // Look-alikes without the property: zero-width space, word joiner, BOM, U+180E.
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},
      {"\xE2\x81\xA0x", "\xE2\x81\xA0x"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"\xE1\xA0\x8E", "\xE1\xA0\x8E"},
      // Characters ending in the same bytes as a white space character are not cut:
      // U+00E0 and U+0160 end in 0xA0, U+0105 in 0x85, U+1000 and U+4E00 in 0x80.
      {"\xC3\xA0", "\xC3\xA0"},
      {"\xC5\xA0 ", "\xC5\xA0"},
      {" \xE4\xB8\x80", "\xE4\xB8\x80"},
      {"\xE1\x80\x80", "\xE1\x80\x80"},
      {"\xC4\x85", "\xC4\x85"},
      // Ill-formed bytes: lone continuation bytes, truncated and overlong sequences stay.
      {"\xA0", "\xA0"},
      {"\x85 ", "\x85"},
      {" \xC2", "\xC2"},
      {"\xE2\x80 ", "\xE2\x80"},
      {"\xC0\xA0", "\xC0\xA0"},
      {"\xE0\x80\xA0", "\xE0\x80\xA0"},
      {"\xFF \xE2\x80\xAF", "\xFF"},
      {"\xF0\x9F\xE2\x80\x80", "\xF0\x9F"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(trimmingWhiteSpace(row.text), row.trimmed) << testing::PrintToString(row.text);
  }
}
