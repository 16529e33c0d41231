// nowplaying: a host for libPerlwickNowPlaying.
//
//   nowplaying [--format TEMPLATE|json [--text T] [--tooltip T]] get|watch|watch-all
//   nowplaying [--player NAME] toggle|play|pause|next|previous|seek SECONDS
//
// Loads the library from ../lib next to this program and calls the export that
// matches the mode; the library then owns standard input and output. With
// --format the library runs in a child whose JSON lines the host turns into
// readable lines or status-bar objects, one per change. A command runs a watch in
// this process and speaks its command lines (see OneShotCommand.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"
#include "tools/nowplaying/OneShotCommand.h"
#include "tools/nowplaying/ReadableFormat.h"
#include "tools/nowplaying/StatusBarFormat.h"

namespace oxmere::nowplaying_host {

namespace {

using json = nlohmann::json;
using platform::foundation::UniqueFd;

constexpr int kUsageError = 2;
// A command's whole exchange; the watch's own waits (the first read, the fresh read
// that validates, the player's reply) add up to a few seconds at most.
constexpr auto kCommandDeadline = std::chrono::seconds(15);

// Asked for, the usage goes to standard output and is no error.
int usage(bool asked = false) {
  std::string fields;
  for (const auto& f : ReadableFormat::fields()) fields += " {" + f + "}";
  std::fprintf(asked ? stdout : stderr,
               "usage: nowplaying get|watch|watch-all\n"
               "       nowplaying --format TEMPLATE get|watch|watch-all\n"
               "       nowplaying --format json [--text TEMPLATE] [--tooltip TEMPLATE] get|watch|watch-all\n"
               "       nowplaying [--player NAME] toggle|play|pause|next|previous|seek [+|-]SECONDS\n"
               "       nowplaying --help\n"
               "  TEMPLATE fields:%s\n",
               fields.c_str());
  return asked ? 0 : kUsageError;
}

struct Options {
  std::optional<std::string> format, text, tooltip, player;
  std::vector<std::string> words;  // the mode or command and its argument
};

// Options first, then the mode or command words; nothing for a malformed line.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  int at = 1;
  for (; at < argc && std::string_view(argv[at]).rfind("--", 0) == 0; at += 2) {
    const std::string_view name = argv[at];
    std::optional<std::string>* slot = name == "--format"    ? &options.format
                                       : name == "--text"    ? &options.text
                                       : name == "--tooltip" ? &options.tooltip
                                       : name == "--player"  ? &options.player
                                                             : nullptr;
    if (slot == nullptr || slot->has_value() || at + 1 >= argc) return std::nullopt;
    *slot = argv[at + 1];
  }
  for (; at < argc; ++at) options.words.emplace_back(argv[at]);
  if (options.words.empty()) return std::nullopt;
  return options;
}

std::optional<ReadableFormat> parseTemplate(const char* option, const std::string& text) {
  std::string error;
  auto format = ReadableFormat::parse(text, error);
  if (!format) std::fprintf(stderr, "nowplaying: %s: %s\n", option, error.c_str());
  return format;
}

// Reads whole lines from `fd` and hands each to `take`, which answers false to stop.
// False when `fd` ended or `deadline` passed first.
bool readLines(int fd, std::string& buffer, const std::function<bool(const std::string&)>& take,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  char chunk[65536];
  for (;;) {
    for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!take(line)) return true;
    }
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd in{fd, POLLIN, 0};
      const int ready = left.count() > 0
                            ? platform::foundation::pollDescriptors(&in, 1, static_cast<int>(left.count()))
                            : 0;
      if (ready <= 0) return false;
    }
    const ssize_t n = platform::foundation::readSome(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

int waitFor(pid_t child) {
  int status = 0;
  platform::foundation::waitForChild(child, &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// `fd` moved above the standard descriptors: a host started with one of them closed
// would otherwise get its pipe there, and hand the child the wrong end.
UniqueFd aboveStandard(UniqueFd fd) {
  if (!fd || fd.get() > STDERR_FILENO) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

struct Pipe {
  UniqueFd read, write;
};

std::optional<Pipe> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  Pipe pipe{aboveStandard(UniqueFd(ends[0])), aboveStandard(UniqueFd(ends[1]))};
  if (!pipe.read || !pipe.write) return std::nullopt;
  return pipe;
}

// Runs `entry` in a child with its standard output on a pipe, whose reading end is
// stored in `output`.
pid_t startChild(void (*entry)(), UniqueFd& output) {
  auto out = makePipe();
  if (!out) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::dup2(out->write.get(), STDOUT_FILENO);
    out.reset();
    entry();
    std::exit(0);
  }
  output = std::move(out->read);
  return child;
}

using Render = std::function<std::optional<std::string>(const json&)>;

// What `render` makes of one output line, printed when it changes what is shown;
// error objects go to standard error.
class Printer {
 public:
  explicit Printer(const Render& render) : render_(render) {}
  bool operator()(const std::string& text) {
    auto line = json::parse(text, nullptr, false);
    if (line.is_object() && line.contains("error") && line["error"].is_string()) {
      std::fprintf(stderr, "nowplaying: %s\n", line["error"].get<std::string>().c_str());
      return true;
    }
    auto rendered = render_(line);
    if (!rendered || (shown_ && *rendered == *shown_)) return true;
    shown_ = *rendered;
    std::printf("%s\n", rendered->c_str());
    std::fflush(stdout);
    return true;
  }

 private:
  const Render& render_;
  std::optional<std::string> shown_;
};

// Prints, for each line of `entry`'s output that changes what is shown, what
// `render` makes of it. The child's exit status becomes ours.
int runFormatted(void (*entry)(), const Render& render) {
  UniqueFd output;
  const pid_t child = startChild(entry, output);
  if (child < 0) return 1;
  ::close(STDIN_FILENO);  // the child reads the commands
  std::string buffer;
  readLines(output.get(), buffer, Printer(render));
  output.reset();
  return waitFor(child);
}

// The one-shot read returns once it has written its line: it runs here, writing into
// a file in memory (a line with artwork can be far larger than a pipe holds), with
// no second process to start.
int runFormattedOnce(void (*entry)(), const Render& render) {
  const UniqueFd file = aboveStandard(UniqueFd(::memfd_create("nowplaying-get", MFD_CLOEXEC)));
  UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!file || !saved || ::dup2(file.get(), STDOUT_FILENO) < 0) return runFormatted(entry, render);
  entry();
  ::dup2(saved.get(), STDOUT_FILENO);
  saved.reset();
  std::string buffer;
  ::lseek(file.get(), 0, SEEK_SET);
  readLines(file.get(), buffer, Printer(render));
  return 0;
}

// What a finished exchange prints; status 0 when the command was sent (or there was
// nothing to do), 1 when not.
int report(const OneShotCommand::Finished& finished) {
  using Outcome = OneShotCommand::Outcome;
  switch (finished.outcome) {
    case Outcome::sent:
    case Outcome::alreadyThere: return 0;
    case Outcome::refused:
      std::fprintf(stderr,
                   "nowplaying: the command was not sent (the track changed, or the player refused it)\n");
      break;
    case Outcome::nothingPlaying: std::fprintf(stderr, "nowplaying: nothing playing\n"); break;
    case Outcome::noSuchPlayer:
      std::fprintf(stderr, "nowplaying: no player named \"%s\" has a track\n", finished.detail.c_str());
      break;
    case Outcome::failed: std::fprintf(stderr, "nowplaying: %s\n", finished.detail.c_str()); break;
  }
  return 1;
}

// Speaks the command's exchange: reads the watch's lines from `output`, writes what
// the command answers to `input`, until it ends, the watch's output ends, or the
// deadline passes.
OneShotCommand::Finished converse(OneShotCommand& command, int output, int input) {
  using Outcome = OneShotCommand::Outcome;
  std::optional<OneShotCommand::Finished> finished;
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + kCommandDeadline;
  readLines(
      output, buffer,
      [&](const std::string& text) {
        auto step = command.take(json::parse(text, nullptr, false));
        if (auto* line = std::get_if<std::string>(&step)) {
          if (!platform::foundation::writeAll(input, *line)) {
            finished = OneShotCommand::Finished{Outcome::failed, "the watch stopped taking commands"};
          }
        } else if (auto* end = std::get_if<OneShotCommand::Finished>(&step)) {
          finished = *end;
        }
        return !finished;
      },
      deadline);
  if (finished) return *finished;
  return {Outcome::failed,
          std::chrono::steady_clock::now() < deadline ? "the watch ended" : "no answer from the player"};
}

// The watch runs in this process, on the main thread as in any host of the library,
// with its standard input and output moved onto pipes that a thread of ours speaks
// on: no second process to start, and the library and its framework are loaded once.
// The process ends when the exchange does, with the watch still running; when the
// watch cannot start it returns, its output ends, and its error line is reported.
int runCommand(void (*watch)(), OneShotCommand command) {
  auto out = makePipe();
  auto in = makePipe();
  if (!out || !in) return 1;
  ::signal(SIGPIPE, SIG_IGN);  // a write nobody reads fails rather than ends the process
  if (::dup2(in->read.get(), STDIN_FILENO) < 0 || ::dup2(out->write.get(), STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "nowplaying: cannot set up the watch: %s\n", std::strerror(errno));
    return 1;
  }
  in->read.reset();
  out->write.reset();
  int status = 1;
  std::thread exchange([&, output = out->read.get(), input = in->write.get()] {
    status = report(converse(command, output, input));
    // Ends the watch with the process, as its own exit would.
    std::_Exit(status);
  });
  watch();
  ::close(STDOUT_FILENO);  // the exchange reads this as the end of the watch
  exchange.join();
  return status;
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

void (*loadEntry(const char* symbol))() {
  const std::string path = libraryPath().lexically_normal().string();
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "nowplaying: cannot load %s: %s\n", path.c_str(), reason ? reason : "unknown error");
    return nullptr;
  }
  auto* entry = reinterpret_cast<void (*)()>(::dlsym(library, symbol));
  if (entry == nullptr) std::fprintf(stderr, "nowplaying: %s has no %s\n", path.c_str(), symbol);
  return entry;
}

}  // namespace

}  // namespace oxmere::nowplaying_host

