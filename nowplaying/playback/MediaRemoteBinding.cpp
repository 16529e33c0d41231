#include "nowplaying/playback/MediaRemoteBinding.h"

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>

#include <filesystem>

namespace {

constexpr const char* kPathVariable = "OXMERE_MEDIAREMOTE_PATH";
constexpr const char* kFrameworkFile = "MediaRemote.framework/MediaRemote";

// The directory of the binary this code was linked into: dladdr on our own code.
std::filesystem::path ownDirectory() {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&ownDirectory), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  std::error_code error;
  std::filesystem::path binary;
  if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    binary = std::filesystem::absolute(map->l_name, error);
  } else {
    // Linked into the program itself, whose recorded name is only argv[0].
    binary = std::filesystem::read_symlink("/proc/self/exe", error);
  }
  return error ? std::filesystem::path() : binary.lexically_normal().parent_path();
}

}  // namespace

std::string MediaRemoteBinding::frameworkPath() {
  // secure_getenv: a privileged process must not load a library its caller picked.
  const char* chosen = ::secure_getenv(kPathVariable);
  if (chosen != nullptr && *chosen != '\0') return chosen;
  return (ownDirectory() / kFrameworkFile).string();
}

void* MediaRemoteBinding::open() {
  const std::string path = frameworkPath();
  return ::dlopen(path.c_str(), RTLD_LAZY);
}

void* MediaRemoteBinding::handle() {
  static void* const shared = open();
  return shared;
}

void* MediaRemoteBinding::lookup(void* handle, const char* name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  return ::dlsym(handle, name);
}

std::optional<std::string> MediaRemoteBinding::stringConstant(const char* name) {
  void* symbol = lookup(handle(), name);
  if (symbol == nullptr) return std::nullopt;
  const char* value = *static_cast<const char* const*>(symbol);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
