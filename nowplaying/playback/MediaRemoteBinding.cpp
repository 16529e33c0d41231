/*
 * Locates and opens the media framework and looks up its symbols by name. Failure at any step
 * travels on as a null handle, a null symbol or an empty optional, so callers test for absence and
 * nothing throws for a missing symbol.
 */
#include "nowplaying/playback/MediaRemoteBinding.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/foundation/BinaryLocation.h"

namespace oxmere::nowplaying {

namespace {

constexpr const char* kPathVariable = "OXMERE_MEDIAREMOTE_PATH";
constexpr const char* kFrameworkFile = "MediaRemote.framework/MediaRemote";

// The directory of the binary this code was linked into.
std::filesystem::path ownDirectory() {
  // The function's own address identifies the binary it was linked into.
  return platform::foundation::directoryOfBinaryHolding(reinterpret_cast<const void*>(&ownDirectory));
}

}  // namespace

std::string MediaRemoteBinding::frameworkPath() {
  // secure_getenv: a privileged process must not load a library its caller picked.
  const char* chosen = ::secure_getenv(kPathVariable);
  if (chosen != nullptr && *chosen != '\0') return chosen;
  return (ownDirectory() / kFrameworkFile).string();
}

MediaRemoteBinding MediaRemoteBinding::open(const std::string& path) {
  // A failed dlopen gives null, which the binding keeps as its handle.
  return MediaRemoteBinding(::dlopen(path.c_str(), RTLD_LAZY));
}

void* MediaRemoteBinding::lookup(void* handle, const char* name) {
  // In glibc a null handle is RTLD_DEFAULT, so dlsym would search the whole process.
  if (handle == nullptr || name == nullptr) return nullptr;
  return ::dlsym(handle, name);
}

std::optional<std::string> MediaRemoteBinding::stringConstant(const char* name) const {
  void* symbol = lookup(handle_, name);
  if (symbol == nullptr) return std::nullopt;
  // dlsym gives the address of the pointer variable, hence one dereference to reach the text.
  const char* value = *static_cast<const char* const*>(symbol);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace oxmere::nowplaying
