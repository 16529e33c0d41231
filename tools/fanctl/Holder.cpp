/*
 * Keeps a named cooling profile applied for as long as the process runs, and checks and lists the
 * files that profiles come from. hold() parses its options, finds the profile and hands it to
 * Holder, whose run() repeats step(): connect, apply the configuration, then send heartbeats until
 * something breaks, and start again from the point that failed. SleepWatch listens on the system
 * bus and makes a resume cut waits short, so the profile is applied again at once. The members
 * holding_, resumed_ and notBefore_ carry the progress between steps, and each change of state is
 * written to a file for other fanctl processes. Everything runs on one thread, and a stop signal
 * leads through finish(), which hands the fans back.
 */
#include "tools/fanctl/Holder.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>

#include "helper/records/FanControlResponse.h"
#include "helper/wire/FanControlIPC.h"
#include "helper/wire/FanControlIdentifiers.h"
#include "helper/wire/FanControlXPCProtocol.h"
#include "platform/ipc/ClientConnection.h"
#include "platform/ipc/ServicePath.h"
#include "tools/fanctl/HolderState.h"
#include "tools/fanctl/Profiles.h"
#include "tools/fanctl/StopSignals.h"

namespace oxmere::fanctl {
using namespace oxmere::helper;
}  // namespace oxmere::fanctl

