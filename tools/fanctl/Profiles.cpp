/*
 * Turns the text of a profiles file into profiles and a list of problems, each problem naming its
 * file and, once parsing has begun, its line. loadProfiles reads the file and, for root, has
 * unsafeForRoot judge its owner and permissions before parseProfiles sees the text. parseProfiles
 * gathers one section at a time and checks it as a whole when the next header or the end of the
 * text closes it. Problems do not stop the parsing, so callers have to look at them as well as at
 * the profiles.
 */
#include "tools/fanctl/Profiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "helper/policy/FanControlPolicy.h"
#include "tools/fanctl/CurveArguments.h"

namespace oxmere::fanctl {
using namespace oxmere::helper;
}  // namespace oxmere::fanctl

namespace oxmere::fanctl {
namespace {

// '\r' counts as blank, so files with CRLF line ends parse the same. Text that is all blanks
// returns early, because substr would throw on npos.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Compares against ASCII ranges, so the result does not depend on the locale. The limit of 64 is
// in bytes.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// The mask removes the file type and keeps the permission, set-id and sticky bits: 0100664 becomes
// "0664".
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What is being gathered for one [name] until the next one or the end.
struct Section {
  Profile profile;
  // Empty until a valid line was accepted, which lets the parser tell a missing key from one given
  // twice.
  std::optional<std::string> mode;
  std::optional<int64_t> level;
  int levelLine = 0;
  // Holds the lines of accepted curves; a refused curve line is not counted, so a section with
  // nothing else still ends up with no curve.
  std::vector<int> curveLines;
  bool curveText = false;  // a JSON curve-list line was given
  bool ignored = false;    // under a refused header: its lines belong to no profile
};

}  // namespace

// The automatic kind leaves the switch and gets a default-constructed configuration.
FanControlConfiguration Profile::configuration() const {
  switch (kind) {
    case Kind::level: return FanControlConfiguration::manual(level);
    case Kind::curve: return FanControlConfiguration::curve(curves);
    case Kind::automatic: break;
  }
  return FanControlConfiguration{};
}

// Curves are separated by spaces and points by commas: points 40=20 and 60=50 read "curve
// SENSOR:40=20,60=50".
std::string Profile::description() const {
  switch (kind) {
    case Kind::level: return "level " + std::to_string(level) + " %";
    case Kind::curve: {
      std::string text = "curve";
      for (const auto& curve : curves) {
        text += std::string(" ") + std::string(toString(curve.sensor)) + ":";
        for (size_t i = 0; i < curve.points.size(); ++i)
          text += (i ? "," : "") + std::to_string(curve.points[i].temperature) + "=" +
                  std::to_string(curve.points[i].coolingLevel);
      }
      return text;
    }
    case Kind::automatic: break;
  }
  return "automatic";
}

ProfileFile parseProfiles(const std::string& text, const std::string& file) {
  ProfileFile result;
  std::map<std::string, int> seen;  // name -> line
  std::optional<Section> section;
  auto problem = [&](int line, const std::string& message) {
    result.problems.push_back(file + ":" + std::to_string(line) + ": " + message);
  };
  // Closes the open section and checks what a single line cannot show, such as a level line under
  // mode = curve. It must run before a new header opens its section and once more after the last
  // line, or the last profile would be lost.
  auto finish = [&] {
    if (!section) return;
    if (section->ignored) return section.reset();
    auto& s = *section;
    const std::string name = "profile '" + s.profile.name + "'";
    const int line = s.profile.line;
    // Counts just the problems found while closing. Lines refused earlier were reported when they
    // were read and do not by themselves keep the profile out of the list.
    const size_t before = result.problems.size();
    if (!s.mode) {
      problem(line, name + " has no mode (mode = automatic, level or curve)");
    } else if (*s.mode == "level") {
      s.profile.kind = Profile::Kind::level;
      if (!s.level) problem(line, name + ": mode = level needs a level line (level = 0 to 100, steps of 5)");
      if (!s.curveLines.empty())
        problem(s.curveLines.front(), name + ": curve does not go with mode = level");
      // The 0 is a filler: with no level a problem was added above, so this profile is not kept.
      s.profile.level = s.level.value_or(0);
    } else if (*s.mode == "curve") {
      s.profile.kind = Profile::Kind::curve;
      if (s.curveLines.empty()) problem(line, name + ": mode = curve needs at least one curve line");
      if (s.level) problem(s.levelLine, name + ": level does not go with mode = curve");
    } else {
      s.profile.kind = Profile::Kind::automatic;
      if (s.level) problem(s.levelLine, name + ": level does not go with mode = automatic");
      if (!s.curveLines.empty())
        problem(s.curveLines.front(), name + ": curve does not go with mode = automatic");
    }
    if (result.problems.size() == before) result.profiles.push_back(std::move(s.profile));
    // s refers into the section, so the reset has to come after its last use.
    section.reset();
  };

  std::istringstream lines(text);
  std::string raw;
  // The count rises in the loop header, so blank lines, comments and each continue are counted too
  // and the numbers match the file.
  for (int number = 1; std::getline(lines, raw); ++number) {
    const std::string line = trimmed(raw);
    // A comment takes a whole line. In "level = 40 # quiet" the value is "40 # quiet", which is
    // refused as a level.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      finish();
      // "[ quiet ]" gives "quiet". A lone "[" fails the test for ']' and so never reaches the size
      // minus 2; "[]" gives an empty name, which validName refuses.
      const std::string name = line.back() == ']' ? trimmed(line.substr(1, line.size() - 2)) : "";
      if (line.back() != ']') {
        problem(number, "a profile header is [NAME], closed by ']'");
      } else if (!validName(name)) {
        problem(number, "profile name '" + name + "' must be 1 to 64 letters, digits, '-', '_' or '.'");
      } else if (const auto earlier = seen.find(name); earlier != seen.end()) {
        problem(number,
                "profile '" + name + "' is already defined on line " + std::to_string(earlier->second));
      } else {
        // Noted at the header, before the section is checked, so a second header of the same name
        // is refused even if the first profile turns out to be invalid.
        seen[name] = number;
        section.emplace();
        section->profile.name = name;
        section->profile.file = file;
        section->profile.line = number;
      }
      // Lines under a refused header belong to no profile; say nothing more about them.
      if (!section) section.emplace().ignored = true;
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      problem(number, "expected [PROFILE], KEY = VALUE or a # comment, not '" + line + "'");
      continue;
    }
    const std::string key = trimmed(line.substr(0, equals));
    const std::string value = trimmed(line.substr(equals + 1));
    if (!section) {
      problem(number, "'" + key + "' comes before any [PROFILE] header");
      continue;
    }
    if (section->ignored) continue;
    auto& s = *section;
    if (key == "mode") {
      if (s.mode) {
        problem(number, "mode is given twice in profile '" + s.profile.name + "'");
      } else if (value != "automatic" && value != "level" && value != "curve") {
        problem(number, "mode must be automatic, level or curve, not '" + value + "'");
      } else {
        s.mode = value;
      }
    } else if (key == "level") {
      int64_t level = -1;
      // from_chars takes no leading blank or plus sign and stops at the first character that is no
      // digit. Requiring it to reach the end refuses "40%", and a number too large for int64_t
      // comes back as an error.
      const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), level);
      if (s.level) {
        problem(number, "level is given twice in profile '" + s.profile.name + "'");
      } else if (value.empty() || error != std::errc() || stop != value.data() + value.size() ||
                 !FanControlPolicy::validCoolingLevel(level)) {
        problem(number, "level must be 0 to 100 in steps of 5, not '" + value + "'");
      } else {
        s.level = level;
        s.levelLine = number;
      }
    } else if (key == "curve") {
      // A value starting with '[' is a complete curve list. The two checks below keep it alone in
      // its profile, whichever kind of line comes first.
      const bool text = !value.empty() && value[0] == '[';
      if (text && !s.curveLines.empty()) {
        problem(number, "a curve-list text must be the only curve line of its profile");
        continue;
      }
      if (s.curveText) {
        // curveLines[0] is the line of the list text, because that text is accepted only as the
        // first entry and blocks later ones.
        problem(number, "the profile already has a curve-list text (line " + std::to_string(s.curveLines[0]) +
                            "); it must be the only curve line");
        continue;
      }
      std::string why;
      const auto parsed = parseCurveArguments({value}, why);
      if (!parsed) {
        problem(number, why);
        continue;
      }
      // Works on a copy, so a refused line leaves the curves accepted so far as they were: a
      // second curve for the same sensor is reported and the first one stays.
      auto curves = s.profile.curves;
      curves.insert(curves.end(), parsed->begin(), parsed->end());
      // The list so far must hold too: one curve per sensor, not too many.
      if (auto listProblem = curveListProblem(curves)) {
        problem(number, "invalid curve list: " + *listProblem);
        continue;
      }
      s.profile.curves = std::move(curves);
      s.curveLines.push_back(number);
      // Set only once the line was accepted, so a refused list text does not block the curve lines
      // after it.
      s.curveText = text;
    } else {
      problem(number, "unknown key '" + key + "' (mode, level, curve)");
    }
  }
  finish();
  return result;
}

