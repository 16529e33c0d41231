/*
 * Passes a holder's state between processes as a small file of key=value lines named after its
 * pid. writeHolderState and parseState are the two ends of that format, so a key changed in one
 * has to change in the other. Readers go through runningHolders, which matches the file name, the
 * pid inside and the start time under /proc before it believes a file. holderStatusLines then
 * turns the remaining states into text and checks a claim of holding against the helper's
 * snapshot.
 */
#include "tools/fanctl/HolderState.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace oxmere::fanctl {
namespace {

// Reads to the end instead of asking for a size, because files under /proc report a size of zero.
// A file that cannot be opened gives an empty string, which both callers turn into "no result".
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Values are one line each: a newline in a reason must not start another key.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Lines without '=' and unknown keys are skipped, and a key that is missing keeps its default;
// only the pid is required. A number that does not parse throws, and the whole file is then
// dropped.
std::optional<HolderState> parseState(const std::string& text) {
  HolderState state;
  std::istringstream lines(text);
  std::string line;
  bool sawPid = false;
  try {
    while (std::getline(lines, line)) {
      // Splits at the first '=', since values may contain more of them: "description=curve
      // X:50=30" must keep "curve X:50=30" whole.
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
      if (key == "pid")
        state.pid = static_cast<pid_t>(std::stol(value)), sawPid = true;
      else if (key == "start")
        state.startTime = std::stoull(value);
      else if (key == "profile")
        state.profile = value;
      else if (key == "description")
        state.description = value;
      else if (key == "state")
        state.state = value;
      else if (key == "since")
        state.since = std::stod(value);
      else if (key == "reason")
        state.reason = value;
      else if (key == "mode")
        state.mode = value;
      else if (key == "level")
        state.level = std::stoll(value);
      else if (key == "curves")
        state.curves = value;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!sawPid || state.pid <= 0) return std::nullopt;
  return state;
}

// Drops the fraction of a second: 90.7 becomes "1970-01-01 00:01:30 UTC".
std::string utcTime(double seconds) {
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace

std::string holderDirectory(bool asRoot) {
  if (!asRoot) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset or relative variable falls through to the /run path, so both values of asRoot can
    // give the same directory.
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/oxmere-fan-control-holder";
  }
  return "/run/oxmere-fan-control-holder";
}

std::optional<unsigned long long> fanctlStartTime(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or ')', so the last ')' in
  // the line ends it. Counting fields from the start of the line would go wrong with such a name.
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (stat.substr(open + 1, close - open - 1) != "fanctl") return std::nullopt;
  // Fields after the name: state is field 3, the start time field 22.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

std::string holderStateFile(const std::string& directory, pid_t pid) {
  return directory + "/holder-" + std::to_string(pid) + ".state";
}

// Returns false when the file could not be written or renamed. A directory that could not be made
// is not reported by itself; it shows as a temporary file that fails to open.
bool writeHolderState(const std::string& directory, const HolderState& state) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  const std::string file = holderStateFile(directory, state.pid);
  // The ".new" ending keeps a half-written file out of runningHolders, which takes names ending in
  // ".state". It lies in the same directory, so the rename can replace the old file in one step.
  const std::string temporary = file + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    char since[32];
    // Formatted by hand because a stream prints a double with six significant digits: 1700000000
    // would come out as 1.7e+09 and lose the time.
    std::snprintf(since, sizeof since, "%.0f", state.since);
    out << "pid=" << state.pid << "\nstart=" << state.startTime << "\nprofile=" << oneLine(state.profile)
        << "\ndescription=" << oneLine(state.description) << "\nstate=" << state.state << "\nsince=" << since
        << "\nreason=" << oneLine(state.reason) << "\nmode=" << state.mode << "\nlevel=" << state.level
        << "\ncurves=" << oneLine(state.curves) << "\n";
    // Flushing here brings out write errors while the old state file is still in place. The block
    // then closes the stream before the rename.
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), file.c_str()) == 0;
}

std::vector<HolderState> runningHolders() {
  std::vector<std::string> directories{holderDirectory(true)};
  // Without this comparison a shared directory would be scanned twice and its holders listed
  // twice.
  if (const auto own = holderDirectory(false); own != directories[0]) directories.push_back(own);
  std::vector<HolderState> holders;
  for (const auto& directory : directories) {
    std::error_code error;
    // With the error argument, a directory that does not exist gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("holder-") || !name.ends_with(".state")) continue;
      auto state = parseState(readAll(entry.path().string()));
      // The pid inside must be the one in the name: holder-12.state containing pid=13 is skipped.
      if (!state || name != "holder-" + std::to_string(state->pid) + ".state") continue;
      // A holder that died, or a pid now used by another process, leaves a stale file.
      const auto start = fanctlStartTime(state->pid);
      if (!start || *start != state->startTime) continue;
      holders.push_back(std::move(*state));
    }
  }
  return holders;
}

bool snapshotShowsHolder(const FanControlSnapshot& snapshot, const HolderState& state) {
  if (!snapshot.isCooling || !snapshot.configuration) return false;
  const auto& configuration = *snapshot.configuration;
  if (state.mode == "manual")
    return configuration.mode == FanControlMode::manual && configuration.manualLevel == state.level;
  // Curves are compared as encoded text, so state.curves must be exactly what encodeCurves gives
  // for the same list.
  if (state.mode == "curve")
    return configuration.mode == FanControlMode::curve &&
           FanControlConfiguration::encodeCurves(configuration.curves).value_or("") == state.curves;
  return false;
}

// A "holding" claim the snapshot does not confirm gives no line at all. Words other than "holding"
// and "automatic" are put straight into the sentence, as in "is waiting to apply".
std::string holderStatusLines(const FanControlSnapshot& snapshot) {
  std::string lines;
  for (const auto& holder : runningHolders()) {
    const std::string who = "fanctl hold (pid " + std::to_string(holder.pid) + ")";
    const std::string profile = "profile '" + holder.profile + "' (" + holder.description + ")";
    if (holder.state == "holding") {
      // Only what the helper confirms: a holder whose session ended has not said so yet.
      if (snapshotShowsHolder(snapshot, holder))
        lines += "Held by " + who + ": " + profile + " since " + utcTime(holder.since) + "\n";
    } else if (holder.state == "automatic") {
      lines += who + " keeps " + profile + ": the fans stay with automatic control\n";
    } else {
      lines += who + " is " + holder.state + " to apply " + profile + " since " + utcTime(holder.since) +
               (holder.reason.empty() ? "" : ": " + holder.reason) + "\n";
    }
  }
  return lines;
}

// The order of the tests matters: a curve session is called a curve even if it has an end time,
// and an end time on another session makes it maximum cooling. The level is added when the
// snapshot has one, as in "manual, level 40%".
std::string sessionSummary(const FanControlSnapshot& snapshot) {
  std::string text;
  if (snapshot.configuration && snapshot.configuration->mode == FanControlMode::curve) {
    text = "curve";
  } else if (snapshot.endsAt) {
    text = "maximum cooling";
  } else {
    text = "manual";
  }
  if (snapshot.coolingLevel) text += ", level " + std::to_string(*snapshot.coolingLevel) + "%";
  return text;
}

}  // namespace oxmere::fanctl
