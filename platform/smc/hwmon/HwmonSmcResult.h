#pragma once

#include <cstdint>

namespace platform::smc::hwmon {

// SMC result bytes the hwmon transport answers (0 = success).
namespace smcResult {
constexpr std::uint8_t success = 0;
constexpr std::uint8_t generalFailure = 0x82;
constexpr std::uint8_t keyNotFound = 0x84;
constexpr std::uint8_t notReadable = 0x85;
constexpr std::uint8_t notWritable = 0x86;
constexpr std::uint8_t badArgument = 0x89;
constexpr std::uint8_t badCommand = 0x8B;
constexpr std::uint8_t sizeMismatch = 0xB7;
constexpr std::uint8_t indexOutOfRange = 0xB8;
}  // namespace smcResult

}  // namespace platform::smc::hwmon
