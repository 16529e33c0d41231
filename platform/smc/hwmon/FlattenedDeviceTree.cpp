/*
 * Converts between a flattened device tree blob and a list of nodes that keeps tree order. The
 * parser checks the header, then walks the structure block token by token with a stack of open
 * nodes, building each path from its parent's; a malformed blob gives no nodes at all rather than
 * a partial list. The encoder does the reverse, working out from the paths alone where nodes end.
 * Both rely on big-endian 32-bit words and on 4-byte alignment inside the structure block.
 */
#include "platform/smc/hwmon/FlattenedDeviceTree.h"

#include <cstring>
#include <set>

namespace oxmere::platform::smc::hwmon {
namespace {

constexpr std::uint32_t magic = 0xd00dfeed;
constexpr std::uint32_t beginNode = 1, endNode = 2, property = 3, nop = 4, end = 9;
constexpr std::size_t headerSize = 40;

// Compares the offset first so that the subtraction cannot wrap. Bytes are big-endian: d0 0d fe ed
// loads as 0xd00dfeed.
std::optional<std::uint32_t> load32(const std::string& blob, std::size_t offset) {
  if (offset > blob.size() || blob.size() - offset < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(blob[offset + i]);
  return value;
}

void append32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void padTo4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
std::size_t aligned(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

std::string join(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// "/soc/smc@0" gives "/soc" and "/soc" gives "/". The root is its own parent here, so callers must
// treat it apart.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<std::vector<DeviceTreeNode>> parseFlattenedDeviceTree(const std::string& blob) {
  if (load32(blob, 0) != magic) return std::nullopt;
  const auto total = load32(blob, 4), structOffset = load32(blob, 8), stringsOffset = load32(blob, 12);
  const auto stringsSize = load32(blob, 32), structSize = load32(blob, 36);
  // The sums are widened to size_t, as two 32-bit values could wrap and slip under the total.
  if (!total || !structOffset || !stringsOffset || !stringsSize || !structSize || *total > blob.size() ||
      *structOffset + std::size_t{*structSize} > *total ||
      *stringsOffset + std::size_t{*stringsSize} > *total)
    return std::nullopt;
  const std::string strings = blob.substr(*stringsOffset, *stringsSize);

  std::vector<DeviceTreeNode> nodes;
  std::vector<std::size_t> open;  // indexes into nodes
  std::set<std::string> paths;
  std::size_t at = *structOffset;
  // Cannot wrap in 32 bits: the check above has bounded the sum by the total size.
  const std::size_t stop = *structOffset + *structSize;
  while (at < stop) {
    const auto token = load32(blob, at);
    if (!token) return std::nullopt;
    at += 4;
    if (*token == beginNode) {
      const auto nul = blob.find('\0', at);
      if (nul == std::string::npos || nul >= stop) return std::nullopt;
      const std::string name = blob.substr(at, nul - at);
      // The name's NUL is counted before rounding: "smc@0" starting at 60 has its NUL at 65, so
      // the next token is at 68.
      at = aligned(nul + 1);
      // A name holding '/' or an unnamed child would read as another node's path.
      if (!open.empty() && (name.empty() || name.find('/') != std::string::npos)) return std::nullopt;
      if (open.empty() && !nodes.empty()) return std::nullopt;  // a second root
      const std::string path = open.empty() ? "/" : join(nodes[open.back()].path, name);
      if (!paths.insert(path).second) return std::nullopt;  // two nodes of one path
      nodes.push_back({path, {}});
      // Indexes are kept instead of pointers because push_back may move the nodes.
      open.push_back(nodes.size() - 1);
    } else if (*token == endNode) {
      if (open.empty()) return std::nullopt;
      open.pop_back();
    } else if (*token == property) {
      const auto length = load32(blob, at), nameOffset = load32(blob, at + 4);
      if (!length || !nameOffset || open.empty() || *nameOffset >= strings.size()) return std::nullopt;
      at += 8;
      if (at + *length > stop) return std::nullopt;
      // Reads up to the name's NUL; a last name without one ends at the terminator std::string
      // itself supplies.
      const std::string name(strings.c_str() + *nameOffset);
      nodes[open.back()].properties[name] = blob.substr(at, *length);
      at = aligned(at + *length);
    } else if (*token == nop) {
      continue;
    } else if (*token == end) {
      // The end token counts only when every node is closed and there was a root.
      return open.empty() && !nodes.empty() ? std::optional(std::move(nodes)) : std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string encodeFlattenedDeviceTree(const std::vector<DeviceTreeNode>& nodes) {
  std::string structure, strings;
  std::map<std::string, std::uint32_t> nameOffsets;
  std::vector<std::string> open;
  // Closes nodes until the parent is on top. After "/", "/a" and "/a/b", the node "/c" closes
  // "/a/b" and "/a". An empty parent matches no path, so it closes everything.
  auto closeUntil = [&](const std::string& parent) {
    while (!open.empty() && open.back() != parent) {
      append32(structure, endNode);
      open.pop_back();
    }
  };
  for (const auto& node : nodes) {
    if (node.path == "/") {
      closeUntil("");
    } else {
      closeUntil(parentOf(node.path));
    }
    append32(structure, beginNode);
    structure += node.path == "/" ? "" : node.path.substr(node.path.rfind('/') + 1);
    structure.push_back('\0');
    padTo4(structure);
    for (const auto& [name, value] : node.properties) {
      // Each property name is stored once and shared by offset: "label" at 0 takes 6 bytes with
      // its NUL, so the next new name starts at 6.
      auto [it, added] = nameOffsets.emplace(name, static_cast<std::uint32_t>(strings.size()));
      if (added) strings += name + '\0';
      append32(structure, property);
      // The length is that of the unpadded value; the parser skips the padding by rounding.
      append32(structure, static_cast<std::uint32_t>(value.size()));
      append32(structure, it->second);
      structure += value;
      padTo4(structure);
    }
    open.push_back(node.path);
  }
  closeUntil("");
  append32(structure, end);

  // The structure block starts at 40 + 16 = 56, a multiple of 4, so padding done relative to its
  // own start also holds in the blob.
  const std::size_t reserveOffset = headerSize, structOffset = reserveOffset + 16;
  const std::size_t stringsOffset = structOffset + structure.size();
  std::string blob;
  append32(blob, magic);
  append32(blob, static_cast<std::uint32_t>(stringsOffset + strings.size()));
  append32(blob, static_cast<std::uint32_t>(structOffset));
  append32(blob, static_cast<std::uint32_t>(stringsOffset));
  append32(blob, static_cast<std::uint32_t>(reserveOffset));
  append32(blob, 17);  // version
  append32(blob, 16);  // last compatible version
  append32(blob, 0);   // boot cpu
  append32(blob, static_cast<std::uint32_t>(strings.size()));
  append32(blob, static_cast<std::uint32_t>(structure.size()));
  blob.append(16, '\0');  // empty memory reservation map
  return blob + structure + strings;
}

// The pointers refer into `nodes` and are valid only while that vector lives unchanged. The root
// is left out, since parentOf would make it its own child.
std::vector<const DeviceTreeNode*> childrenOf(const std::vector<DeviceTreeNode>& nodes,
                                              const std::string& parent) {
  std::vector<const DeviceTreeNode*> children;
  for (const auto& node : nodes)
    if (node.path != "/" && parentOf(node.path) == parent) children.push_back(&node);
  return children;
}

std::string propertyString(const std::string& raw) { return std::string(raw.c_str()); }

}  // namespace oxmere::platform::smc::hwmon