// Returns the reason for refusing the file, or nothing when no reason was found. It looks at the
// file first and then at each directory above it.
std::optional<std::string> unsafeForRoot(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The walk below needs a full path: "profiles.conf" alone has an empty parent, so no directory
  // would be looked at.
  const fs::path absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  struct stat file {};
  if (::stat(absolute.c_str(), &file) != 0) return std::nullopt;  // reading it will say why
  if (file.st_uid != 0)
    return "it is owned by uid " + std::to_string(file.st_uid) +
           ", not root; a holder running as root reads only files that only root can change (as root: chown "
           "root " +
           path + ")";
  // One of the two write bits is enough: mode 0664 is refused, 0644 passes.
  if (file.st_mode & (S_IWGRP | S_IWOTH))
    return "it is writable by its group or others (mode " + octal(file.st_mode) +
           "); a holder running as root reads only files that only root can change (as root: chmod go-w " +
           path + ")";
  // A directory others may write to lets them put another file in its place, unless it is
  // sticky and root owns the entry below it.
  for (fs::path directory = absolute.parent_path();; directory = directory.parent_path()) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) break;
    const bool othersWrite = info.st_mode & (S_IWGRP | S_IWOTH);
    // A directory not owned by root is refused whatever its mode. One owned by root passes with
    // mode 1777 but not with 0777, since the sticky bit stops users from replacing entries they do
    // not own.
    if (info.st_uid != 0 || (othersWrite && !(info.st_mode & S_ISVTX)))
      return "its directory " + directory.string() + " can be changed by others (owner uid " +
             std::to_string(info.st_uid) + ", mode " + octal(info.st_mode) +
             "); a holder running as root reads only files that only root can change";
    // The parent of "/" is "/" itself, so the loop would not end without this.
    if (directory == directory.root_path()) break;
  }
  return std::nullopt;
}

