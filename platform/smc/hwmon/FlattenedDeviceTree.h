#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace oxmere::platform::smc::hwmon {

// The flattened device tree blob the boot loader handed to the kernel
// (/sys/firmware/fdt). Its node order is the order drivers walk children in,
// which directory listings of /sys/firmware/devicetree do not keep.
struct DeviceTreeNode {
  std::string path;                               // "/" for the root, "/soc/smc@0/hwmon" below it
  std::map<std::string, std::string> properties;  // raw property bytes
};

// The nodes of `blob` in tree order, or none when it is not a valid blob.
std::optional<std::vector<DeviceTreeNode>> parseFlattenedDeviceTree(const std::string& blob);

// A blob holding `nodes`, which must be in tree order with every parent before
// its children (used by the stand-in driver and by tests).
std::string encodeFlattenedDeviceTree(const std::vector<DeviceTreeNode>& nodes);

// The children of `parent` among `nodes`, in tree order.
std::vector<const DeviceTreeNode*> childrenOf(const std::vector<DeviceTreeNode>& nodes,
                                              const std::string& parent);

// A string property: its bytes up to the first NUL.
std::string propertyString(const std::string& raw);

}  // namespace oxmere::platform::smc::hwmon
