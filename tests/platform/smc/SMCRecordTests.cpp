#include <gtest/gtest.h>

#include <bit>

#include "platform/smc/SMCRecord.h"

using namespace oxmere;

namespace {

using platform::smc::fromBytes;
using platform::smc::Record;
using platform::smc::SMCParamStruct;
using platform::smc::toBytes;

// Every field holds a distinct value, so a field at the wrong offset, of the
// wrong width or in the wrong byte order shows up as a wrong byte.
SMCParamStruct knownRecord() {
  SMCParamStruct record{};
  record.key = 0x46304163;  // 'F0Ac'
  record.vers = {0x11, 0x12, 0x13, 0x14, 0x1516};
  record.alignment[0] = 0x17;
  record.alignment[1] = 0x18;
  record.pLimitData = {0x2122, 0x2324, 0x25262728, 0x292a2b2c, 0x2d2e2f30};
  record.keyInfo.dataSize = 0x31323334;
  record.keyInfo.dataType = 0x666c7420;  // 'flt '
  record.keyInfo.dataAttributes = 0x35;
  record.keyInfo.alignment = 0x36;
  record.padding = 0x3738;
  record.result = 0x84;
  record.status = 0x39;
  record.data8 = SMCParamStruct::commandReadKey;
  record.alignment2 = 0x3a;
  record.data32 = 0x41424344;
  for (std::uint8_t i = 0; i < 32; ++i) record.bytes[i] = static_cast<std::uint8_t>(0xc0 + i);
  return record;
}

// The record's bytes as the kernel user client lays them out (host order, here little-endian).
constexpr Record knownBytes = {
    0x63, 0x41, 0x30, 0x46,                                      // key
    0x11, 0x12, 0x13, 0x14, 0x16, 0x15,                          // vers
    0x17, 0x18,                                                  // alignment
    0x22, 0x21, 0x24, 0x23, 0x28, 0x27, 0x26, 0x25,              // pLimitData version, length, cpu
    0x2c, 0x2b, 0x2a, 0x29, 0x30, 0x2f, 0x2e, 0x2d,              // gpu, mem
    0x34, 0x33, 0x32, 0x31, 0x20, 0x74, 0x6c, 0x66, 0x35, 0x36,  // keyInfo
    0x38, 0x37,                                                  // padding
    0x84, 0x39, 0x05, 0x3a,                                      // result, status, data8, alignment
    0x44, 0x43, 0x42, 0x41,                                      // data32
    0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf,
    0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf,
};

TEST(SMCRecord, KnownRecordHasExactBytesAndRoundTrips) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "bytes pinned for little-endian";
  EXPECT_EQ(toBytes(knownRecord()), knownBytes);
  EXPECT_EQ(toBytes(fromBytes(knownBytes)), knownBytes);
  const SMCParamStruct back = fromBytes(knownBytes);
  EXPECT_EQ(back.key, 0x46304163u);
  EXPECT_EQ(back.keyInfo.dataType, 0x666c7420u);
  EXPECT_EQ(back.result, 0x84);
  EXPECT_EQ(back.data8, SMCParamStruct::commandReadKey);
  EXPECT_EQ(back.data32, 0x41424344u);
  EXPECT_EQ(back.bytes[31], 0xdf);
}

TEST(SMCRecord, FreshRecordIsAllZero) {
  EXPECT_EQ(toBytes(SMCParamStruct{}), Record{});
}

}  // namespace
