// Outside bytes through the flattened device tree reader and the property
// reads the SMC driver's keys come from (the kernel hands the blob over, but a
// user's overlay goes into it): nothing crashes, a tree that reads has a root
// first and its parents before their children, string properties stop at the
// first NUL, and a tree that reads writes out to one that reads the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/smc/hwmon/FlattenedDeviceTree.h"

using namespace oxmere;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fdt_fuzzer: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::smc::hwmon;
  const std::string blob(reinterpret_cast<const char*>(data), size);
  const auto nodes = parseFlattenedDeviceTree(blob);
  if (!nodes) return 0;
  check(!nodes->empty() && (*nodes)[0].path == "/", "a tree without its root first");
  std::size_t children = 0;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const auto& node = (*nodes)[i];
    check(!node.path.empty() && node.path[0] == '/', "a node path not from the root");
    for (const auto& [name, raw] : node.properties) {
      const std::string text = propertyString(raw);
      check(text.size() <= raw.size() && text.find('\0') == std::string::npos, "a string past its NUL");
    }
    children += childrenOf(*nodes, node.path).size();
  }
  check(children + 1 == nodes->size(), "a node that is nobody's child");
  const auto again = parseFlattenedDeviceTree(encodeFlattenedDeviceTree(*nodes));
  check(again.has_value() && again->size() == nodes->size(), "a tree that does not read back");
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    check((*again)[i].path == (*nodes)[i].path, "a node path changed on the way back");
    check((*again)[i].properties == (*nodes)[i].properties, "properties changed on the way back");
  }
  return 0;
}
