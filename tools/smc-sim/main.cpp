// smc-sim: creates, shows and steers the simulated SMC machine kept in a state
// file, the same file the helper's SMC transport reads when OXMERE_SMC_STATE
// names it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process/Clock.h"
#include "platform/smc/simulated/SimulatedMachine.h"

namespace oxmere::smc_sim {

namespace {

using nlohmann::ordered_json;
using platform::smc::SimulatedFault;
using platform::smc::SimulatedMachine;
using platform::smc::SimulatedProfile;

// Printed by run for help and for an empty command line. In this raw string a closing parenthesis
// directly followed by a double quote would end the literal, so help text added here must not
// contain that pair.
constexpr const char* usageText = R"(usage: smc-sim COMMAND [ARGUMENTS] [--state FILE] [--json]
       smc-sim --help

The machine lives in the state file given with --state, or else in $OXMERE_SMC_STATE.

commands:
  profiles [NAME]                  list the machine profiles (--json: in the form create reads)
  create PROFILE                   make a fresh machine of PROFILE (replaces the file)
  create FILE.json [NAME]          the same from a profile file: one profile, or a list
                                   (what "profiles --json" prints) and the NAME of one in it
  show                             machine, fans, temperatures and faults
  fans                             fans only
  temps                            temperature sensors only
  keys                             every SMC key with its type, bytes and value
  set load FRACTION                0 (idle) to 1 (full load); "80%" works too
  set thermal STATE                nominal, fair, serious, critical, or auto
  set ambient CELSIUS              room temperature
  fault add KIND ARGUMENTS [--times N] [--skip N] [--in SECONDS]
      fail-write KEY [--kernel CODE | --result BYTE]   writes of KEY fail ("*" = any key)
      fail-read KEY [--kernel CODE | --result BYTE]    reads of KEY fail (a silent sensor)
      offset-read KEY AMOUNT                           reads of KEY answer the value + AMOUNT
      mode-reads-3 KEY                                 writing 0 to mode key KEY leaves 3
      hide-key KEY                                     KEY disappears from the SMC
      take-fan FAN [RPM]                               another program sets FAN to mode 1 (and RPM)
      set-target FAN RPM                               another program sets FAN's target
  fault list                       the pending faults
  fault clear [ID | all]           remove one fault, or all
)";

// Marks a mistake in the command line, as opposed to a failure while carrying it out. main tells
// the two apart by this type: a UsageError exits with 2 and a pointer to the help, other
// exceptions exit with 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The command line after parse: words holds the command and its arguments in order, with the
// options taken out wherever they stood. The fields from times to result matter to addFault alone,
// and those that are optional stay empty when not given, so a default can depend on the fault
// kind.
struct Options {
  std::vector<std::string> words;
  std::optional<std::string> state;
  bool json = false;
  std::optional<int> times;
  int skip = 0;
  std::optional<double> in;
  std::optional<long long> kernel;
  std::optional<long long> result;
};

// Accepts the text only when stod consumes all of it: "80rpm" stops after 2 of 5 characters and is
// refused. what names the argument in the error message.
double number(const std::string& text, const char* what) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    // stod throws for text with no number, such as an empty one, and for values out of range. Zero
    // characters used sends both to the same usage error below.
    used = 0;
  }
  if (used == 0 || used != text.size())
    throw UsageError(std::string(what) + " must be a number, not \"" + text + "\"");
  return value;
}

