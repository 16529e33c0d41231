#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/smc/hwmon/HwmonDevice.h"

namespace oxmere::platform::smc::hwmon {

enum class KeyRole { keyCount, fanCount, fanActual, fanMinimum, fanMaximum, fanTarget, fanMode, temperature };

// One key of the table a hwmon device answers for; `item` is the fan's or the
// temperature's position in the device's lists.
struct HwmonKey {
  std::string name;
  std::uint32_t code = 0;
  std::string type;  // "flt ", "ui8 " or "ui32"
  std::uint32_t size = 0;
  KeyRole role = KeyRole::keyCount;
  std::size_t item = 0;
  bool writable() const { return role == KeyRole::fanTarget || role == KeyRole::fanMode; }
};

// The keys the device can answer, in key-code order as an SMC lists them:
// "#KEY", "FNum", per fan F<i>Ac/Mn/Mx/Tg and its mode key, and the temperature keys.
std::vector<HwmonKey> buildKeyTable(const HwmonDevice& device);

std::uint32_t keyCode(const std::string& name);

// A value in the key's own encoding: flt little-endian, ui8 one byte, ui32
// big-endian. Values that do not fit an integer type are clamped to it.
std::vector<std::uint8_t> encodeKeyValue(const HwmonKey& key, double value);
// The value of a written key's bytes; none for a float that is not finite.
std::optional<double> decodeKeyValue(const HwmonKey& key, const std::uint8_t* bytes);

// The key's value from its attribute's number (temperatures are in m°C).
double valueFromAttribute(KeyRole role, double attribute);

// The SMC result byte for a failed attribute access, so that no error ever
// reads as success: out of range, not writable, or a general failure.
std::uint8_t resultForErrno(int error);

}  // namespace oxmere::platform::smc::hwmon
