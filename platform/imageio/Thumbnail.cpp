#include "platform/imageio/Thumbnail.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "platform/foundation/BinaryLocation.h"
#include "platform/imageio/ThumbnailModule.h"

namespace oxmere::platform::imageio {
namespace {

// The directory of the binary this code was linked into.
std::filesystem::path ownDirectory() {
  return platform::foundation::directoryOfBinaryHolding(reinterpret_cast<const void*>(&ownDirectory));
}

// Opened once, on the first thumbnail, and kept: the image library keeps threads and
// caches of its own that must never be unloaded under them.
ThumbnailModuleEntry moduleEntry() {
  static const ThumbnailModuleEntry entry = []() -> ThumbnailModuleEntry {
    const auto directory = ownDirectory();
    if (directory.empty()) return nullptr;
    for (const auto& candidate :
         {directory / thumbnailModuleFile, directory / ".." / "lib" / thumbnailModuleFile}) {
      const std::string path = candidate.lexically_normal().string();
      if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
        return reinterpret_cast<ThumbnailModuleEntry>(::dlsym(module, thumbnailModuleEntry));
      }
    }
    return nullptr;
  }();
  return entry;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> jpegThumbnail(std::span<const std::uint8_t> bytes,
                                                       const std::function<bool()>& cancelled) {
  // Refused input never loads the module.
  if (bytes.empty() || bytes.size() > maximumSourceBytes) return std::nullopt;
  const ThumbnailModuleEntry entry = moduleEntry();
  if (entry == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (!entry(bytes, cancelled, out)) return std::nullopt;
  return out;
}

}  // namespace oxmere::platform::imageio