// The whole-number counterpart of number, with the same rule that no character may be left over:
// "1.5" stops at the point and is refused.
long long integer(const std::string& text, const char* what) {
  std::size_t used = 0;
  long long value = 0;
  try {
    // Base 0 lets the prefix choose the base, so codes can be typed in hexadecimal: "0x82" gives
    // 130. A leading zero means octal, so "010" gives 8.
    value = std::stoll(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size())
    throw UsageError(std::string(what) + " must be a whole number, not \"" + text + "\"");
  return value;
}

// Options and words may be mixed in any order, and a repeated option keeps its last value. Nothing
// here knows which command will run; each command checks its own words later.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argument as it stands and moves i past it, so the loop does not see it
    // again. That is why a value may start with a dash, as in "--kernel -1".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    // Apart from -h, only arguments starting with two dashes count as options. A single dash falls
    // through to words, which lets "set ambient -5" and a negative offset-read amount reach their
    // commands. Help replaces the words collected so far, and words that follow it are added
    // behind "help", so run still sees help first.
    if (arg == "--state")
      options.state = value();
    else if (arg == "--json")
      options.json = true;
    else if (arg == "--times")
      options.times = static_cast<int>(integer(value(), "--times"));
    else if (arg == "--skip")
      options.skip = static_cast<int>(integer(value(), "--skip"));
    else if (arg == "--in")
      options.in = number(value(), "--in");
    else if (arg == "--kernel")
      options.kernel = integer(value(), "--kernel");
    else if (arg == "--result")
      options.result = integer(value(), "--result");
    else if (arg == "-h" || arg == "--help")
      options.words = {"help"};
    else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-')
      throw UsageError("unknown option " + arg);
    else
      options.words.push_back(arg);
  }
  // The ranges are checked after the loop, on the values that won: "--times 0 --times 2" passes.
  // They hold for every command, so addFault can copy times and skip without looking at them
  // again.
  if (options.times && *options.times < 1) throw UsageError("--times must be at least 1");
  if (options.skip < 0) throw UsageError("--skip must not be negative");
  if (options.in && *options.in < 0) throw UsageError("--in must not be negative");
  return options;
}

// The option wins over the environment, and an environment variable set to nothing counts as not
// set. Called only where a machine is needed, so help and profiles work without any state file.
std::string statePath(const Options& options) {
  if (options.state) return *options.state;
  if (const char* path = std::getenv("OXMERE_SMC_STATE"); path && *path) return path;
  throw UsageError("no state file: pass --state FILE or set OXMERE_SMC_STATE");
}

