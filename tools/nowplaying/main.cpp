// nowplaying get|watch|watch-all: a host for libPerlwickNowPlaying. Loads the library
// from ../lib next to this program and calls the export that matches the mode; the
// library then owns standard input and output.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr int kUsageError = 2;

int usage() {
  std::fprintf(stderr, "usage: nowplaying get|watch|watch-all\n");
  return kUsageError;
}

const char* exportFor(std::string_view mode) {
  if (mode == "get") return "oxmere_now_playing_get";
  if (mode == "watch") return "oxmere_now_playing_watch";
  if (mode == "watch-all") return "oxmere_now_playing_watch_all";
  return nullptr;
}

std::filesystem::path libraryPath() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path() / ".." / "lib" / "libPerlwickNowPlaying.so";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  const char* symbol = exportFor(argv[1]);
  if (symbol == nullptr) return usage();

  const std::string path = libraryPath().lexically_normal().string();
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "nowplaying: cannot load %s: %s\n", path.c_str(), reason ? reason : "unknown error");
    return 1;
  }
  auto* entry = reinterpret_cast<void (*)()>(::dlsym(library, symbol));
  if (entry == nullptr) {
    std::fprintf(stderr, "nowplaying: %s has no %s\n", path.c_str(), symbol);
    return 1;
  }
  entry();
  return 0;
}
