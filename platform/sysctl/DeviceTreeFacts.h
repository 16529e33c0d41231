#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysctl/Sysctl.h"

namespace oxmere::platform::sysctl {

// The machine's names as sysctl reports them on a Mac, read from Linux.
struct MachineFacts {
  std::optional<std::string> brand;     // "machdep.cpu.brand_string", e.g. "Apple M1 Pro"
  std::optional<std::string> model;     // "hw.model"
  std::optional<int> performanceCores;  // "hw.perflevel0.physicalcpu"
  std::optional<int> efficiencyCores;   // "hw.perflevel1.physicalcpu"
};

// The chip's marketing name ("M1", "M2 Max", ...) from the device tree's root
// `compatible` strings ("apple,t6001", ...), or none for a SoC not in the table.
std::optional<std::string> appleChipName(const std::vector<std::string>& compatibles);

// Apple Silicon: the device tree under `sysfsRoot`/firmware/devicetree/base
// (root `compatible` and `model`, the cpu nodes' core kinds). Intel Macs and
// anything without that tree: `procRoot`/cpuinfo's model name and the DMI
// product name. Names that cannot be found stay none.
MachineFacts readMachineFacts(const std::filesystem::path& sysfsRoot = "/sys",
                              const std::filesystem::path& procRoot = "/proc");

// A Reader answering the four names from `facts` (unknown names: ENOENT).
Reader factsReader(MachineFacts facts);

}  // namespace oxmere::platform::sysctl