// Formats with a fixed number of decimals whatever the size of the value, rounding the last one:
// 41.26 gives "41.3", and with digits 0 it gives "41".
std::string fixed(double value, int digits = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Modes 0 and 3 both count as automatic, the same test fansJson uses for its "manual" field; the
// two must agree. Pending is independent of the mode, so mode 3 can read "3 (automatic), manual
// pending".
std::string modeText(std::uint8_t mode, bool pending) {
  std::string text = std::to_string(mode) + (mode == 0 || mode == 3 ? " (automatic)" : " (manual)");
  if (pending) text += ", manual pending";
  return text;
}

// Picks the temperature sensors by role, for both the text and the JSON listing. A new sensor role
// has to be added here to appear in either, and printTemperatures pads roles to a width that suits
// these four.
bool isTemperatureKey(const SimulatedMachine::KeyStatus& key) {
  return key.role == "cpu-core" || key.role == "cpu" || key.role == "gpu" || key.role == "sensor";
}

ordered_json fansJson(const SimulatedMachine::Status& status) {
  // Starts as an array rather than the default null, so a machine without fans gives [] and
  // readers can loop over it without a special case.
  ordered_json fans = ordered_json::array();
  for (const auto& fan : status.fans)
    fans.push_back({{"index", fan.index},
                    {"actualRPM", fan.actualRPM},
                    {"targetRPM", fan.targetRPM},
                    {"minimumRPM", fan.minimumRPM},
                    {"maximumRPM", fan.maximumRPM},
                    {"mode", fan.mode},
                    {"manual", !(fan.mode == 0 || fan.mode == 3)},
                    {"manualPending", fan.manualPending}});
  return fans;
}

// Filters the full key list down to the sensors and keeps its order. A sensor without a value
// stays in the list with null, so a reader can tell it from a key that is gone.
ordered_json temperaturesJson(const std::vector<SimulatedMachine::KeyStatus>& keys) {
  ordered_json list = ordered_json::array();
  for (const auto& key : keys)
    if (isTemperatureKey(key))
      list.push_back({{"key", key.name},
                      {"role", key.role},
                      {"type", key.type},
                      {"value", key.value ? ordered_json(*key.value) : nullptr}});
  return list;
}

ordered_json faultsJson(const std::vector<SimulatedFault>& faults) {
  ordered_json list = ordered_json::array();
  for (const auto& fault : faults) {
    // Goes through plain json and its text to reach an ordered_json. Plain json sorts its keys, so
    // the fields of a fault come out alphabetically, unlike the hand-ordered objects elsewhere in
    // this program.
    nlohmann::json plain = fault;
    list.push_back(ordered_json::parse(plain.dump()));
  }
  return list;
}

// Speeds are shown without decimals; the JSON form keeps the full values. The heading is printed
// even with no fans, followed by "none" on the same line.
void printFans(const SimulatedMachine::Status& status) {
  std::cout << "Fans:";
  if (status.fans.empty()) std::cout << " none";
  std::cout << "\n";
  for (const auto& fan : status.fans)
    std::cout << "  fan " << fan.index << "  actual " << fixed(fan.actualRPM, 0) << " rpm  target "
              << fixed(fan.targetRPM, 0) << " rpm  range " << fixed(fan.minimumRPM, 0) << "-"
              << fixed(fan.maximumRPM, 0) << "  mode " << modeText(fan.mode, fan.manualPending) << "\n";
}

void printTemperatures(const SimulatedMachine::Status& status,
                       const std::vector<SimulatedMachine::KeyStatus>& keys) {
  std::cout << "Temperatures: CPU die " << fixed(status.cpuTemperature) << " °C, GPU "
            << fixed(status.gpuTemperature) << " °C, thermal state "
            << platform::process::toString(status.thermalState) << (status.thermalOverride ? " (forced)" : "")
            << "\n";
  for (const auto& key : keys) {
    if (!isTemperatureKey(key)) continue;
    std::string role = key.role;
    // Pads the role so that the next column lines up. The longest role let through, "cpu-core",
    // has 8 characters, which leaves one space; a role of 9 or more would touch the type or be
    // cut.
    role.resize(9, ' ');
    // A sensor without a value shows a dash, where the JSON form has null.
    std::cout << "  " << key.name << "  " << role << key.type << "  "
              << (key.value ? fixed(*key.value) + " °C" : "-") << "\n";
  }
}

void printFaults(const std::vector<SimulatedFault>& faults) {
  std::cout << "Faults:";
  if (faults.empty()) std::cout << " none";
  std::cout << "\n";
  // The number after # is the id that "fault clear" takes, with or without the sign.
  for (const auto& fault : faults) std::cout << "  #" << fault.id << "  " << fault.describe() << "\n";
}

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Room for two digits and the terminating zero. The bytes 0A and FF give "0A FF"; an empty list
  // gives an empty string.
  char pair[4];
  for (auto byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", byte);
    if (!text.empty()) text += ' ';
    text += pair;
  }
  return text;
}

// A file holds one profile, or a list of them of which the caller names one (a list of
// exactly one needs no name).
SimulatedProfile profileFromFile(const nlohmann::json& text, const std::string& path,
                                 const std::optional<std::string>& name) {
  // Wraps the conversion so that its error names the file; the JSON library's own message does not
  // know the path. Used for a lone profile and for one picked from a list.
  auto parse = [&](const nlohmann::json& v) {
    try {
      return v.get<SimulatedProfile>();
    } catch (const std::exception& error) {
      throw std::runtime_error("profile file " + path + " is not a profile: " + error.what());
    }
  };
  // A lone profile needs no name, but one that is given must match, so asking for the wrong
  // machine fails instead of quietly creating another.
  if (!text.is_array()) {
    SimulatedProfile profile = parse(text);
    if (name && *name != profile.name)
      throw std::runtime_error("profile file " + path + " holds " + profile.name + ", not " + *name);
    return profile;
  }
  // With no name only a list of exactly one is clear. An empty list lands in the error too, which
  // then says that it holds 0 profiles.
  if (!name) {
    if (text.size() == 1) return parse(text.front());
    throw UsageError("profile file " + path + " holds " + std::to_string(text.size()) +
                     " profiles: name one (create " + path + " NAME)");
  }
  // The first entry with the name is taken, and entries that are not objects are passed over. Only
  // the chosen entry is converted, so an incomplete profile elsewhere in the list does no harm.
  for (const auto& entry : text) {
    if (entry.is_object() && entry.value("name", "") == *name) return parse(entry);
  }
  throw std::runtime_error("profile file " + path + " holds no profile named " + *name);
}

