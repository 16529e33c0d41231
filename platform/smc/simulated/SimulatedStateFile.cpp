/*
 * Turns a machine's state into JSON text and back, and guards the file that holds it. One access
 * opens a LockedFile, reads the text, parses it into a State, and may write the changed state back
 * through the same object. That object has to live across the whole sequence, since its descriptor
 * carries the lock; a second one opened for the write would let another process change the file in
 * between.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/foundation/Descriptors.h"
#include "platform/smc/simulated/SimulatedMachineState.h"

namespace oxmere::platform::smc::simulation {

using nlohmann::json;

namespace {

State fromJson(const json& object) {
  State state;
  const auto name = object.at("profile").get<std::string>();
  if (object.contains("customProfile") && !object["customProfile"].is_null()) {
    state.model = modelFor(object["customProfile"].get<SimulatedProfile>());
  } else {
    // Just the name of a built-in profile is stored, so its figures come from the running program,
    // not from the file.
    const SimulatedProfile* builtIn = SimulatedProfile::named(name);
    if (!builtIn) throw std::runtime_error("unknown machine profile \"" + name + "\"");
    state.model = modelFor(*builtIn);
  }
  state.profile = &state.model->profile;
  state.uptime = object.at("uptime").get<double>();
  state.load = object.at("load").get<double>();
  state.ambient = object.at("ambient").get<double>();
  state.cpuTemperature = object.at("cpuTemperature").get<double>();
  state.forceTest = object.at("forceTest").get<std::uint8_t>();
  for (const auto& fan : object.at("fans"))
    state.fans.push_back({fan.at("actual").get<double>(), fan.at("target").get<double>(),
                          fan.at("mode").get<std::uint8_t>(), fan.at("manualPending").get<bool>()});
  // The physics indexes the profile's fans with positions from the state's fans, so unequal counts
  // would read out of range.
  if (state.fans.size() != state.profile->fans.size())
    throw std::runtime_error("fan count does not match profile");
  state.faults = object.at("faults").get<std::vector<SimulatedFault>>();
  state.nextFaultId = object.at("nextFaultId").get<int>();
  state.commands = object.at("commands").get<std::uint64_t>();
  if (const auto& thermal = object.at("thermalOverride"); !thermal.is_null()) {
    state.thermalOverride = process::thermalStateFromString(thermal.get<std::string>());
    // An unknown name must not pass as "no override", which would let the state follow the
    // temperatures again.
    if (!state.thermalOverride) throw std::runtime_error("unknown thermal state");
  }
  if (const auto& unlocked = object.at("unlockedAt"); !unlocked.is_null())
    state.unlockedAt = unlocked.get<double>();
  return state;
}

}  // namespace

json toJson(const State& state) {
  json fans = json::array();
  for (const auto& fan : state.fans)
    fans.push_back({{"actual", fan.actual},
                    {"target", fan.target},
                    {"mode", fan.mode},
                    {"manualPending", fan.manualPending}});
  json object = {{"version", 1},
                 {"profile", state.profile->name},
                 {"customProfile", isBuiltIn(*state.profile) ? json(nullptr) : json(*state.profile)},
                 {"uptime", state.uptime},
                 {"load", state.load},
                 {"ambient", state.ambient},
                 {"cpuTemperature", state.cpuTemperature},
                 {"forceTest", state.forceTest},
                 {"fans", fans},
                 {"faults", state.faults},
                 {"nextFaultId", state.nextFaultId},
                 {"commands", state.commands}};
  // Absent values are written as null, not left out, because fromJson() reads both entries with
  // at(), which throws on a missing key.
  object["thermalOverride"] =
      state.thermalOverride ? json(std::string(process::toString(*state.thermalOverride))) : json(nullptr);
  object["unlockedAt"] = state.unlockedAt ? json(*state.unlockedAt) : json(nullptr);
  return object;
}

// Syntax errors, missing entries and wrong types arrive as JSON exceptions, whose text does not
// know the file; the path is added here.
State parseState(const std::string& text, const std::filesystem::path& path) {
  try {
    return fromJson(json::parse(text));
  } catch (const json::exception& error) {
    throw std::runtime_error("SMC state file " + path.string() + " is not a machine: " + error.what());
  }
}

LockedFile::LockedFile(const std::filesystem::path& path, bool create) {
  // O_TRUNC is left out because it would empty the file before the lock is held, under another
  // process still using it. O_CLOEXEC keeps the descriptor out of executed programs, where an
  // inherited copy would keep the flock alive. O_NOFOLLOW makes a symbolic link as the last path
  // component fail.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  fd_.reset(::open(path.c_str(), flags, 0644));
  if (!fd_)
    throw std::runtime_error("cannot open SMC state file " + path.string() + ": " + std::strerror(errno));
  if (foundation::lockFile(fd_.get(), LOCK_EX) != 0) {
    // Saved first, as building the message may change errno.
    const int error = errno;
    throw std::runtime_error("cannot lock SMC state file " + path.string() + ": " + std::strerror(error));
  }
}

LockedFile::~LockedFile() = default;

// Starts at offset 0 on each call and goes on until a read returns 0, so short reads are harmless.
// A newly created file gives an empty string.
std::string LockedFile::read() const {
  std::string text;
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = foundation::readSomeAt(fd_.get(), buffer, sizeof buffer, offset);
    if (n < 0) throw std::runtime_error(std::string("cannot read SMC state file: ") + std::strerror(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

// Overwrites in place, since the lock belongs to this very file and would not cover one renamed
// over it.
void LockedFile::write(const std::string& text) const {
  if (foundation::writeAllAt(fd_.get(), text.data(), text.size(), 0) != text.size())
    throw std::runtime_error(std::string("cannot write SMC state file: ") + std::strerror(errno));
  // Cuts off the rest of a longer earlier text: 900 bytes written over 1000 would leave 100 stale
  // ones, and the JSON would no longer parse.
  if (::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0)
    throw std::runtime_error(std::string("cannot write SMC state file: ") + std::strerror(errno));
}

}  // namespace oxmere::platform::smc::simulation
