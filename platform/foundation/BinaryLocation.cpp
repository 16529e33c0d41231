/*
 * Asks the dynamic linker which loaded object covers an address and derives that object's
 * directory from its path.
 */
#include "platform/foundation/BinaryLocation.h"

#include <dlfcn.h>
#include <link.h>

namespace oxmere::platform::foundation {

std::filesystem::path directoryOfBinaryHolding(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return {};
  std::error_code error;
  std::filesystem::path binary;
  if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    binary = std::filesystem::absolute(map->l_name, error);
  } else {
    // The program itself, whose recorded name is only argv[0].
    binary = std::filesystem::read_symlink("/proc/self/exe", error);
  }
  // Both path lookups report failure through `error` instead of throwing, and either failure ends
  // as an empty path.
  return error ? std::filesystem::path() : binary.lexically_normal().parent_path();
}

}  // namespace oxmere::platform::foundation