using namespace oxmere;
using namespace oxmere::nowplaying_host;

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h"))
    return usage(true);
  auto options = parseOptions(argc, argv);
  if (!options) return usage();

  if (const char* symbol = exportFor(options->words[0])) {
    if (options->words.size() != 1 || options->player) return usage();
    const bool bar = options->format == "json";
    if ((options->text || options->tooltip) && !bar) return usage();
    Render render;
    if (bar) {
      auto text = parseTemplate("--text", options->text.value_or(StatusBarFormat::defaultText));
      auto tooltip = parseTemplate("--tooltip", options->tooltip.value_or(StatusBarFormat::defaultTooltip));
      if (!text || !tooltip) return usage();
      render = [bar = StatusBarFormat(*text, *tooltip)](const json& line) -> std::optional<std::string> {
        auto object = bar.render(line);
        if (!object) return std::nullopt;
        return object->dump(-1, ' ', false, json::error_handler_t::replace);
      };
    } else if (options->format) {
      auto format = parseTemplate("--format", *options->format);
      if (!format) return usage();
      render = [format = *format](const json& line) { return format.render(line); };
    }
    auto entry = loadEntry(symbol);
    if (entry == nullptr) return 1;
    if (render)
      return options->words[0] == "get" ? runFormattedOnce(entry, render) : runFormatted(entry, render);
    entry();
    return 0;
  }

  std::string error;
  auto command = OneShotCommand::parse(options->words, error);
  if (!command || options->format || options->text || options->tooltip) {
    if (!command) std::fprintf(stderr, "nowplaying: %s\n", error.c_str());
    return usage();
  }
  if (options->player) command->aimAt(*options->player);
  // Commands reach any player, as a click on a bar expects; the choice among several
  // is watch-all's (music applications that play come first).
  auto entry = loadEntry("oxmere_now_playing_watch_all");
  if (entry == nullptr) return 1;
  return runCommand(entry, std::move(*command));
}
