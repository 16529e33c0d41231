// nowplaying [--format TEMPLATE] get|watch|watch-all: a host for libPerlwickNowPlaying.
// Loads the library from ../lib next to this program and calls the export that
// matches the mode; the library then owns standard input and output. With
// --format the library runs in a child whose JSON lines the host turns into
// readable lines (see ReadableFormat.h), one per change.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tools/nowplaying/ReadableFormat.h"

namespace {

constexpr int kUsageError = 2;

// Asked for, the usage goes to standard output and is no error.
int usage(bool asked = false) {
  std::string fields;
  for (const auto& f : ReadableFormat::fields()) fields += " {" + f + "}";
  std::fprintf(asked ? stdout : stderr,
               "usage: nowplaying get|watch|watch-all\n"
               "       nowplaying --format TEMPLATE get|watch|watch-all\n"
               "       nowplaying --help\n"
               "  TEMPLATE fields:%s\n",
               fields.c_str());
  return asked ? 0 : kUsageError;
}

// Runs `entry` in a child with its standard output on a pipe and prints the
// readable form of each line that changes what is shown. The child's exit
// status becomes ours.
int runFormatted(void (*entry)(), const ReadableFormat& format) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    entry();
    std::exit(0);
  }
  ::close(fds[1]);
  ::close(STDIN_FILENO);  // the child reads the commands
  std::string buffer, shown;
  bool first = true;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      auto line = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
      if (line.is_object() && line.contains("error") && line["error"].is_string()) {
        std::fprintf(stderr, "nowplaying: %s\n", line["error"].get<std::string>().c_str());
        continue;
      }
      auto text = format.render(line);
      if (!text || (!first && *text == shown)) continue;
      first = false;
      shown = *text;
      std::printf("%s\n", text->c_str());
      std::fflush(stdout);
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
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
  std::optional<ReadableFormat> format;
  int at = 1;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h"))
    return usage(true);
  if (argc == 4 && std::string_view(argv[1]) == "--format") {
    std::string error;
    format = ReadableFormat::parse(argv[2], error);
    if (!format) {
      std::fprintf(stderr, "nowplaying: --format: %s\n", error.c_str());
      return usage();
    }
    at = 3;
  } else if (argc != 2) {
    return usage();
  }
  const char* symbol = exportFor(argv[at]);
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
  if (format) return runFormatted(entry, *format);
  entry();
  return 0;
}
