/*
 * Finds applications through XDG desktop entries and reads what /proc tells about a process.
 * findDesktopEntry checks the id, walks the data directories in order and parses the first file it
 * can read, while flatpakAppId and processName start from a process id. All three read through one
 * helper that bounds file type and size, and all return nothing when the file cannot be used.
 */
#include "platform/workspace/xdg/DesktopEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"

namespace oxmere::platform::workspace::xdg {

namespace {

constexpr size_t kMaximumFile = 256 * 1024;

// A small regular file, read without following it into a FIFO or a device.
std::optional<std::string> readSmallFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const platform::foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string text;
  struct stat st {};
  // The check is made on the open descriptor, so it describes the very file that is read next even
  // if the path changes meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buffer[8192];
  ssize_t n;
  // The size is measured by reading because files in /proc report a size of 0. Exactly 262144
  // bytes are accepted; one more byte ends the loop and rejects the file rather than truncating
  // it.
  while (text.size() <= kMaximumFile && (n = platform::foundation::readSome(fd.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  if (text.size() > kMaximumFile) return std::nullopt;
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> dataDirectories() {
  std::vector<std::string> dirs;
  // A relative XDG_DATA_HOME is treated like an unset one, and HOME is used instead.
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home == '/') {
    dirs.emplace_back(home);
  } else if (const char* h = std::getenv("HOME"); h && *h == '/') {
    dirs.push_back(std::string(h) + "/.local/share");
  }
  const char* list = std::getenv("XDG_DATA_DIRS");
  std::string all = list && *list ? list : "/usr/local/share:/usr/share";
  size_t start = 0;
  // Entries that are empty or not absolute are skipped: "/a::b:/c" gives "/a" and "/c". The last
  // entry sets start to size + 1, which ends the loop.
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    start = end + 1;
  }
  return dirs;
}

}  // namespace

bool DesktopEntry::isMusicPlayer() const {
  auto has = [&](const char* c) {
    return std::find(categories.begin(), categories.end(), c) != categories.end();
  };
  // A browser plays sound too, but must not take the display from the players.
  if (has("WebBrowser")) return false;
  // Whole category names are compared, so "AudioVideo" alone does not count as "Audio".
  return has("Music") || has("Audio") || has("Player");
}

bool validDesktopId(std::string_view id) {
  // With '/' refused below and a leading '.' refused here, an id cannot name a file outside the
  // directory it is appended to.
  if (id.empty() || id.size() > 255 || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string id, std::string path) {
  DesktopEntry entry{std::move(id), std::move(path), std::nullopt, {}};
  bool inGroup = false, seen = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other header switches the group off, so the Name of a "[Desktop Action ...]" group
      // does not replace the application's own.
      inGroup = line == "[Desktop Entry]";
      seen = seen || inGroup;
      continue;
    }
    if (!inGroup) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // Translated keys such as "Name[de]" differ from "Name" and are passed over.
    if (key == "Name" && !value.empty()) {
      entry.name = std::string(value);
    } else if (key == "Categories") {
      // A repeated key replaces the earlier list instead of adding to it.
      entry.categories.clear();
      size_t s = 0;
      while (s < value.size()) {
        size_t e = value.find(';', s);
        if (e == std::string_view::npos) e = value.size();
        // Skips empty items, so the usual closing semicolon in "Audio;Music;" yields two
        // categories, not three.
        if (e > s) entry.categories.emplace_back(value.substr(s, e - s));
        s = e + 1;
      }
    }
  }
  if (!seen) return std::nullopt;
  return entry;
}

std::optional<DesktopEntry> findDesktopEntry(std::string_view id) {
  if (!validDesktopId(id)) return std::nullopt;
  for (const auto& dir : dataDirectories()) {
    std::string path = dir + "/applications/" + std::string(id) + ".desktop";
    // The first readable file settles the search: if it has no [Desktop Entry] group the result is
    // nothing, and later directories are not tried.
    if (auto text = readSmallFile(path)) return parseDesktopEntry(*text, std::string(id), path);
  }
  return std::nullopt;
}

std::optional<std::string> flatpakAppId(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  // /proc/PID/root is the root directory as that process sees it, so this opens the file inside
  // its sandbox.
  auto text = readSmallFile("/proc/" + std::to_string(pid) + "/root/.flatpak-info");
  if (!text) return std::nullopt;
  bool inApplication = false;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line = trim(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line[0] == '[') {
      inApplication = line == "[Application]";
    } else if (inApplication && line.substr(0, 5) == "name=") {
      std::string name(trim(line.substr(5)));
      // The name comes from a file of the other process, so it must pass the same id check before
      // callers can use it in a path.
      if (validDesktopId(name)) return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> processName(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
  if (!text) return std::nullopt;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  // The kernel ends comm with a newline, removed above; a name with nothing left counts as none.
  return text->empty() ? std::nullopt : text;
}

}  // namespace oxmere::platform::workspace::xdg
