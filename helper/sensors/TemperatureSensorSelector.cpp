/*
 * Works out the chip family from sysctl values and decides which SMC key names count as CPU, GPU
 * or CPU core sensors on it. currentPlatform reads the brand, and where needed the model and core
 * counts, and hands them to the platform overloads. The family they return is what the key tests
 * take as their argument. The core tables are the only shared state; each is built on the first
 * call of its function and then handed out by reference.
 */
#include "helper/sensors/TemperatureSensorSelector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/foundation/WhiteSpace.h"
#include "platform/sysctl/Sysctl.h"

namespace oxmere::helper {

namespace TemperatureSensorSelector {
namespace {

std::string_view trimmed(std::string_view text) { return platform::foundation::trimmingWhiteSpace(text); }

// Bytes as UTF-8, each ill-formed subsequence replaced by U+FFFD.
std::string lossyUTF8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Stays 0 for a byte that cannot begin a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      out += bytes[i++];
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    // Counts the bytes that fit so far, lead included. The loop stops at the end of the input or
    // at the first byte out of range, which is not consumed and is examined next as a possible
    // lead.
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const unsigned char min = valid == 1 ? low : 0x80;
      const unsigned char max = valid == 1 ? high : 0xBF;
      if (next < min || next > max) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += replacement;
      // Skips just the part that fitted: for E2 82 41, valid is 2, so one replacement is written
      // and 41 is kept as "A". The minimum of 1 keeps the loop moving when the lead itself was bad
      // and valid is 0.
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

std::optional<std::string> sysctlString(const char* name) {
  std::size_t size = 0;
  // The first call passes no buffer and only asks for the size; the second fills a buffer of that
  // size.
  if (::oxmere::platform::sysctl::byName(name, nullptr, &size) != 0 || size == 0) return std::nullopt;
  std::string buffer(size, '\0');
  std::size_t length = size;
  if (::oxmere::platform::sysctl::byName(name, buffer.data(), &length) != 0) return std::nullopt;
  // The text ends at the first NUL, not at the reported length, so padding after it is dropped. A
  // value without a NUL is refused.
  const auto end = buffer.find('\0');
  if (end == std::string::npos) return std::nullopt;
  return lossyUTF8(std::string_view(buffer).substr(0, end));
}

std::optional<int64_t> sysctlInteger(const char* name) {
  int32_t value = 0;
  std::size_t size = sizeof value;
  // The size check refuses an integer of another width, which would not fill value exactly.
  if (::oxmere::platform::sysctl::byName(name, &value, &size) != 0 || size != sizeof value)
    return std::nullopt;
  return value;
}

constexpr std::string_view kM4Max = "Apple M4 Max";

}  // namespace

const KeySet* cpuCoreKeys(CPUTemperaturePlatform platform) {
  switch (platform) {
    case CPUTemperaturePlatform::appleM1Family: return &appleM1CPUCoreKeys();
    case CPUTemperaturePlatform::appleM2Family: return &appleM2CPUCoreKeys();
    case CPUTemperaturePlatform::appleM3Family: return &appleM3CPUCoreKeys();
    case CPUTemperaturePlatform::appleM4Family: return &appleM4CPUCoreKeys();
    // Both families share one table, so telling them apart does not change which keys count as
    // cores.
    case CPUTemperaturePlatform::appleM4ProFamily:
    case CPUTemperaturePlatform::appleM4MaxFamily: return &appleM4ProMaxCPUCoreKeys();
    case CPUTemperaturePlatform::appleM5Family: return &appleM5CPUCoreKeys();
    case CPUTemperaturePlatform::unmappedAppleSilicon:
    case CPUTemperaturePlatform::generic: return nullptr;
  }
  return nullptr;
}

const KeySet& appleM1CPUCoreKeys() {
  // The set stores views, not copies; that holds because string literals live as long as the
  // program.
  static const KeySet keys{"Tp09", "Tp0T", "Tp01", "Tp05", "Tp0D", "Tp0H", "Tp0L", "Tp0P", "Tp0X", "Tp0b",
                           "Tp2a", "Tp3a", "Tp4a", "Tp5a", "Tp7a", "Tp8a", "Tp9a", "Te0a", "Te3a"};
  return keys;
}

const KeySet& appleM2CPUCoreKeys() {
  static const KeySet keys{"Tp1h", "Tp1t", "Tp1p", "Tp1l", "Tp01", "Tp05",
                           "Tp09", "Tp0D", "Tp0X", "Tp0b", "Tp0f", "Tp0j"};
  return keys;
}

const KeySet& appleM3CPUCoreKeys() {
  static const KeySet keys{"Te05", "Te0L", "Te0P", "Te0S", "Tf04", "Tf09", "Tf0A", "Tf0B",
                           "Tf0D", "Tf0E", "Tf44", "Tf49", "Tf4A", "Tf4B", "Tf4D", "Tf4E"};
  return keys;
}

const KeySet& appleM4CPUCoreKeys() {
  static const KeySet keys{"Te05", "Te0S", "Te09", "Te0H", "Tp01", "Tp05",
                           "Tp09", "Tp0D", "Tp0V", "Tp0Y", "Tp0b", "Tp0e"};
  return keys;
}

const KeySet& appleM4ProMaxCPUCoreKeys() {
  static const KeySet keys{"Tex0", "Tex1", "Tex2", "Tex3", "Tpx0", "Tpx1", "Tpx2", "Tpx3",
                           "Tpx4", "Tpx5", "Tpx8", "Tpx9", "TpxA", "TpxB", "TpxC", "TpxD"};
  return keys;
}

const KeySet& appleM5CPUCoreKeys() {
  static const KeySet keys{"Tp00", "Tp04", "Tp08", "Tp0C", "Tp0G", "Tp0K", "Tp0O", "Tp0R", "Tp0U",
                           "Tp0X", "Tp0a", "Tp0d", "Tp0g", "Tp0j", "Tp0m", "Tp0p", "Tp0u", "Tp0y"};
  return keys;
}

CPUTemperaturePlatform platform(std::optional<std::string_view> brandString) {
  const std::string_view brand = trimmed(brandString.value_or(""));
  // Must come before the tests below, where this brand would match "Apple " and become
  // unmappedAppleSilicon.
  if (brand == "Apple A18 Pro") return CPUTemperaturePlatform::generic;
  constexpr std::string_view prefix = "Apple M";
  if (brand.starts_with(prefix) && brand.size() > prefix.size()) {
    const char digit = brand[prefix.size()];
    const bool endsAfterDigit = brand.size() == prefix.size() + 1;
    // The digit has to stand alone: "Apple M3 Max" is the M3 family, while "Apple M10" has a 0
    // after the 1 and falls through to unmappedAppleSilicon. Testing endsAfterDigit first keeps
    // the index inside the text.
    const bool blankAfterDigit =
        !endsAfterDigit && (brand[prefix.size() + 1] == ' ' || brand[prefix.size() + 1] == '\t');
    if (digit >= '1' && digit <= '5' && (endsAfterDigit || blankAfterDigit)) {
      switch (digit) {
        case '1': return CPUTemperaturePlatform::appleM1Family;
        case '2': return CPUTemperaturePlatform::appleM2Family;
        case '3': return CPUTemperaturePlatform::appleM3Family;
        case '4':
          // Needs the exact brand, so "Apple M4 Max" gives appleM4Family here; only the
          // four-argument overload can turn it into appleM4MaxFamily.
          return brand == "Apple M4 Pro" ? CPUTemperaturePlatform::appleM4ProFamily
                                         : CPUTemperaturePlatform::appleM4Family;
        // Only '5' gets here, since the range test above let through '1' to '5' alone.
        default: return CPUTemperaturePlatform::appleM5Family;
      }
    }
  }
  // "Apple M6" ends up unmapped; an empty brand or one from another maker is generic.
  return brand.starts_with("Apple ") ? CPUTemperaturePlatform::unmappedAppleSilicon
                                     : CPUTemperaturePlatform::generic;
}

CPUTemperaturePlatform platform(std::optional<std::string_view> brandString,
                                std::optional<std::string_view> modelIdentifier,
                                std::optional<int64_t> performanceCoreCount,
                                std::optional<int64_t> efficiencyCoreCount) {
  const CPUTemperaturePlatform base = platform(brandString);
  // An absent model compares unequal to the text, so it also keeps the base family.
  if (!brandString || trimmed(*brandString) != kM4Max || modelIdentifier != "Mac16,5") return base;
  // A core count that could not be read equals neither number, so the result stays appleM4Family.
  if (performanceCoreCount == 10 && efficiencyCoreCount == 4) return CPUTemperaturePlatform::appleM4MaxFamily;
  return base;
}

CPUTemperaturePlatform currentPlatform() {
  const auto brand = sysctlString("machdep.cpu.brand_string");
  // Passing the missing brand on to platform would give generic instead, where CPU readings are
  // used without a core table.
  if (!brand) return CPUTemperaturePlatform::unmappedAppleSilicon;
  // The model and core counts matter only for the one M4 Max configuration.
  if (trimmed(*brand) != kM4Max) return platform(*brand, std::nullopt, std::nullopt, std::nullopt);
  const auto model = sysctlString("hw.model");
  // The view points into the local model string, which outlives the call.
  return platform(*brand, model ? std::optional<std::string_view>(*model) : std::nullopt,
                  sysctlInteger("hw.perflevel0.physicalcpu"), sysctlInteger("hw.perflevel1.physicalcpu"));
}

bool isIntelCPUTemperatureKey(std::string_view name) {
  // TC0P proximity, TC0D/TC0E/TC0F die, TC0H heatsink, TC1C... cores, TCXC the package
  // through PECI; TCGC (the integrated GPU) and TCSA (system agent) are not CPU.
  if (name.size() != 4 || !name.starts_with("TC")) return false;
  // Safe to index because the length was checked to be 4. "TC0P" passes with '0' and 'P'; "TCGC"
  // fails on its third character, and "TC0c" on its lowercase fourth.
  const char third = name[2];
  const char fourth = name[3];
  return ((third >= '0' && third <= '9') || third == 'X') && fourth >= 'A' && fourth <= 'Z';
}

bool isIntelGPUTemperatureKey(std::string_view name) {
  // "TCGC" is named separately because it carries the CPU prefix; the CPU test turns it down, so
  // no key is counted as both.
  return (name.size() == 4 && name.starts_with("TG")) || name == "TCGC";
}

bool isCPUTemperatureKey(std::string_view name, CPUTemperaturePlatform platform) {
  // Tested before the platform, so these prefixes count on every family, generic and unmapped
  // included.
  if (name.starts_with("Tp") || name.starts_with("Te")) return true;
  // Intel Macs name no Apple chip family, so their keys count only on generic.
  if (platform == CPUTemperaturePlatform::generic) return isIntelCPUTemperatureKey(name);
  // The M3 core table holds "Tf" keys such as "Tf04"; on any other family that prefix is not taken
  // as CPU.
  return platform == CPUTemperaturePlatform::appleM3Family && name.starts_with("Tf");
}

bool isGPUTemperatureKey(std::string_view name, CPUTemperaturePlatform platform) {
  if (name.starts_with("Tg")) return true;
  return platform == CPUTemperaturePlatform::generic && isIntelGPUTemperatureKey(name);
}

bool isCPUCoreKey(std::string_view name, CPUTemperaturePlatform platform) {
  const KeySet* keys = cpuCoreKeys(platform);
  // The null check covers families without a table. Matching is by exact text, so on M1 "Tp0b" is
  // a core key and "Tp0B" is not.
  return keys != nullptr && keys->contains(name);
}

// Lets a caller tell a family without a table from a key that is not in it, as isCPUCoreKey
// answers false to both.
bool hasCPUCoreSet(CPUTemperaturePlatform platform) { return cpuCoreKeys(platform) != nullptr; }

}  // namespace TemperatureSensorSelector

}  // namespace oxmere::helper
