/*
 * Builds the sorted key table for a found device and converts values between SMC key bytes, plain
 * numbers and attribute readings. HwmonTransport builds the table once, looks requests up in it by
 * code or position, and passes the entry found to the encoder or decoder. The functions share no
 * state, so they need no lock.
 */
#include "platform/smc/hwmon/HwmonKeyTable.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/smc/RecordTransport.h"

namespace oxmere::platform::smc::hwmon {

// Packs the first character into the highest byte, so "FNum" gives 0x464E756D and numeric order
// matches the names' byte order. More than four characters would push the leading ones out.
std::uint32_t keyCode(const std::string& name) {
  std::uint32_t code = 0;
  for (unsigned char c : name) code = (code << 8) | c;
  return code;
}

std::vector<HwmonKey> buildKeyTable(const HwmonDevice& device) {
  std::vector<HwmonKey> table;
  auto add = [&](const std::string& name, const std::string& type, KeyRole role, std::size_t item = 0) {
    table.push_back({name, keyCode(name), type, type == "ui8 " ? 1u : 4u, role, item});
  };
  add("#KEY", "ui32", KeyRole::keyCount);
  add("FNum", "ui8 ", KeyRole::fanCount);
  // The key number is the fan's list position, not its hwmon channel: the first fan is F0 even on
  // channel 1.
  for (std::size_t i = 0; i < device.fans.size(); ++i) {
    const std::string prefix = "F" + std::to_string(i);
    add(prefix + "Ac", "flt ", KeyRole::fanActual, i);
    add(prefix + "Mn", "flt ", KeyRole::fanMinimum, i);
    add(prefix + "Mx", "flt ", KeyRole::fanMaximum, i);
    add(prefix + "Tg", "flt ", KeyRole::fanTarget, i);
    if (!device.fans[i].modeKey.empty()) add(device.fans[i].modeKey, "ui8 ", KeyRole::fanMode, i);
  }
  for (std::size_t i = 0; i < device.temperatures.size(); ++i) {
    const auto& key = device.temperatures[i].key;
    // A sensor named like a synthesized key would shadow it; the fan keys win.
    if (std::none_of(table.begin(), table.end(), [&](const HwmonKey& k) { return k.name == key; }))
      add(key, "flt ", KeyRole::temperature, i);
  }
  // Key-at-index answers by position and findAgain compares tables entry by entry, so the order
  // must not depend on how the keys were added.
  std::stable_sort(table.begin(), table.end(),
                   [](const HwmonKey& a, const HwmonKey& b) { return a.code < b.code; });
  return table;
}

std::vector<std::uint8_t> encodeKeyValue(const HwmonKey& key, double value) {
  if (key.type == "flt ") {
    // 1.0 has the bits 0x3F800000 and is sent as 00 00 80 3F.
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  }
  if (key.type == "ui8 ") return {static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L))};
  const auto whole = static_cast<std::uint32_t>(std::clamp(std::llround(value), 0LL, 0xFFFFFFFFLL));
  return {static_cast<std::uint8_t>(whole >> 24), static_cast<std::uint8_t>(whole >> 16),
          static_cast<std::uint8_t>(whole >> 8), static_cast<std::uint8_t>(whole)};
}

std::optional<double> decodeKeyValue(const HwmonKey& key, const std::uint8_t* bytes) {
  if (key.type == "flt ") {
    const std::uint32_t bits =
        bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
    const float value = std::bit_cast<float>(bits);
    // A NaN would slip through the range comparisons in HwmonTransport::write, since both are
    // false for it.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  }
  if (key.type == "ui8 ") return bytes[0];
  return (std::uint32_t{bytes[0]} << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
}

// 45500 becomes 45.5; fan values pass unchanged.
double valueFromAttribute(KeyRole role, double attribute) {
  return role == KeyRole::temperature ? attribute / 1000.0 : attribute;
}

std::uint8_t resultForErrno(int error) {
  switch (error) {
    case EINVAL:
    case ERANGE: return smcResult::badArgument;
    case EACCES:
    case EPERM:
    case EOPNOTSUPP:
    case EROFS: return smcResult::notWritable;
    // Catches the rest, such as EIO or ENODEV.
    default: return smcResult::generalFailure;
  }
}

}  // namespace oxmere::platform::smc::hwmon
