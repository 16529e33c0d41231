#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// Converts between the raw bytes of an SMC value and one real number, for the
// seven data types the helper understands ("flt ", "fpe2", "sp78", "ui8 ",
// "ui16", "ui32", "ioft"). Types are compared as whole four-character strings,
// trailing blanks included. Pure: callable from any thread.
namespace oxmere::helper {

namespace SMCValueCodec {

// The value held by `bytes` for `type`, or none when the type is unknown, the
// byte count differs from the type's width, or a float is infinite or NaN.
std::optional<double> decode(std::span<const std::uint8_t> bytes, std::string_view type);

// The bytes that hold `value` for `type` in a key declaring `size` bytes, or
// none when the value is negative, not finite, out of range, not whole where a
// whole number is needed, the size is not the type's width, or the type cannot
// be written ("sp78", "ioft" and unknown types). Never traps.
std::optional<std::vector<std::uint8_t>> encode(double value, std::string_view type, std::uint32_t size);

}  // namespace SMCValueCodec

}  // namespace oxmere::helper