// Lists the built-in profiles, or the single one named. Needs no state file, and its JSON output
// is what profileFromFile reads: an array for the whole list, an object for one.
int listProfiles(const Options& options) {
  std::vector<SimulatedProfile> profiles = SimulatedProfile::all();
  if (options.words.size() > 2) throw UsageError("profiles takes at most one profile name");
  if (options.words.size() == 2) {
    const auto* named = SimulatedProfile::named(options.words[1]);
    if (!named) throw UsageError("unknown profile \"" + options.words[1] + "\" (see smc-sim profiles)");
    profiles = {*named};
  }
  if (options.json) {
    // One profile named: the object alone, so the output can go straight to create.
    nlohmann::json out = profiles;
    if (options.words.size() == 2) out = profiles.front();
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  for (const auto& p : profiles) {
    std::cout << p.name << "\n  " << p.description << "\n  " << p.brandString << ", " << p.modelIdentifier
              << ", " << p.performanceCores << "+" << p.efficiencyCores << " cores, " << p.fans.size()
              << " fan" << (p.fans.size() == 1 ? "" : "s");
    // The mode key's spelling and the takeover describe fan control, so they are left out for a
    // machine with no fans. The Ftst note below stands outside this test and is printed for such a
    // machine too.
    if (!p.fans.empty())
      std::cout << ", mode key " << (p.upperCaseModeKey ? "Md" : "md") << ", "
                << (p.takeover == SimulatedProfile::Takeover::forced ? "forced" : "direct") << " takeover";
    std::cout << (p.hasForceTest ? ", Ftst" : "") << "\n";
  }
  return 0;
}

// Serves four commands; what is the command word itself. "fans", "temps" and "keys" each select
// one part, and "show" has no branch of its own but takes the final else, in the JSON half and in
// the text half alike. A new view needs a branch in both.
int show(SimulatedMachine& machine, const Options& options, const std::string& what) {
  const auto status = machine.status();
  const auto keys = machine.keys();
  const auto& p = machine.profile();
  if (options.json) {
    ordered_json out;
    if (what == "fans")
      out = fansJson(status);
    else if (what == "temps")
      out = temperaturesJson(keys);
    else if (what == "keys") {
      // out is still null here, and without this a machine with no keys would print null instead
      // of an empty list.
      out = ordered_json::array();
      for (const auto& key : keys)
        out.push_back({{"key", key.name},
                       {"role", key.role},
                       {"type", key.type},
                       {"size", key.size},
                       {"writable", key.writable},
                       {"bytes", hexBytes(key.bytes)},
                       {"value", key.value ? ordered_json(*key.value) : nullptr}});
    } else {
      // A list made up only of name and value pairs becomes an object, and ordered_json keeps the
      // fields in the order written here. Values that may be absent, such as forceTest, appear as
      // null rather than being dropped, so the set of fields is the same for every machine.
      out = {{"profile", p.name},
             {"description", p.description},
             {"brandString", p.brandString},
             {"modelIdentifier", p.modelIdentifier},
             {"performanceCores", p.performanceCores},
             {"efficiencyCores", p.efficiencyCores},
             {"load", status.load},
             {"ambientTemperature", status.ambientTemperature},
             {"cpuTemperature", status.cpuTemperature},
             {"gpuTemperature", status.gpuTemperature},
             {"thermalState", platform::process::toString(status.thermalState)},
             {"thermalStateForced", status.thermalOverride.has_value()},
             {"forceTest", status.forceTest ? ordered_json(*status.forceTest) : nullptr},
             {"fans", fansJson(status)},
             {"temperatures", temperaturesJson(keys)},
             {"faults", faultsJson(status.faults)},
             {"commands", status.commands}};
    }
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  if (what == "fans") {
    printFans(status);
  } else if (what == "temps") {
    printTemperatures(status, keys);
  } else if (what == "keys") {
    // The read-only mark has a trailing space so that it is as wide as "rw". Keys whose bytes have
    // no numeric value end after the bytes.
    for (const auto& key : keys)
      std::cout << "  " << key.name << "  " << key.type << "  " << key.size << (key.writable ? " rw" : " r ")
                << "  " << hexBytes(key.bytes) << (key.value ? "  = " + fixed(*key.value, 2) : "") << "\n";
  } else {
    std::cout << "Machine " << p.name << ": " << p.description << "\n  " << p.brandString << ", "
              << p.modelIdentifier << ", " << p.performanceCores << " performance + " << p.efficiencyCores
              << " efficiency cores\n  load " << fixed(status.load * 100, 0) << "%, ambient "
              << fixed(status.ambientTemperature) << " °C";
    // Converted to int because a value of a character type would be streamed as a character, not
    // as a number.
    if (status.forceTest) std::cout << ", force test (Ftst) " << int{*status.forceTest};
    std::cout << "\n";
    printFans(status);
    printTemperatures(status, keys);
    printFaults(status.faults);
  }
  return 0;
}

// Changes one setting of the machine and prints the result. In each branch the value is checked
// before the setter is called, so a refused value leaves the machine as it was.
int set(SimulatedMachine& machine, const Options& options) {
  if (options.words.size() != 3) throw UsageError("set needs a name and a value");
  const std::string& name = options.words[1];
  const std::string& value = options.words[2];
  if (name == "load") {
    double load = 0;
    // "80%" is cut to "80" and divided to 0.8, while a bare "80" stays 80 and fails the range
    // check below. "%" alone leaves an empty text, which number refuses.
    if (!value.empty() && value.back() == '%')
      load = number(value.substr(0, value.size() - 1), "load") / 100;
    else
      load = number(value, "load");
    if (load < 0 || load > 1) throw UsageError("load must be from 0 to 1 (or 0% to 100%)");
    machine.setLoad(load);
    std::cout << "load " << fixed(load * 100, 0) << "%\n";
  } else if (name == "thermal") {
    if (value == "auto") {
      // An empty override hands the thermal state back to the simulation.
      machine.setThermalOverride(std::nullopt);
    } else {
      const auto state = platform::process::thermalStateFromString(value);
      if (!state) throw UsageError("thermal state must be nominal, fair, serious, critical or auto");
      machine.setThermalOverride(*state);
    }
    // Read back from the machine rather than echoed: after "auto" the state comes from the
    // temperatures and is not known from the arguments.
    std::cout << "thermal state " << platform::process::toString(machine.thermalState())
              << (value == "auto" ? " (follows the temperatures)" : " (forced)") << "\n";
  } else if (name == "ambient") {
    const double celsius = number(value, "ambient");
    if (celsius < -40 || celsius > 60) throw UsageError("ambient must be from -40 to 60 °C");
    machine.setAmbientTemperature(celsius);
    std::cout << "ambient " << fixed(celsius) << " °C\n";
  } else {
    throw UsageError("cannot set \"" + name + "\": use load, thermal or ambient");
  }
  return 0;
}

// Checks only the form, four characters or the wildcard. Whether the machine has such a key is not
// asked here.
std::string keyArgument(const std::string& key) {
  if (key != "*" && key.size() != 4)
    throw UsageError("a key has four characters (or is \"*\"), not \"" + key + "\"");
  return key;
}

int fanArgument(const std::string& text) {
  const long long fan = integer(text, "fan");
  // Checked while still a long long: narrowed first, 4294967296 could turn into fan 0. The limit
  // is a general one, not the number of fans this machine has.
  if (fan < 0 || fan > 7) throw UsageError("fan must be from 0 to 7");
  return static_cast<int>(fan);
}

// Builds a fault from the words and the fault options, then hands it to the machine. The words are
// "fault", "add", the kind in w[2], and the kind's own arguments from w[3] on. All checks come
// before machine.addFault, so a wrong command adds nothing.
int addFault(SimulatedMachine& machine, const Options& options) {
  const auto& w = options.words;
  if (w.size() < 3) throw UsageError("fault add needs a kind and its arguments");
  const auto kind = SimulatedFault::kindNamed(w[2]);
  if (!kind) throw UsageError("unknown fault kind \"" + w[2] + "\"");
  SimulatedFault fault;
  fault.kind = *kind;
  fault.times = options.times;
  fault.skip = options.skip;
  // Turns the delay into a point on the uptime clock: at uptime 1000, "--in 5" stores 1005. A bare
  // delay would mean nothing to a later process that reads the state file.
  if (options.in) fault.at = platform::process::Clock::system().uptime().count() + *options.in;
  // Counts only the arguments after the kind: expect(1, 2) accepts 4 or 5 words in total. Each
  // case calls it first, because the check at the top guarantees no word beyond w[2].
  auto expect = [&](std::size_t minimum, std::size_t maximum) {
    if (w.size() < 3 + minimum || w.size() > 3 + maximum) throw UsageError("wrong arguments for " + w[2]);
  };
  switch (fault.kind) {
    case SimulatedFault::Kind::failWrite:
    case SimulatedFault::Kind::failRead:
      expect(1, 1);
      fault.key = keyArgument(w[3]);
      if (options.kernel && options.result) throw UsageError("give --kernel or --result, not both");
      if (options.kernel) {
        // Both spellings of a 32-bit code are accepted, signed and unsigned: -1 and 0xFFFFFFFF
        // pass, and the cast through uint32_t gives them the same bits. Zero is refused because it
        // means success in Mach.
        if (*options.kernel == 0 || *options.kernel < INT32_MIN || *options.kernel > 0xFFFFFFFFLL)
          throw UsageError("--kernel must be a non-zero 32-bit code");
        fault.kernelReturn =
            static_cast<platform::smc::KernReturn>(static_cast<std::uint32_t>(*options.kernel));
      } else {
        // With neither option the fault answers with a result byte, whose default depends on the
        // direction: notReadable for reads, 0x82 for writes.
        const long long byte = options.result.value_or(
            fault.kind == SimulatedFault::Kind::failRead ? platform::smc::smcResult::notReadable : 0x82);
        if (byte < 1 || byte > 255) throw UsageError("--result must be from 1 to 255");
        fault.result = static_cast<std::uint8_t>(byte);
      }
      break;
    case SimulatedFault::Kind::offsetRead:
      expect(2, 2);
      fault.key = keyArgument(w[3]);
      fault.amount = number(w[4], "amount");
      break;
    case SimulatedFault::Kind::modeReadsThree:
    case SimulatedFault::Kind::hideKey:
      expect(1, 1);
      fault.key = keyArgument(w[3]);
      break;
    case SimulatedFault::Kind::otherProgramTakesFan:
      expect(1, 2);
      fault.fan = fanArgument(w[3]);
      // The speed is optional here; without it amount keeps the default that SimulatedFault gives
      // it.
      if (w.size() == 5) fault.amount = number(w[4], "rpm");
      break;
    case SimulatedFault::Kind::otherProgramSetsTarget:
      expect(2, 2);
      fault.fan = fanArgument(w[3]);
      fault.amount = number(w[4], "rpm");
      break;
  }
  // One check for both kinds that set a speed. offset-read is exempt, since a negative amount is
  // how a reading is made to come out lower.
  if (fault.amount < 0 && fault.kind != SimulatedFault::Kind::offsetRead)
    throw UsageError("rpm must not be negative");
  const int id = machine.addFault(fault);
  // The machine hands out the id, and the local copy takes it over before describe is called on
  // it.
  fault.id = id;
  // Only the two kinds that act as another program are reported as done, and only without --in;
  // with a delay the action still lies ahead.
  const bool happened = (fault.kind == SimulatedFault::Kind::otherProgramTakesFan ||
                         fault.kind == SimulatedFault::Kind::otherProgramSetsTarget) &&
                        !fault.at;
  std::cout << "fault #" << id << ": " << fault.describe() << (happened ? " (done)" : "") << "\n";
  return 0;
}

// Splits the fault command by its second word. A missing one and an unknown one give the same
// usage error, which names the three choices.
int faultCommand(SimulatedMachine& machine, const Options& options) {
  const auto& w = options.words;
  if (w.size() < 2) throw UsageError("fault needs add, list or clear");
  if (w[1] == "add") return addFault(machine, options);
  if (w[1] == "list") {
    const auto faults = machine.status().faults;
    if (options.json)
      std::cout << faultsJson(faults).dump(2) << "\n";
    else
      printFaults(faults);
    return 0;
  }
  if (w[1] == "clear") {
    if (w.size() > 3) throw UsageError("fault clear takes one id or all");
    // A bare "fault clear" does the same as "fault clear all".
    if (w.size() == 2 || w[2] == "all") {
      machine.clearFaults();
      std::cout << "all faults cleared\n";
      return 0;
    }
    // Takes the id as the listing prints it, so "#3" and "3" both mean fault 3.
    const long long id = integer(w[2][0] == '#' ? w[2].substr(1) : w[2], "fault id");
    if (!machine.removeFault(static_cast<int>(id))) {
      // A well-formed id that matches nothing is no usage error: it is reported here with status 1
      // and without the pointer to the help.
      std::cerr << "smc-sim: no fault #" << id << "\n";
      return 1;
    }
    std::cout << "fault #" << id << " cleared\n";
    return 0;
  }
  throw UsageError("fault needs add, list or clear");
}

// Picks the command and returns the exit status. profiles and create are handled before the
// machine is opened, since one needs no state and the other makes it.
int run(const Options& options) {
  const auto& w = options.words;
  if (w.empty() || w[0] == "help") {
    std::cout << usageText;
    // Both cases print the usage to standard output, but calling the program with no command
    // counts as an error.
    return w.empty() ? 2 : 0;
  }
  const std::string& command = w[0];
  if (command == "profiles") return listProfiles(options);
  if (command == "create") {
    // The ending alone decides between a file and a built-in profile, and a third word is allowed
    // only with a file: "create list.json NAME" passes, "create PROFILE NAME" does not.
    const bool fromFile = w.size() >= 2 && w[1].ends_with(".json");
    if (w.size() != 2 && !(fromFile && w.size() == 3))
      throw UsageError("create needs one profile name or profile file (see smc-sim profiles)");
    SimulatedProfile profile;
    if (fromFile) {
      std::ifstream file(w[1]);
      if (!file) throw std::runtime_error("cannot read profile file " + w[1]);
      nlohmann::json text;
      try {
        text = nlohmann::json::parse(file);
      } catch (const std::exception& error) {
        throw std::runtime_error("profile file " + w[1] + " is not JSON: " + error.what());
      }
      profile = profileFromFile(text, w[1], w.size() == 3 ? std::optional(w[2]) : std::nullopt);
    } else if (const auto* named = SimulatedProfile::named(w[1])) {
      profile = *named;
    } else {
      throw UsageError("unknown profile \"" + w[1] + "\" (see smc-sim profiles)");
    }
    const std::string path = statePath(options);
    // The last step, after the profile has been found and converted, so an unknown name or a
    // broken profile file leaves the existing state file alone.
    SimulatedMachine::create(path, profile);
    std::cout << "created " << profile.name << " in " << path << "\n";
    return 0;
  }
  // Every command from here on works on the machine in the state file, so a missing path is
  // reported before the command's own arguments are checked.
  SimulatedMachine machine{std::filesystem::path(statePath(options))};
  if (command == "show" || command == "fans" || command == "temps" || command == "keys") {
    if (w.size() != 1) throw UsageError(command + " takes no arguments");
    return show(machine, options, command);
  }
  if (command == "set") return set(machine, options);
  if (command == "fault") return faultCommand(machine, options);
  throw UsageError("unknown command \"" + command + "\"");
}

}  // namespace

}  // namespace oxmere::smc_sim

using namespace oxmere;
using namespace oxmere::smc_sim;

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const UsageError& error) {
    std::cerr << "smc-sim: " << error.what() << "\n(smc-sim help shows the commands)\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "smc-sim: " << error.what() << "\n";
    return 1;
  }
}