namespace oxmere::fanctl {
namespace {

using platform::ipc::ClientConnection;
using Clock = std::chrono::steady_clock;
using platform::foundation::Duration;

using Method = FanControlXPCProtocol::Method;

struct UsageError {
  std::string message;
};

// Uses the effective user, which decides the search path for profiles and the directory of the
// state file.
bool runningAsRoot() { return ::geteuid() == 0; }

// ---- profile check / list ----

int printProblems(const ProfileFile& file, std::ostream& err) {
  // One problem is enough for exitUsage, even when other profiles in the file were read.
  for (const auto& problem : file.problems) err << "fanctl: " << problem << "\n";
  return file.problems.empty() ? exitSuccess : exitUsage;
}

// The profile named `name`, from --config or the first file of the search path that has
// it; problems of a file that is read are reported whether or not they touch the profile.
std::optional<Profile> findProfile(const std::string& name, const std::optional<std::string>& config,
                                   std::ostream& err) {
  const bool asRoot = runningAsRoot();
  std::vector<std::string> files = config ? std::vector<std::string>{*config} : profileSearchPath(asRoot);
  std::vector<std::string> looked;
  for (const auto& path : files) {
    // A missing file on the search path is normal and only remembered for the final message. A
    // file named with --config is not tested here and goes to loadProfiles regardless.
    if (!config && ::access(path.c_str(), F_OK) != 0) {
      looked.push_back(path);
      continue;
    }
    const ProfileFile file = loadProfiles(path, asRoot);
    // A file with problems ends the search instead of being skipped; otherwise a later file's
    // profile of the same name could be applied without notice.
    if (printProblems(file, err) != exitSuccess) return std::nullopt;
    looked.push_back(path);
    for (const auto& profile : file.profiles)
      if (profile.name == name) return profile;
  }
  std::string where;
  for (const auto& path : looked) where += (where.empty() ? "" : ", ") + path;
  err << "fanctl: no profile '" << name << "' in " << where << "\n";
  return std::nullopt;
}

// ---- who holds the fans ----

std::string readAll(const std::string& path) {
  // Reads to the end of the stream instead of asking for a size, because files under /proc report
  // a size of zero. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The other fanctl processes running a session command, as "fanctl max (pid 12, uid 1000)".
// Only fanctl is admitted by the helper, so its owner is one of them (or the application).
std::string otherSessionClients() {
  // Scans /proc for likely owners, as a hint for messages and not as a basis for control.
  // Processes can come and go during the scan, so each one that cannot be read is left out or
  // described with less detail.
  static const std::set<std::string> sessionCommands{"max", "manual", "curve", "hold"};
  std::string found;
  std::error_code error;
  // A fanctl in another mount namespace talks to another /run, so to another helper.
  const auto ownNamespace = std::filesystem::read_symlink("/proc/self/ns/mnt", error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || !fanctlStartTime(pid)) continue;
    std::error_code unreadable;
    const auto itsNamespace = std::filesystem::read_symlink(entry.path() / "ns/mnt", unreadable);
    // Excludes a process only when both namespaces are known and differ. The link of another
    // user's process is often unreadable, and such a process stays in the list.
    if (!unreadable && !ownNamespace.empty() && itsNamespace != ownNamespace) continue;
    const std::string cmdline = readAll(entry.path().string() + "/cmdline");
    std::vector<std::string> words;
    // Arguments in cmdline each end with a NUL byte: "fanctl\0max\0" gives the words "fanctl" and
    // "max", and the loop ends as `start` reaches the size. Text without a final NUL takes the
    // break; going on would wrap `start` to 0 and repeat forever.
    for (size_t start = 0; start < cmdline.size();) {
      const size_t end = cmdline.find('\0', start);
      words.push_back(cmdline.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    size_t command = 1;
    while (command < words.size() && words[command] == "--json") ++command;
    if (command >= words.size() || !sessionCommands.count(words[command])) continue;
    std::string text = "fanctl";
    // Shows the command and at most two words after it, so "manual 40 --for 60" appears as "fanctl
    // manual 40 --for".
    for (size_t i = command; i < words.size() && i < command + 3; ++i) text += " " + words[i];
    struct stat info {};
    // The owner of the /proc directory is the user of the process. If it has exited in the
    // meantime, the uid is left out.
    const std::string uid =
        ::stat(entry.path().c_str(), &info) == 0 ? ", uid " + std::to_string(info.st_uid) : std::string();
    found += (found.empty() ? "" : "; ") + text + " (pid " + name + uid + ")";
  }
  return found;
}

// Besides being printed, this text is kept as the state's reason and compared with the next one,
// so a change in it counts as a change of state.
std::string ownerDescription(const FanControlSnapshot& snapshot) {
  const std::string clients = otherSessionClients();
  return "the fans are held by " + (clients.empty() ? std::string("another client of the helper") : clients) +
         " (" + sessionSummary(snapshot) + ")";
}

// ---- resume from suspend ----

// logind's PrepareForSleep(false) on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
// Only the owner of org.freedesktop.login1 is listened to.
class SleepWatch {
 public:
  explicit SleepWatch(std::ostream& out) : out_(out) { open(); }
  ~SleepWatch() { close(); }
  // The bus callback holds a pointer to this object, so it must stay at one address. Deleting the
  // copies also rules out moves.
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // Descriptor and events to poll for, or -1 with no bus.
  pollfd pollEntry() {
    // Also the place where a lost bus is tried again, limited by nextAttempt_. While there is
    // none, the descriptor is -1, which poll ignores, so the caller's poll becomes a plain sleep.
    if (!bus_ && Clock::now() >= nextAttempt_) open();
    if (!bus_) return {-1, 0, 0};
    return {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
  }
  // Longest wait before the bus needs attention again.
  int timeoutMilliseconds() {
    if (!bus_) return 10000;
    uint64_t usec = 0;
    // The bus reports an absolute time on the monotonic clock in microseconds, with UINT64_MAX for
    // no deadline. It has to be turned into a remaining time for poll.
    if (sd_bus_get_timeout(bus_, &usec) < 0 || usec == UINT64_MAX) return 10000;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUsec =
        static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    // Adds one so that the poll does not wake before the deadline: 2500 microseconds left give 2 +
    // 1 = 3 milliseconds. A deadline already passed gives 0, and the cap of 10000 keeps the result
    // in range for an int.
    return usec <= nowUsec ? 0 : static_cast<int>(std::min<uint64_t>((usec - nowUsec) / 1000 + 1, 10000));
  }
  // Handles what arrived; whether the machine woke up since the last call.
  bool process() {
    // One call handles at most one message, so it is repeated until it returns 0. Stopping earlier
    // could leave a message in the library's buffer, where poll on the descriptor would not
    // announce it.
    while (bus_) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        out_ << "fanctl hold: lost the system bus (" << std::strerror(-r)
             << "); resumes are not seen until it is back\n"
             << std::flush;
        close();
        break;
      }
      if (r == 0) break;
    }
    // Reads and clears the flag, so each wake-up is reported once, and several signals since the
    // last call count as one.
    const bool woke = resumed_;
    resumed_ = false;
    return woke;
  }

 private:
  static int onPrepareForSleep(sd_bus_message* message, void* data, sd_bus_error*) {
    // The bus library stores a boolean as an int, so this must not be a bool. The signal carries
    // true before sleep and false after waking; a message that cannot be read is ignored.
    int sleeping = 0;
    auto* watch = static_cast<SleepWatch*>(data);
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    if (sleeping) {
      watch->out_ << "fanctl hold: the machine is going to sleep; the profile is applied again on resume\n"
                  << std::flush;
    } else {
      watch->resumed_ = true;
    }
    return 0;
  }

  void open() {
    // Set before the attempt, so a failed one is also followed by ten seconds without another.
    nextAttempt_ = Clock::now() + std::chrono::seconds(10);
    // Kept in a local until the subscription succeeds, so a bus_ that is set means that resume
    // signals are being listened for.
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
      r = sd_bus_match_signal(bus, &slot_, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, this);
    if (r < 0) {
      // One warning per outage; the flag also decides whether the later success is worth a
      // message.
      if (!warned_)
        out_ << "fanctl hold: no system bus (" << std::strerror(-r)
             << "); resumes from suspend are not seen until it is back\n"
             << std::flush;
      warned_ = true;
      // Both release calls accept null, so this cleanup works whether opening the bus or adding
      // the match was the step that failed.
      sd_bus_slot_unref(slot_);
      slot_ = nullptr;
      sd_bus_flush_close_unref(bus);
      return;
    }
    bus_ = bus;
    if (warned_) out_ << "fanctl hold: the system bus is back\n" << std::flush;
    warned_ = false;
  }
  void close() {
    sd_bus_slot_unref(slot_);
    slot_ = nullptr;
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    nextAttempt_ = Clock::now() + std::chrono::seconds(10);
  }

  std::ostream& out_;
  sd_bus* bus_ = nullptr;
  // Owns the subscription: releasing it ends the delivery of signals to the callback, so it is
  // released before the bus.
  sd_bus_slot* slot_ = nullptr;
  bool resumed_ = false;
  bool warned_ = false;
  Clock::time_point nextAttempt_{};
};

// ---- the holder ----

class Holder {
 public:
  // Prepares what stays the same for the whole run: the fields of the state file that describe the
  // profile, and the encoded request. No contact with the helper is made here.
  Holder(Profile profile, Duration heartbeat, Duration retry, std::ostream& out)
      : profile_(std::move(profile)),
        heartbeat_(heartbeat),
        retry_(retry),
        out_(out),
        directory_(holderDirectory(runningAsRoot())),
        sleep_(out) {
    state_.pid = ::getpid();
    state_.startTime = fanctlStartTime(state_.pid).value_or(0);
    state_.profile = profile_.name;
    state_.description = profile_.description();
    const auto configuration = profile_.configuration();
    state_.mode = std::string(toString(configuration.mode));
    state_.level = configuration.manualLevel;
    state_.curves = profile_.kind == Profile::Kind::curve
                        ? FanControlConfiguration::encodeCurves(profile_.curves).value_or("")
                        : "";
    // Encoded once and sent unchanged at the first start, after a resume and on each retry.
    encoded_ = FanControlIPC::encode(configuration).value_or("");
  }

  int run() {
    StopSignals signals;
    // A journal or pipe that went away must not kill the holder with the fans held.
    signal(SIGPIPE, SIG_IGN);
    say("holding profile '" + profile_.name + "' (" + profile_.description() + ")");
    if (profile_.kind == Profile::Kind::automatic) {
      // Nothing to hold: the helper leaves the fans to the system unless asked.
      setState("automatic", "");
      while (!StopSignals::requested()) {
        wait(Clock::now() + std::chrono::hours(1));
        // Must be cleared here, because wait() returns immediately while it is set and the loop
        // would spin after the first resume.
        resumed_ = false;
      }
      return finish();
    }
    setState("connecting", "");
    while (!StopSignals::requested()) step();
    return finish();
  }

 private:
  void say(const std::string& line) { out_ << "fanctl hold: " << line << "\n" << std::flush; }

  void setState(const std::string& state, const std::string& reason) {
    // Nothing is written when both texts are unchanged, so `since` keeps the time at which the
    // present situation began even if this is called every second. A new reason counts as a new
    // situation.
    if (state != state_.state || reason != state_.reason) {
      state_.since =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      state_.state = state;
      state_.reason = reason;
      // The state file is only informative, so a failed write is reported once and the fans stay
      // held.
      if (!writeHolderState(directory_, state_) && !stateWarned_) {
        say("cannot write " + holderStateFile(directory_, state_.pid) +
            " (fanctl status will not show the holder)");
        stateWarned_ = true;
      }
    }
  }

  // Sleeps until `until`, a stop signal or a resume (remembered in resumed_).
  void wait(Clock::time_point until) {
    while (!StopSignals::requested()) {
      // Runs before each poll, since messages the library has already read would not wake it. A
      // resume stays in resumed_ for the caller, who must clear it before waiting again.
      if (sleep_.process()) resumed_ = true;
      if (resumed_) return;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd entry = sleep_.pollEntry();
      // Takes the nearest of three limits: with 2500 ms left and no bus deadline, the poll lasts
      // 1000 ms and the loop comes round again. The events poll returns are not examined, as
      // process() finds out by itself.
      const int limit = static_cast<int>(
          std::min<long long>({left, 1000LL, static_cast<long long>(sleep_.timeoutMilliseconds())}));
      ::poll(&entry, 1, limit);  // a signal interrupts it
    }
  }

  // Returns the decoded reply, whether it grants or refuses, or nothing when the exchange failed.
  // In the second case the connection is dropped and holding_ cleared, so callers just return and
  // the next step() reconnects.
  std::optional<FanControlResponse> call(Method method, std::string_view data = {}) {
    try {
      auto response = FanControlIPC::decode(connection_->call(static_cast<std::uint8_t>(method), data));
      // Thrown into the handler below, so an unreadable reply is treated like a broken connection.
      if (!response)
        throw ClientConnection::Error(ClientConnection::Error::Kind::protocolError, "an unreadable reply");
      return response;
    } catch (const ClientConnection::Error& error) {
      connection_.reset();
      if (holding_ && !StopSignals::requested())
        say(std::string("lost the helper (") + error.what() + "); reconnecting to apply the profile again");
      holding_ = false;
      return std::nullopt;
    }
  }

  // Does one stage and returns, so that run() checks for a stop signal between stages. Which stage
  // comes next follows from connection_ and holding_ alone.
  void step() {
    if (!connection_) {
      try {
        connection_.emplace(platform::ipc::servicePath(FanControlIdentifiers::helperID()),
                            std::chrono::milliseconds(15000));
      } catch (const ClientConnection::Error& error) {
        const std::string why = std::string("no helper: ") + error.what();
        // Compared before setState overwrites the reason, so a helper that stays away is mentioned
        // once and not every second.
        if (state_.reason != why) say(why + "; trying again every second");
        setState("connecting", why);
        wait(Clock::now() + std::chrono::seconds(1));
        return;
      }
    }
    if (!holding_) {
      if (Clock::now() < notBefore_) {
        wait(notBefore_);
        // A finished pause or a stop signal goes back to run() first; the next step then finds the
        // pause over and applies. Only a resume goes straight on, cutting the pause short.
        if (!resumed_) return;
      }
      const bool afterResume = resumed_;
      // Cleared before apply(), whose waiting loop ends as soon as this flag is set.
      resumed_ = false;
      apply(afterResume);
      return;
    }
    // Holding: a heartbeat keeps the session; its reply says whether it still runs.
    wait(lastBeat_ + std::chrono::duration_cast<Clock::duration>(heartbeat_));
    if (StopSignals::requested()) return;
    if (resumed_) {
      resumed_ = false;
      say("resumed from suspend: applying the profile again");
      // Sent without handing the fans back first, because the session may have survived the
      // suspend.
      apply(true);
      return;
    }
    const auto response = call(Method::heartbeat);
    lastBeat_ = Clock::now();
    if (!response) return;
    if (!response->snapshot.isCooling || !response->succeeded) {
      holding_ = false;
      const auto reason = response->snapshot.stopReason;
      // The pause is rounded up for the message, so 2.5 seconds read as "3 s"; the real pause
      // below is not rounded. The connection is kept, and the next step applies over it.
      say(std::string("the helper ended the session (") +
          (reason ? std::string(toString(*reason)) : std::string("automatic control was asked for")) +
          "); applying the profile again in " + std::to_string(static_cast<long>(std::ceil(retry_.count()))) +
          " s");
      notBefore_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(retry_);
      setState("waiting", "the helper ended the session");
    }
  }

  // Sends the profile and sorts the answer into three cases: held, owned by someone else, or
  // refused. The first starts the heartbeat clock, the second watches until the fans are free, and
  // the third sets a pause for step() to keep.
  void apply(bool afterResume) {
    const auto response = call(Method::applyConfiguration, encoded_);
    if (!response) return;
    if (response->succeeded) {
      if (!holding_ || afterResume)
        say(std::string(afterResume ? "applied again after resume: " : "applied: ") + profile_.description());
      holding_ = true;
      lastBeat_ = Clock::now();
      setState("holding", "");
      return;
    }
    const auto error = response->error.value_or(FanControlErrorCode::controlFailed);
    if (error == FanControlErrorCode::alreadyControlled) {
      const std::string who = ownerDescription(response->snapshot);
      if (state_.reason != who) say(who + "; waiting until they are free");
      setState("waiting", who);
      // Looked at again every two seconds; the profile goes on only once the fans are free.
      while (!StopSignals::requested() && !resumed_) {
        wait(Clock::now() + std::chrono::seconds(2));
        if (StopSignals::requested()) return;
        const auto status = call(Method::status);
        if (!status) return;
        if (!status->snapshot.isCooling) break;
        const std::string now = ownerDescription(status->snapshot);
        if (now != state_.reason) setState("waiting", now);
      }
      return;
    }
    // A helper recovering from an earlier session answers controlFailed once and expects
    // the configuration again soon; other refusals are retried after --retry.
    const std::string why =
        std::string("the helper refused the profile (") + std::string(toString(error)) + ")";
    if (state_.reason != why) say(why + "; trying again");
    setState("waiting", why);
    // With the default of 10 seconds, controlFailed is tried again after 1 second and
    // unsupportedHardware after 10. A --retry of 0.5 applies to both.
    const Duration pause =
        error == FanControlErrorCode::controlFailed ? std::min(retry_, Duration(1.0)) : retry_;
    notBefore_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(pause);
  }

  // Runs after a stop signal, so call() prints no message about reconnecting if the helper is
  // gone. Without a held session there is nothing to hand back and the result is exitSuccess.
  int finish() {
    int status = exitSuccess;
    if (holding_ && connection_) {
      say("stopping: handing the fans back to automatic control");
      const auto response = call(Method::restoreAutomatic);
      if (!response || !response->succeeded) {
        say("the hand-back was not confirmed (the helper hands the fans back when this connection closes)");
        status = exitFailure;
      }
    }
    std::error_code ignored;
    // Removed after the hand-back, so the holder stays visible while the fans may still be held.
    // Errors are ignored because the file may not have been written at all.
    std::filesystem::remove(holderStateFile(directory_, state_.pid), ignored);
    return status;
  }

  Profile profile_;
  Duration heartbeat_;
  Duration retry_;
  std::ostream& out_;
  std::string directory_;
  SleepWatch sleep_;
  HolderState state_;
  std::string encoded_;
  std::optional<ClientConnection> connection_;
  // True from an accepted configuration until the helper reports the end of the session or the
  // connection fails.
  bool holding_ = false;
  bool resumed_ = false;
  bool stateWarned_ = false;
  Clock::time_point lastBeat_{};
  // Earliest time for the next attempt. It starts at the clock's epoch, so the first attempt is
  // not delayed.
  Clock::time_point notBefore_{};
};

}  // namespace

int profile(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  if (arguments.size() == 2 && arguments[0] == "check") {
    const ProfileFile file = loadProfiles(arguments[1], runningAsRoot());
    const int status = printProblems(file, err);
    if (status == exitSuccess) {
      out << arguments[1] << ": " << file.profiles.size()
          << (file.profiles.size() == 1 ? " profile" : " profiles") << ", no problem\n";
    }
    return status;
  }
  if (!arguments.empty() && arguments[0] == "list" &&
      (arguments.size() == 1 || (arguments.size() == 3 && arguments[1] == "--config"))) {
    const bool asRoot = runningAsRoot();
    const auto files =
        arguments.size() == 3 ? std::vector<std::string>{arguments[2]} : profileSearchPath(asRoot);
    int status = exitSuccess;
    std::set<std::string> shown;
    for (const auto& path : files) {
      if (arguments.size() == 1 && ::access(path.c_str(), F_OK) != 0) continue;
      const ProfileFile file = loadProfiles(path, asRoot);
      // Unlike findProfile, the listing goes on after a file with problems, so the other files are
      // still shown and only the exit status tells of it.
      if (printProblems(file, err) != exitSuccess) status = exitUsage;
      for (const auto& p : file.profiles) {
        // An earlier file's profile of the same name is the one `hold` uses.
        const bool hidden = !shown.insert(p.name).second;
        out << p.name << "\t" << p.description() << "\t" << p.file << ":" << p.line
            << (hidden ? "\t(hidden)" : "") << "\n";
      }
    }
    return status;
  }
  err << "fanctl: usage: fanctl profile check FILE | fanctl profile list [--config FILE]\n";
  return exitUsage;
}

int hold(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  std::optional<std::string> config;
  std::optional<std::string> name;
  // Three seconds between beats and ten between attempts, unless the options change them.
  Duration heartbeat{3}, retry{10};
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--config" || argument == "--heartbeat" || argument == "--retry") {
      if (i + 1 == arguments.size()) {
        err << "fanctl: " << argument << " needs a value\n";
        return exitUsage;
      }
      const std::string& value = arguments[++i];
      if (argument == "--config") {
        config = value;
        continue;
      }
      const auto number = seconds(value);
      // The helper ends a session whose last heartbeat is 7 seconds old.
      if (!number || (argument == "--heartbeat" && (*number <= Duration::zero() || *number > Duration(5)))) {
        err << "fanctl: " << argument << " needs a number of seconds"
            << (argument == "--heartbeat" ? " above 0 and at most 5" : "") << ", not '" << value << "'\n";
        return exitUsage;
      }
      (argument == "--heartbeat" ? heartbeat : retry) = *number;
    } else if (argument.starts_with("--")) {
      err << "fanctl: unknown option '" << argument << "'\n";
      return exitUsage;
    } else if (name) {
      err << "fanctl: hold takes one PROFILE\n";
      return exitUsage;
    } else {
      name = argument;
    }
  }
  if (!name) {
    err << "fanctl: hold takes one PROFILE (fanctl profile list shows them)\n";
    return exitUsage;
  }
  auto found = findProfile(*name, config, err);
  // No message is needed, since findProfile has already written the reason to `err`.
  if (!found) return exitUsage;
  // Blocks until a stop signal arrives, and the holder's result becomes the exit status.
  return Holder(std::move(*found), heartbeat, retry, out).run();
}

}  // namespace oxmere::fanctl