// When the file cannot be read or is refused, the result has one problem and no profiles.
ProfileFile loadProfiles(const std::string& path, bool asRoot) {
  ProfileFile result;
  std::ifstream in(path, std::ios::binary);
  struct stat info {};
  // Opening a directory as a stream can succeed, so directories are ruled out separately;
  // otherwise one could pass for an empty file.
  if (!in || ::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    result.problems.push_back(path + ": cannot be read" +
                              (::access(path.c_str(), F_OK) != 0 ? " (no such file)" : ""));
    return result;
  }
  // Comes before the text is read, so a refused file is not parsed and none of its lines show up
  // in the problems.
  if (asRoot) {
    if (auto why = unsafeForRoot(path)) {
      result.problems.push_back(path + ": refused: " + *why);
      return result;
    }
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseProfiles(text, path);
}

// Root gets the system file alone and its environment is not consulted. For others their own file
// comes first and the system file last.
std::vector<std::string> profileSearchPath(bool asRoot) {
  std::vector<std::string> files;
  if (!asRoot) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // HOME counts only when XDG_CONFIG_HOME is unset or not absolute, so at most one personal file
    // is listed, whether or not it exists.
    if (config && config[0] == '/') {
      files.push_back(std::string(config) + "/oxmere-fan-control/profiles.conf");
    } else if (home && home[0] == '/') {
      files.push_back(std::string(home) + "/.config/oxmere-fan-control/profiles.conf");
    }
  }
  files.push_back(systemProfilesFile);
  return files;
}

}  // namespace oxmere::fanctl
