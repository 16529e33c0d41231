#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The command record exchanged with the SMC's kernel user client: exactly 80
// bytes, input and output alike, every multi-byte number in the host's byte
// order. Value bytes are raw, in the key type's own order. A request starts
// from a value-initialized (all-zero) record; only the fields a command needs
// are set. The client, the hwmon transport and the simulator all use this one
// declaration; the alignment gaps are named fields so that every one of the 80
// bytes is part of a field and a copy to or from bytes is exact.

namespace oxmere::platform::smc {

struct SMCVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t build = 0;
  std::uint8_t reserved = 0;
  std::uint16_t release = 0;
};

struct SMCPLimitData {
  std::uint16_t version = 0;
  std::uint16_t length = 0;
  std::uint32_t cpuPLimit = 0;
  std::uint32_t gpuPLimit = 0;
  std::uint32_t memPLimit = 0;
};

// The kernel record places the next field in this record's tail: after the
// attribute byte and one byte of alignment, at offset 10 from its start. A
// 2-byte packing gives it that size (10) while keeping the 32-bit fields at
// 4-byte multiples inside the 4-aligned outer record.
#pragma pack(push, 2)
struct SMCKeyInfoData {
  std::uint32_t dataSize = 0;
  std::uint32_t dataType = 0;
  std::uint8_t dataAttributes = 0;
  std::uint8_t alignment = 0;
};
#pragma pack(pop)

struct SMCParamStruct {
  // Commands carried in `data8`.
  static constexpr std::uint8_t commandReadKey = 5;
  static constexpr std::uint8_t commandWriteKey = 6;
  static constexpr std::uint8_t commandKeyAtIndex = 8;
  static constexpr std::uint8_t commandKeyInfo = 9;
  // The struct-method selector that carries the record.
  static constexpr std::uint32_t selector = 2;

  std::uint32_t key = 0;
  SMCVersion vers;
  std::uint8_t alignment[2] = {};
  SMCPLimitData pLimitData;
  SMCKeyInfoData keyInfo;
  std::uint16_t padding = 0;
  std::uint8_t result = 0;
  std::uint8_t status = 0;
  std::uint8_t data8 = 0;
  std::uint8_t alignment2 = 0;
  std::uint32_t data32 = 0;
  std::uint8_t bytes[32] = {};
};

static_assert(sizeof(SMCVersion) == 6);
static_assert(offsetof(SMCVersion, major) == 0);
static_assert(offsetof(SMCVersion, minor) == 1);
static_assert(offsetof(SMCVersion, build) == 2);
static_assert(offsetof(SMCVersion, reserved) == 3);
static_assert(offsetof(SMCVersion, release) == 4);

static_assert(sizeof(SMCPLimitData) == 16);
static_assert(offsetof(SMCPLimitData, version) == 0);
static_assert(offsetof(SMCPLimitData, length) == 2);
static_assert(offsetof(SMCPLimitData, cpuPLimit) == 4);
static_assert(offsetof(SMCPLimitData, gpuPLimit) == 8);
static_assert(offsetof(SMCPLimitData, memPLimit) == 12);

static_assert(sizeof(SMCKeyInfoData) == 10);
static_assert(offsetof(SMCKeyInfoData, dataSize) == 0);
static_assert(offsetof(SMCKeyInfoData, dataType) == 4);
static_assert(offsetof(SMCKeyInfoData, dataAttributes) == 8);
static_assert(offsetof(SMCKeyInfoData, alignment) == 9);

static_assert(sizeof(SMCParamStruct) == 80);
static_assert(alignof(SMCParamStruct) == 4);
static_assert(offsetof(SMCParamStruct, key) == 0);
static_assert(offsetof(SMCParamStruct, vers) == 4);
static_assert(offsetof(SMCParamStruct, vers) + offsetof(SMCVersion, release) == 8);
static_assert(offsetof(SMCParamStruct, pLimitData) == 12);
static_assert(offsetof(SMCParamStruct, pLimitData) + offsetof(SMCPLimitData, memPLimit) == 24);
static_assert(offsetof(SMCParamStruct, keyInfo) == 28);
static_assert(offsetof(SMCParamStruct, keyInfo) + offsetof(SMCKeyInfoData, dataType) == 32);
static_assert(offsetof(SMCParamStruct, keyInfo) + offsetof(SMCKeyInfoData, dataAttributes) == 36);
static_assert(offsetof(SMCParamStruct, padding) == 38);
static_assert(offsetof(SMCParamStruct, result) == 40);
static_assert(offsetof(SMCParamStruct, status) == 41);
static_assert(offsetof(SMCParamStruct, data8) == 42);
static_assert(offsetof(SMCParamStruct, data32) == 44);
static_assert(offsetof(SMCParamStruct, bytes) == 48);
// No implicit padding: the bytes of a record are exactly its fields.
static_assert(std::has_unique_object_representations_v<SMCParamStruct>);
static_assert(std::is_trivially_copyable_v<SMCParamStruct>);

// The record as the transports carry it.
constexpr std::size_t recordSize = sizeof(SMCParamStruct);
using Record = std::array<std::uint8_t, recordSize>;

constexpr Record toBytes(const SMCParamStruct& record) { return std::bit_cast<Record>(record); }
constexpr SMCParamStruct fromBytes(const Record& bytes) { return std::bit_cast<SMCParamStruct>(bytes); }

}  // namespace oxmere::platform::smc
