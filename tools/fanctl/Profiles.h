#pragma once

#include <optional>
#include <string>
#include <vector>

#include "helper/records/FanControlConfiguration.h"

namespace oxmere::fanctl {
using namespace oxmere::helper;
}  // namespace oxmere::fanctl

namespace oxmere::fanctl {

// A named fan setting kept in a profiles file:
//
//   # comment
//   [quiet]
//   mode = curve
//   curve = hottestSoC:40=0,70=50,90=100
//   curve = hottestGPU:60=20,90=100
//
//   [steady]
//   mode = level
//   level = 40
//
//   [stock]
//   mode = automatic
//
// `curve` takes one curve per line in the form of `fanctl curve`, or a single line
// holding one curve-list JSON text.
struct Profile {
  enum class Kind { automatic, level, curve };
  std::string name;
  Kind kind = Kind::automatic;
  int64_t level = 0;
  std::vector<FanControlCurve> curves;
  std::string file;
  int line = 0;  // of its [name]

  // What the helper is asked to apply (mode system for automatic).
  FanControlConfiguration configuration() const;
  // "curve hottestSoC:40=0,70=50,90=100", "level 40 %", "automatic".
  std::string description() const;
};

struct ProfileFile {
  std::vector<Profile> profiles;
  std::vector<std::string> problems;  // "FILE:LINE: rule", in file order
};

// Every profile of `text` and every rule it breaks; `file` names it in the messages.
ProfileFile parseProfiles(const std::string& text, const std::string& file);

// Why a program running as root must not read `path`: it, or a directory on its way,
// can be changed by someone other than root. None when only root can change it.
std::optional<std::string> unsafeForRoot(const std::string& path);

// Reads and parses a file; a file that cannot be read, or (when `asRoot`) that others
// could change, is one problem naming it.
ProfileFile loadProfiles(const std::string& path, bool asRoot);

// The files looked in for a profile, first match wins: the user's own
// ($XDG_CONFIG_HOME or ~/.config)/oxmere-fan-control/profiles.conf, unless root, then the
// system-wide /etc/oxmere-fan-control/profiles.conf.
std::vector<std::string> profileSearchPath(bool asRoot);

inline constexpr const char* systemProfilesFile = "/etc/oxmere-fan-control/profiles.conf";

}  // namespace oxmere::fanctl
