/*
 * Builds the raw request records that the simulated SMC takes and unpacks its replies. The readers
 * and writers share one path: request() lays out a record, machine.execute() runs it, and the
 * reply is checked for a kernel failure and then for the SMC result byte at offset 40, with values
 * read from offset 48. Key, size and index are copied in host byte order, whereas float values go
 * least significant byte first.
 */
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smc/simulated/SimulatedMachine.h"
#include "tests/support/Files.h"
#include "tests/support/VirtualScheduler.h"

using namespace oxmere;

namespace smctest {

using Record = platform::smc::SimulatedMachine::Record;
using Bytes = std::vector<std::uint8_t>;

using platform::dispatch::VirtualScheduler;
using testsupport::TemporaryDirectory;

// The first character ends up highest, so "F0Tg" gives 0x46305467. An empty name gives 0, and past
// four characters the earliest ones are shifted out.
inline std::uint32_t code(std::string_view name) {
  std::uint32_t value = 0;
  for (char c : name) value = (value << 8) | static_cast<std::uint8_t>(c);
  return value;
}

inline std::uint32_t u32At(const Record& record, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, record.data() + offset, 4);
  return value;
}

// A request record built by offsets: key 0, data size 28, command 42, index 44, bytes 48.
inline Record request(std::uint8_t command, std::string_view key = {}, std::uint32_t size = 0,
                      std::uint32_t index = 0, const Bytes& bytes = {}) {
  Record record{};
  const std::uint32_t packed = code(key);
  std::memcpy(record.data(), &packed, 4);
  std::memcpy(record.data() + 28, &size, 4);
  record[42] = command;
  std::memcpy(record.data() + 44, &index, 4);
  // The caller keeps `bytes` short enough to fit between offset 48 and the end of the record.
  std::copy(bytes.begin(), bytes.end(), record.begin() + 48);
  return record;
}

inline Bytes floatBytes(float value) {
  const auto raw = std::bit_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
          static_cast<std::uint8_t>(raw >> 16), static_cast<std::uint8_t>(raw >> 24)};
}

inline float floatAt(const Record& record) {
  std::uint32_t raw = 0;
  // Goes from byte 51 down to 48, undoing floatBytes(): 1.0f is 0x3F800000 and travels as 00 00 80
  // 3F.
  for (int i = 3; i >= 0; --i) raw = (raw << 8) | record[48 + static_cast<std::size_t>(i)];
  return std::bit_cast<float>(raw);
}

// Reads a "flt " key; none unless the command succeeds.
inline std::optional<float> readFloat(platform::smc::SimulatedMachine& machine, std::string_view key) {
  const auto reply = machine.execute(request(5, key, 4));
  if (reply.kernelReturn != 0 || reply.record[40] != 0) return std::nullopt;
  return floatAt(reply.record);
}

inline std::optional<std::uint8_t> readByte(platform::smc::SimulatedMachine& machine, std::string_view key) {
  const auto reply = machine.execute(request(5, key, 1));
  if (reply.kernelReturn != 0 || reply.record[40] != 0) return std::nullopt;
  return reply.record[48];
}

// The SMC result byte of a write (or -1 for a kernel failure).
inline int writeByte(platform::smc::SimulatedMachine& machine, std::string_view key, std::uint8_t value) {
  const auto reply = machine.execute(request(6, key, 1, 0, {value}));
  // A result byte is 0 to 255, so -1 cannot be mistaken for one.
  return reply.kernelReturn != 0 ? -1 : reply.record[40];
}

inline int writeFloat(platform::smc::SimulatedMachine& machine, std::string_view key, float value) {
  const auto reply = machine.execute(request(6, key, 4, 0, floatBytes(value)));
  return reply.kernelReturn != 0 ? -1 : reply.record[40];
}

}  // namespace smctest
