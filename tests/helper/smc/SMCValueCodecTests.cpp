/*
 * Checks the conversion between SMC payload bytes and doubles, mostly through tables of cases in
 * which an empty optional means the codec refuses. Decoding is selected by the exact type string
 * and needs the exact length for that type. Encoding covers fewer types and also takes the key's
 * size, which must match. Floats and ioft are little-endian, the other multi-byte types
 * big-endian, so the rows use bytes that would give another value if swapped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "helper/smc/SMCValueCodec.h"

using namespace oxmere::helper;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr double infinity = std::numeric_limits<double>::infinity();

// Expected values are compared exactly, which works because each one can be represented as a
// double without rounding.
struct DecodeCase {
  const char* label;
  Bytes bytes;
  std::string type;
  std::optional<double> expected;
};

TEST(SMCValueCodecTest, DecodesEveryTypeAndRefusesMismatches) {
  // Fixed-point rows are an integer divided by a power of two. fpe2 has two fraction bits: 0x1A2B
  // is 6699, and 6699 / 4 = 1674.75. sp78 is signed with eight: 0xFF80 is -128, and -128 / 256 =
  // -0.5. ioft has sixteen: 0x00018000 is 98304, and 98304 / 65536 = 1.5.
  const std::vector<DecodeCase> cases = {
      {"flt 4800", {0x00, 0x00, 0x96, 0x45}, "flt ", 4800.0},
      {"flt little-endian fraction", {0x00, 0x00, 0xC0, 0x3F}, "flt ", 1.5},
      {"flt +infinity", {0x00, 0x00, 0x80, 0x7F}, "flt ", std::nullopt},
      {"flt -infinity", {0x00, 0x00, 0x80, 0xFF}, "flt ", std::nullopt},
      {"flt NaN", {0x00, 0x00, 0xC0, 0x7F}, "flt ", std::nullopt},
      {"flt three bytes", {0x00, 0x96, 0x45}, "flt ", std::nullopt},
      {"fpe2 1A 2B", {0x1A, 0x2B}, "fpe2", 1674.75},
      {"fpe2 maximum", {0xFF, 0xFF}, "fpe2", 16383.75},
      {"sp78 FF 80", {0xFF, 0x80}, "sp78", -0.5},
      {"sp78 2D 80", {0x2D, 0x80}, "sp78", 45.5},
      {"sp78 most negative", {0x80, 0x00}, "sp78", -128.0},
      {"sp78 one byte", {0x2D}, "sp78", std::nullopt},
      {"ui8", {0xFF}, "ui8 ", 255.0},
      {"ui8 two bytes", {0x01, 0x02}, "ui8 ", std::nullopt},
      {"ui16 big-endian", {0x01, 0x02}, "ui16", 258.0},
      {"ui16 three bytes", {0x00, 0x01, 0x02}, "ui16", std::nullopt},
      {"ui32 256", {0x00, 0x00, 0x01, 0x00}, "ui32", 256.0},
      {"ui32 maximum", {0xFF, 0xFF, 0xFF, 0xFF}, "ui32", 4294967295.0},
      {"ioft 45", {0x00, 0x00, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x00}, "ioft", 45.0},
      {"ioft fraction", {0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, "ioft", 1.5},
      {"ioft four bytes", {0x00, 0x00, 0x2D, 0x00}, "ioft", std::nullopt},
      {"type in capitals", {0x01, 0x02}, "UI16", std::nullopt},
      {"ui16 with trailing blank", {0x01, 0x02}, "ui16 ", std::nullopt},
      {"flt without its blank", {0x00, 0x00, 0x96, 0x45}, "flt", std::nullopt},
      {"unknown type", {0x01}, "flag", std::nullopt},
      {"no bytes", {}, "ui8 ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SMCValueCodec::decode(c.bytes, c.type), c.expected) << c.label;
  }
}

// `size` is the key's size in bytes, not a buffer capacity: a larger size is refused just like a
// smaller one.
struct EncodeCase {
  const char* label;
  double value;
  std::string type;
  std::uint32_t size;
  std::optional<Bytes> expected;
};

TEST(SMCValueCodecTest, EncodesWritableTypesAndRefusesTheRest) {
  // fpe2 rounds to the nearest quarter: 1000.3 * 4 = 4001.2 becomes 4001, or 0x0FA1, while 16384 *
  // 4 = 65536 no longer fits 16 bits. Integer types refuse a fraction instead of rounding it. For
  // flt the limit applies after conversion: a double slightly above the largest float still rounds
  // down to it and is accepted, but 1e39 is not.
  const std::vector<EncodeCase> cases = {
      {"flt 4800", 4800, "flt ", 4, Bytes{0x00, 0x00, 0x96, 0x45}},
      {"flt zero", 0, "flt ", 4, Bytes{0x00, 0x00, 0x00, 0x00}},
      {"flt largest finite", 3.4028234663852886e38, "flt ", 4, Bytes{0xFF, 0xFF, 0x7F, 0x7F}},
      {"flt rounds down to largest", 3.4028235e38 * (1 + 1e-9), "flt ", 4, Bytes{0xFF, 0xFF, 0x7F, 0x7F}},
      {"flt overflows", 1e39, "flt ", 4, std::nullopt},
      {"flt largest double", std::numeric_limits<double>::max(), "flt ", 4, std::nullopt},
      {"flt wrong size", 4800, "flt ", 2, std::nullopt},
      {"fpe2 1674.75", 1674.75, "fpe2", 2, Bytes{0x1A, 0x2B}},
      {"fpe2 1000.3 rounds", 1000.3, "fpe2", 2, Bytes{0x0F, 0xA1}},
      {"fpe2 half rounds away from zero", 0.125, "fpe2", 2, Bytes{0x00, 0x01}},
      {"fpe2 largest", 16383.75, "fpe2", 2, Bytes{0xFF, 0xFF}},
      {"fpe2 16384 too large", 16384, "fpe2", 2, std::nullopt},
      {"fpe2 huge", 1e300, "fpe2", 2, std::nullopt},
      {"fpe2 wrong size", 1, "fpe2", 4, std::nullopt},
      {"ui8 255", 255, "ui8 ", 1, Bytes{0xFF}},
      {"ui8 fraction", 1.5, "ui8 ", 1, std::nullopt},
      {"ui8 256", 256, "ui8 ", 1, std::nullopt},
      {"ui8 size 2", 1, "ui8 ", 2, std::nullopt},
      {"ui8 negative zero", -0.0, "ui8 ", 1, Bytes{0x00}},
      {"ui16 big-endian", 258, "ui16", 2, Bytes{0x01, 0x02}},
      {"ui16 largest", 65535, "ui16", 2, Bytes{0xFF, 0xFF}},
      {"ui16 65536", 65536, "ui16", 2, std::nullopt},
      {"ui16 fraction", 1500.5, "ui16", 2, std::nullopt},
      {"ui16 small fraction", 258.001, "ui16", 2, std::nullopt},
      {"ui16 fraction below one", 0.75, "ui16", 2, std::nullopt},
      {"ui32 fraction", 1500.5, "ui32", 4, std::nullopt},
      {"ui32 big-endian", 16909060, "ui32", 4, Bytes{0x01, 0x02, 0x03, 0x04}},
      {"ui32 maximum", 4294967295.0, "ui32", 4, Bytes{0xFF, 0xFF, 0xFF, 0xFF}},
      {"ui32 too large", 4294967296.0, "ui32", 4, std::nullopt},
      {"ui32 huge", 1e300, "ui32", 4, std::nullopt},
      {"sp78 is read-only", 45.5, "sp78", 2, std::nullopt},
      {"ioft is read-only", 45, "ioft", 8, std::nullopt},
      {"unknown type", 1, "ui64", 8, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SMCValueCodec::encode(c.value, c.type, c.size), c.expected) << c.label;
  }
}

// -1e-300 would round to zero, so the sign has to be tested before any rounding. Negative zero
// does not count as negative; the table above encodes it as 0.
TEST(SMCValueCodecTest, RefusesNegativeAndNonFiniteValuesForEveryType) {
  const std::vector<std::pair<std::string, std::uint32_t>> types = {
      {"flt ", 4}, {"fpe2", 2}, {"ui8 ", 1}, {"ui16", 2}, {"ui32", 4}, {"sp78", 2}, {"ioft", 8}};
  for (const auto& [type, size] : types) {
    for (double value : {-1.0, -1e-300, infinity, -infinity, std::nan("")}) {
      EXPECT_EQ(SMCValueCodec::encode(value, type, size), std::nullopt) << type << " " << value;
    }
  }
}

TEST(SMCValueCodecTest, RoundTripsWrittenValues) {
  const auto bytes = SMCValueCodec::encode(4800, "flt ", 4);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(SMCValueCodec::decode(*bytes, "flt "), 4800.0);
  // The factors keep each value in range for its type: 255 * 100 = 25500 fits ui16 and 255 * 1e6
  // fits ui32. The results of encode are dereferenced unchecked, so a value added here must be
  // encodable in all four types.
  for (double value : {0.0, 1.0, 200.0, 255.0}) {
    EXPECT_EQ(SMCValueCodec::decode(*SMCValueCodec::encode(value, "ui8 ", 1), "ui8 "), value);
    EXPECT_EQ(SMCValueCodec::decode(*SMCValueCodec::encode(value * 100, "ui16", 2), "ui16"), value * 100);
    EXPECT_EQ(SMCValueCodec::decode(*SMCValueCodec::encode(value * 1e6, "ui32", 4), "ui32"), value * 1e6);
    // 0.25 is the smallest fpe2 step, so 255.25 is stored as 1021 and comes back exactly.
    EXPECT_EQ(SMCValueCodec::decode(*SMCValueCodec::encode(value + 0.25, "fpe2", 2), "fpe2"), value + 0.25);
  }
}

}  // namespace
