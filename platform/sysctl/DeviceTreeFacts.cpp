/*
 * Collects a machine's brand, model and core counts from Linux system files and serves them
 * through a reader shaped like sysctlbyname. readMachineFacts tries the device tree first and
 * turns to cpuinfo and the DMI product name when no listed Apple chip is found there. factsReader
 * then owns a copy of the result, so queries read no files. A fact that was not found stays empty
 * and is answered with ENOENT.
 */
#include "platform/sysctl/DeviceTreeFacts.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

namespace oxmere::platform::sysctl {
namespace fs = std::filesystem;
namespace {

// None means the file could not be opened; an empty file gives an empty string instead.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A device tree string list property ("a\0b\0").
std::vector<std::string> stringList(const std::string& raw) {
  std::vector<std::string> list;
  std::string item;
  std::istringstream in(raw);
  // Splitting at NUL turns "a\0b\0" into "a" and "b". Empty items are dropped, so callers can
  // treat an empty list as having no value.
  while (std::getline(in, item, '\0'))
    if (!item.empty()) list.push_back(item);
  return list;
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\n");
  const auto last = text.find_last_not_of(" \t\n");
  // Text made only of blanks has no first position, and substr would throw if it were given npos
  // as its start.
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Core kinds by the cpu nodes' compatible strings.
const std::set<std::string_view> performanceCores{"apple,firestorm", "apple,avalanche", "apple,everest"};
const std::set<std::string_view> efficiencyCores{"apple,icestorm", "apple,blizzard", "apple,sawtooth"};

// Writes both counts or neither, so a reader of the facts does not see one without the other.
void readAppleCores(const fs::path& base, MachineFacts& facts) {
  int performance = 0, efficiency = 0;
  bool unknown = false;
  std::error_code error;
  // The error_code overloads make a missing cpus directory end the loop rather than throw.
  for (fs::directory_iterator it(base / "cpus", error), last; !error && it != last; it.increment(error)) {
    // Only nodes such as "cpu@100" are cores; a sibling such as "cpu-map" must not be counted or
    // make the result unknown.
    if (it->path().filename().string().rfind("cpu@", 0) != 0) continue;
    const auto compatible = readFile(it->path() / "compatible");
    const auto kinds = compatible ? stringList(*compatible) : std::vector<std::string>{};
    // The first string decides the kind. A core without a readable list gets an empty kind, which
    // is in neither set and so discards the counts.
    const std::string kind = kinds.empty() ? "" : kinds.front();
    if (performanceCores.contains(kind)) {
      ++performance;
    } else if (efficiencyCores.contains(kind)) {
      ++efficiency;
    } else {
      unknown = true;
    }
  }
  // A core of a kind we cannot place would make both counts wrong.
  if (unknown || performance + efficiency == 0) return;
  facts.performanceCores = performance;
  facts.efficiencyCores = efficiency;
}

std::optional<std::string> cpuinfoModelName(const fs::path& procRoot) {
  std::ifstream in(procRoot / "cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    // The first such line with a colon wins: "model name : X" gives "X".
    if (colon != std::string::npos) return trimmed(line.substr(colon + 1));
  }
  return std::nullopt;
}

// A null oldp asks for the size alone. A buffer shorter than the value fails with ENOMEM, with
// nothing copied and *oldlenp unchanged.
int copyOut(const void* value, std::size_t size, void* oldp, std::size_t* oldlenp) {
  if (!oldlenp) {
    errno = EINVAL;
    return -1;
  }
  if (oldp) {
    if (*oldlenp < size) {
      errno = ENOMEM;
      return -1;
    }
    std::memcpy(oldp, value, size);
  }
  *oldlenp = size;
  return 0;
}

}  // namespace

std::optional<std::string> appleChipName(const std::vector<std::string>& compatibles) {
  static const std::map<std::string_view, std::string_view> chips{
      {"apple,t8103", "M1"},       {"apple,t6000", "M1 Pro"},   {"apple,t6001", "M1 Max"},
      {"apple,t6002", "M1 Ultra"}, {"apple,t8112", "M2"},       {"apple,t6020", "M2 Pro"},
      {"apple,t6021", "M2 Max"},   {"apple,t6022", "M2 Ultra"}, {"apple,t8122", "M3"},
      {"apple,t6030", "M3 Pro"},   {"apple,t6031", "M3 Max"},   {"apple,t6034", "M3 Max"},
      {"apple,t8132", "M4"},       {"apple,t6040", "M4 Pro"},   {"apple,t6041", "M4 Max"},
  };
  // The order of the input decides, not that of the table: for a board name followed by
  // "apple,t6001", the first lookup misses and the second gives "M1 Max".
  for (const auto& compatible : compatibles)
    if (const auto found = chips.find(compatible); found != chips.end()) return std::string(found->second);
  return std::nullopt;
}

MachineFacts readMachineFacts(const fs::path& sysfsRoot, const fs::path& procRoot) {
  MachineFacts facts;
  const fs::path base = sysfsRoot / "firmware" / "devicetree" / "base";
  if (const auto compatible = readFile(base / "compatible")) {
    if (const auto chip = appleChipName(stringList(*compatible))) {
      facts.brand = "Apple " + *chip;
      if (const auto model = readFile(base / "model"); model && !stringList(*model).empty())
        facts.model = stringList(*model).front();
      readAppleCores(base, facts);
      // Returning here keeps cpuinfo and DMI out of it once the chip is known, even if the model
      // or the core counts were not found.
      return facts;
    }
  }
  facts.brand = cpuinfoModelName(procRoot);
  if (const auto product = readFile(sysfsRoot / "class" / "dmi" / "id" / "product_name")) {
    const auto name = trimmed(*product);
    if (!name.empty()) facts.model = name;
  }
  return facts;
}

Reader factsReader(MachineFacts facts) {
  return [facts = std::move(facts)](const char* name, void* oldp, std::size_t* oldlenp) -> int {
    // A null name becomes an empty one, which matches no entry below and ends in ENOENT.
    const std::string_view asked = name ? name : "";
    auto text = [&](const std::optional<std::string>& value) {
      if (!value) {
        errno = ENOENT;
        return -1;
      }
      // The extra byte is the terminating NUL, so "Apple M1" reports a size of 9.
      return copyOut(value->c_str(), value->size() + 1, oldp, oldlenp);
    };
    auto number = [&](const std::optional<int>& value) {
      if (!value) {
        errno = ENOENT;
        return -1;
      }
      // Callers receive exactly four bytes, whatever the width of int.
      const std::int32_t whole = *value;
      return copyOut(&whole, sizeof whole, oldp, oldlenp);
    };
    if (asked == "machdep.cpu.brand_string") return text(facts.brand);
    if (asked == "hw.model") return text(facts.model);
    if (asked == "hw.perflevel0.physicalcpu") return number(facts.performanceCores);
    if (asked == "hw.perflevel1.physicalcpu") return number(facts.efficiencyCores);
    errno = ENOENT;
    return -1;
  };
}

}  // namespace oxmere::platform::sysctl
