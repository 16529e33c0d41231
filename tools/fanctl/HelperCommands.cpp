/*
 * Carries a command line through one path: parseOptions turns the words into Options, a Helper
 * opens the connection and exchanges one request and reply at a time, and the reply's snapshot
 * becomes text. Errors travel as a thrown Failure, which guarded() turns into a line on `err` and
 * an exit status, so the steps in between need no error returns. The max, manual and curve
 * commands differ in the request that starts the session and share runSession for what follows,
 * while status and auto use the Helper directly. A session is tied to its connection, so the same
 * Helper carries the start, the heartbeats and the final restoreAutomatic.
 */
#include "tools/fanctl/HelperCommands.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "helper/policy/FanControlPolicy.h"
#include "helper/records/FanControlConfiguration.h"
#include "helper/records/FanControlResponse.h"
#include "helper/wire/FanControlIPC.h"
#include "helper/wire/FanControlIdentifiers.h"
#include "helper/wire/FanControlXPCProtocol.h"
#include "platform/foundation/Date.h"
#include "platform/ipc/ClientConnection.h"
#include "platform/ipc/ServicePath.h"
#include "platform/smc/TransportSelection.h"
#include "tools/fanctl/Admission.h"
#include "tools/fanctl/CurveArguments.h"
#include "tools/fanctl/HolderState.h"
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

// A start may include the fans' forced-takeover pause of several seconds.
constexpr std::chrono::milliseconds kReplyTimeout{15000};
// Must stay well under the 7 seconds after which the helper ends a silent session: with 3, beats
// fall near 3 and 6 seconds, so one late beat does not lose the fans.
constexpr Duration kDefaultHeartbeat{3};

// A failure that ends the command with a message and an exit status.
struct Failure {
  int status;
  std::string message;
};

// An unset forSeconds means no time limit. A heartbeat of zero turns heartbeats off in runSession,
// which then polls with status requests alone.
struct Options {
  bool json = false;
  bool watch = false;
  std::optional<Duration> forSeconds;
  Duration heartbeat = kDefaultHeartbeat;
  std::vector<std::string> positional;
};

// Splits the words into options and positional arguments. `sessionCommand` selects the accepted
// set: --heartbeat belongs to session commands and --watch to the others, and the wrong one falls
// through to the unknown-option error. When an option is repeated the last value wins. A word with
// a single dash, such as "-5", counts as positional and is judged by the command itself.
Options parseOptions(const std::vector<std::string>& arguments, bool sessionCommand) {
  Options options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--json") {
      options.json = true;
    } else if (!sessionCommand && argument == "--watch") {
      options.watch = true;
    } else if ((sessionCommand && argument == "--heartbeat") || argument == "--for") {
      if (i + 1 == arguments.size()) throw Failure{exitUsage, argument + " needs a number of seconds"};
      // Stepping `i` here consumes the value, so that in `--for 90` the 90 is not met again as a
      // positional argument. The check above guarantees that there is a next word.
      const auto value = seconds(arguments[++i]);
      if (!value)
        throw Failure{exitUsage, argument + " needs a number of seconds, not '" + arguments[i] + "'"};
      if (argument == "--for") {
        options.forSeconds = *value;
      } else {
        options.heartbeat = *value;
      }
    } else if (argument.starts_with("--")) {
      throw Failure{exitUsage, "unknown option '" + argument + "'"};
    } else {
      options.positional.push_back(argument);
    }
  }
  return options;
}

std::string socketPath() { return platform::ipc::servicePath(FanControlIdentifiers::helperID()); }

// Sorts transport errors by what the user can do about them: start the helper (exitUnavailable),
// get access (exitRefused), or look at a mismatched exchange (exitBadReply). closedByService is
// read as a refused admission, which holds only until the helper has answered once; Helper::call
// handles a later close before it gets here.
Failure connectionFailure(const ClientConnection::Error& error) {
  const std::string path = socketPath();
  switch (error.kind()) {
    case ClientConnection::Error::Kind::noSuchService:
      return {exitUnavailable,
              "no helper is running: nothing at " + path + " (start fan-control-helper as root)"};
    case ClientConnection::Error::Kind::connectionRefused:
      return {exitUnavailable,
              "no helper serves " + path + " (a stale socket; start fan-control-helper as root)"};
    case ClientConnection::Error::Kind::timedOut:
      return {exitUnavailable, "the helper did not answer in time"};
    case ClientConnection::Error::Kind::permissionDenied:
      return {exitRefused, "permission denied on " + path};
    case ClientConnection::Error::Kind::closedByService:
      return {exitRefused, "the helper closed the connection: " +
                               admissionDiagnosis(runningExecutable(), OXMERE_ADMITTED_CLIENT)};
    case ClientConnection::Error::Kind::protocolError:
    case ClientConnection::Error::Kind::requestTooLarge:
      return {exitBadReply, std::string("the exchange with the helper failed: ") + error.what()};
    case ClientConnection::Error::Kind::notConnected:
    case ClientConnection::Error::Kind::systemError: break;
  }
  return {exitUnavailable, std::string("cannot talk to the helper: ") + error.what()};
}

// Gives each refusal its own exit status so that scripts can tell them apart. controlFailed leaves
// the switch and becomes exitFailure, and curve() relies on that status to decide whether to look
// for missing temperatures.
Failure responseFailure(FanControlErrorCode code) {
  switch (code) {
    case FanControlErrorCode::alreadyControlled:
      return {exitAlreadyControlled,
              "the fans are already controlled by another session or program (alreadyControlled)"};
    case FanControlErrorCode::noFans:
      // The helper answers this both for a fanless machine and for an SMC whose fan count cannot be
      // read (every read failing looks the same from here), so the message names both.
      return {exitNoFans,
              "the helper found no fans to drive: the SMC reports none, or its fan count cannot be read "
              "(noFans); fan-control-helper --probe shows what it reads"};
    case FanControlErrorCode::unsupportedHardware:
      return {exitUnsupported, "the fans of this machine cannot be driven (unsupportedHardware)"};
    case FanControlErrorCode::authorizationRequired:
      return {exitRefused, "the helper needs authorization (authorizationRequired)"};
    case FanControlErrorCode::helperUnavailable:
      return {exitUnavailable, "the helper is unavailable (helperUnavailable)"};
    case FanControlErrorCode::controlFailed: break;
  }
  return {exitFailure,
          "the helper could not do it (controlFailed): the request was refused, or the fans are being handed "
          "back "
          "after a failure"};
}

std::string_view explain(FanControlStopReason reason) {
  switch (reason) {
    case FanControlStopReason::timeLimit: return "the 15-minute limit of maximum cooling was reached";
    case FanControlStopReason::appDisconnected: return "the client disconnected or the helper was stopped";
    case FanControlStopReason::heartbeatLost: return "the client stopped sending heartbeats";
    case FanControlStopReason::hardwareChanged: return "the fans stopped holding what was set";
    case FanControlStopReason::thermalPressure: return "the system reported thermal pressure";
    case FanControlStopReason::temperatureUnavailable:
      return "the temperatures could not be read: the curve's CPU or GPU temperature was lost, or the SMC "
             "driver shows none (stock Apple Silicon device trees list no CPU or GPU keys; "
             "fan-control-helper --probe tells, --device-tree-overlay adds them)";
    case FanControlStopReason::recovery:
      return "the fans were handed back after a session the helper could not end cleanly: an earlier "
             "helper died while it drove them, or a failed hand-back was completed by a later retry";
  }
  // Reached only by a value outside the listed reasons; callers then print empty parentheses after
  // the reason's name.
  return "";
}

// One connection to the helper; with --json every reply is printed as it arrives.
class Helper {
 public:
  // Connects at once, so a Helper that exists has a connection. The options are kept by reference
  // and must outlive the object. The connection is an optional because it has to be built inside
  // the try block, where its error can be turned into a Failure.
  Helper(const Options& options, std::ostream& out) : options_(options), out_(out) {
    try {
      connection_.emplace(socketPath(), kReplyTimeout);
    } catch (const ClientConnection::Error& error) {
      throw connectionFailure(error);
    }
  }

  // Sends one request and waits for its reply. It throws when the exchange fails or the reply
  // cannot be decoded, but returns a reply that reports a refusal, because status still prints the
  // facts in such a reply. Callers that need success pass the result to requireSuccess.
  FanControlResponse call(Method method, std::string_view data = {}) {
    std::string reply;
    try {
      reply = connection_->call(static_cast<std::uint8_t>(method), data);
    } catch (const ClientConnection::Error& error) {
      // Once the helper has answered, admission is settled: a close then is the helper stopping.
      if (answered_ && error.kind() == ClientConnection::Error::Kind::closedByService)
        throw Failure{exitUnavailable,
                      "the helper stopped while fanctl was connected (it hands the fans back as it stops, or "
                      "its next start does)"};
      throw connectionFailure(error);
    }
    // Set before decoding: even an unreadable reply proves that the helper admitted this client,
    // so a later close is not blamed on admission.
    answered_ = true;
    // Printed before decoding, so with --json the raw text is shown even when the next step
    // rejects it. The flush lets a reader at the other end of a pipe see each reply as it comes.
    if (options_.json) out_ << reply << "\n" << std::flush;
    auto response = FanControlIPC::decode(reply);
    if (!response) throw Failure{exitBadReply, "the helper's reply could not be understood"};
    return *response;
  }

 private:
  const Options& options_;
  std::ostream& out_;
  std::optional<ClientConnection> connection_;
  bool answered_ = false;
};

// Rounds to a whole number for display, so 5210.4 becomes "5210".
std::string rpm(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(0) << value;
  return text.str();
}

std::string celsius(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << value << " C";
  return text.str();
}

// Whole seconds are cut, not rounded: 845.9 seconds left gives 845, shown as "14:05 left". An end
// that has already passed is clamped to "0:00 left" instead of going negative, which can happen
// between the reply and the display.
std::string remaining(const FanControlSnapshot& snapshot) {
  if (!snapshot.endsAt) return "";
  const double left = std::max(0.0, snapshot.endsAt->timeIntervalSince(platform::foundation::Date::now()));
  const auto whole = static_cast<long>(left);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld left", whole / 60, whole % 60);
  return text;
}

std::string sessionDescription(const FanControlSnapshot& snapshot) {
  std::string text = sessionSummary(snapshot);
  // Tested here as well as in remaining(), since an empty result would otherwise leave a trailing
  // comma on sessions without an end.
  if (snapshot.endsAt) text += ", " + remaining(snapshot);
  return text;
}

// "fan 0 5210 rpm  fan 1 5660 rpm  hottestSoC 61.3 C"
std::string readingsLine(const FanControlSnapshot& snapshot) {
  // Each part brings its own two leading spaces, so the result can be appended to any headline and
  // is empty when there is nothing to read. Of the temperatures only the hottest SoC goes on this
  // line; printSnapshot lists the rest.
  std::string line;
  for (const auto& fan : snapshot.fans) {
    line += "  fan " + std::to_string(fan.index) + " " + rpm(fan.actualRPM) + " rpm";
  }
  if (snapshot.temperatures) {
    for (const auto& reading : *snapshot.temperatures) {
      if (reading.source == FanControlTemperatureSource::hottestSoC)
        line += "  hottest SoC " + celsius(reading.celsius);
    }
  }
  return line;
}

// Without `headline` (a failed reply) only the facts listed are printed, not what the
// fans are doing.
void printSnapshot(const FanControlSnapshot& snapshot, std::ostream& out, bool headline = true) {
  if (!headline) {
  } else if (snapshot.isCooling) {
    out << "Cooling session: " << sessionDescription(snapshot) << "\n";
  } else {
    // Fans can be manual while the helper has no session, so one such fan is enough to change the
    // headline. Calling them automatic would be wrong for that fan.
    bool manual = false;
    for (const auto& fan : snapshot.fans) manual = manual || fan.isManuallyControlled;
    out << (manual ? "No session of the helper runs, but some fans are not automatic\n"
                   : "Fans under automatic control (no session)\n");
  }
  for (const auto& fan : snapshot.fans) {
    out << "  fan " << fan.index << ": " << rpm(fan.actualRPM) << " rpm (target " << rpm(fan.targetRPM)
        << ", range " << rpm(fan.minimumRPM) << "-" << rpm(fan.maximumRPM) << ") "
        << (fan.isManuallyControlled ? "manual" : "automatic") << "\n";
  }
  // The list can be absent or present but empty; both are skipped, so no bare "Temperatures:"
  // heading appears.
  if (snapshot.temperatures && !snapshot.temperatures->empty()) {
    out << "Temperatures:";
    for (const auto& reading : *snapshot.temperatures) {
      out << " " << toString(reading.source) << " " << celsius(reading.celsius) << ";";
    }
    out << "\n";
  }
  if (snapshot.stopReason) {
    out << "Last session ended: " << toString(*snapshot.stopReason) << " (" << explain(*snapshot.stopReason)
        << ")\n";
  }
}

// Throws the failure that matches a failed reply.
void requireSuccess(const FanControlResponse& response) {
  // A failed reply that carries no error code is treated as controlFailed, the general refusal.
  if (!response.succeeded) throw responseFailure(response.error.value_or(FanControlErrorCode::controlFailed));
}

// ---- the session loop ----

// The moment `after` from now; the far future when none.
Clock::time_point deadlineAfter(std::optional<Duration> after) {
  // The limit keeps the cast below in range: 1e9 seconds are 1e18 nanoseconds, which still fit a
  // signed 64-bit count, while a much larger value would overflow. Longer times, about 31 years
  // and up, count as no deadline.
  if (!after || after->count() > 1e9) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(*after);
}

// Waits until `until` or a stop signal, whichever comes first.
void waitUntil(Clock::time_point until) {
  while (!StopSignals::requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    // The wait is cut into pieces of at most a second. A signal that lands between the check above
    // and this call does not interrupt it, so the cap bounds how late it is noticed; it also keeps
    // the value within an int when `until` is the far future.
    poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 1000)));  // a signal interrupts it
  }
}

// Starts a session with `method` and `data`, polls about once a second and ends in one of three
// ways: by signal or time limit with a hand-back, by the helper's own decision, or by a thrown
// Failure. In the last case unwinding closes the connection.
int runSession(const Options& options, Method method, std::string_view data, std::ostream& out,
               std::ostream& err) {
  // Set up before the session starts, so that a Ctrl-C while the start is still in progress is
  // noticed by the loop below, which then leaves for the hand-back.
  StopSignals signals;
  Helper helper(options, out);
  const FanControlResponse started = helper.call(method, data);
  requireSuccess(started);

  // isatty tells about standard output alone, so the stream must also be std::cout before a line
  // may be redrawn in place. Elsewhere each update is a line of its own.
  const bool terminal = !options.json && &out == &std::cout && isatty(STDOUT_FILENO);
  const auto begin = Clock::now();
  const auto end = deadlineAfter(options.forSeconds);
  auto lastHeartbeat = begin;
  bool lineOpen = false;
  auto show = [&](const FanControlSnapshot& snapshot) {
    if (options.json) return;
    const std::string line = "Cooling: " + sessionDescription(snapshot) + readingsLine(snapshot);
    if (terminal) {
      // Returns to the start of the line and erases what remains after the new text; without the
      // erase a shorter line would keep the tail of the longer one before it.
      out << "\r" << line << "\033[K" << std::flush;
      lineOpen = true;
    } else {
      out << line << "\n" << std::flush;
    }
  };
  // The live line has no newline of its own, so this must run before other text is printed.
  // Calling it again does nothing.
  auto closeLine = [&] {
    if (lineOpen) out << "\n";
    lineOpen = false;
  };
  if (!options.json) {
    out << "Session started; " << (options.forSeconds ? "stops after --for or on Ctrl-C" : "Ctrl-C stops it")
        << "\n";
  }
  show(started.snapshot);

  for (;;) {
    auto next = Clock::now() + std::chrono::seconds(1);
    // Shortens the last step to end on the deadline: with 0.4 seconds left the wait is 0.4
    // seconds, not one.
    if (end < next) next = end;
    waitUntil(next);
    if (StopSignals::requested() || Clock::now() >= end) break;

    // A due heartbeat takes the place of the status request, since its reply carries a snapshot
    // too. With the default of 3 seconds about every third poll is a heartbeat and the others are
    // plain status.
    const bool beat =
        options.heartbeat > Duration::zero() &&
        Clock::now() - lastHeartbeat >= std::chrono::duration_cast<Clock::duration>(options.heartbeat);
    const FanControlResponse response = helper.call(beat ? Method::heartbeat : Method::status);
    if (beat) lastHeartbeat = Clock::now();
    // Checked before `succeeded`, so a session that is over is reported with its stop reason even
    // when the reply is also a failure.
    if (!response.snapshot.isCooling) {
      // The helper ended the session on its own.
      closeLine();
      if (!options.json) printSnapshot(response.snapshot, out);
      const auto reason = response.snapshot.stopReason;
      // Reaching the time limit of maximum cooling is the expected end of that session, so it
      // counts as success; other endings return exitSessionEnded.
      if (reason == FanControlStopReason::timeLimit) return exitSuccess;
      if (reason) {
        err << "fanctl: the helper ended the session: " << toString(*reason) << " (" << explain(*reason)
            << ")\n";
      } else {
        err << "fanctl: the session was ended by another request for automatic control\n";
      }
      return exitSessionEnded;
    }
    if (!response.succeeded) {
      closeLine();
      throw responseFailure(response.error.value_or(FanControlErrorCode::controlFailed));
    }
    show(response.snapshot);
  }

  closeLine();
  if (!options.json)
    out << (StopSignals::requested() ? "Stopping (signal); " : "Time is up; ")
        << "asking for automatic control\n";
  // Sent on the connection that owns the session. Its result is checked, so exitSuccess here means
  // that the helper confirmed the hand-back.
  const FanControlResponse restored = helper.call(Method::restoreAutomatic);
  requireSuccess(restored);
  if (!options.json) printSnapshot(restored.snapshot, out);
  return exitSuccess;
}

// Runs a command body and returns its status. Only Failure is caught; other exceptions pass
// through to the caller.
template <class Body>
int guarded(std::ostream& err, Body&& body) {
  try {
    return body();
  } catch (const Failure& failure) {
    err << "fanctl: " << failure.message << "\n";
    return failure.status;
  }
}

// Call sites evaluate this before runSession starts, so a configuration that cannot be encoded
// fails without contacting the helper. The returned string lives until runSession returns, which
// its string_view parameter depends on.
std::string encodedConfiguration(const FanControlConfiguration& configuration) {
  auto bytes = FanControlIPC::encode(configuration);
  if (!bytes) throw Failure{exitUsage, "the configuration cannot be encoded"};
  return *bytes;
}

}  // namespace

int status(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  return guarded(err, [&] {
    const Options options = parseOptions(arguments, false);
    if (!options.positional.empty()) throw Failure{exitUsage, "status takes no arguments"};
    // A single status ends by itself, so a duration without --watch is rejected rather than
    // ignored.
    if (options.forSeconds && !options.watch) throw Failure{exitUsage, "--for goes with --watch"};
    // Which SMC the helper finds on this machine, looked for the same way.
    std::string smcKind;
    // Skipped with --json, where the output consists of the helper's replies alone.
    if (!options.json) {
      const auto request = platform::smc::TransportRequest::fromEnvironment();
      const auto selection = platform::smc::selectTransport(request);
      smcKind = selection.kind;
      out << selection.summary() << "\n";
      // The driver refuses every write, hand-backs included, while its parameter is off.
      for (const auto& limit : selection.limits)
        if (limit.starts_with("writes refused") || limit.starts_with("writes not permitted"))
          out << "warning: " << limit << "\n";
    }
    Helper helper(options, out);
    if (!options.watch) {
      const FanControlResponse response = helper.call(Method::status);
      if (!options.json) printSnapshot(response.snapshot, out, response.succeeded);
      if (!options.json) out << holderStatusLines(response.snapshot);
      if (!options.json && !response.snapshot.fans.empty() && smcKind == "none")
        out << "note: the helper found fans where fanctl found no SMC: it runs with its own environment "
               "(OXMERE_SMC_TRANSPORT, OXMERE_SMC_STATE, OXMERE_SYSFS_ROOT), which the first line does not "
               "see\n";
      // Comes after the printing on purpose of order: the facts in a failed reply are shown first,
      // and then the error sets the exit status.
      requireSuccess(response);
      return exitSuccess;
    }
    // Watching: one line per second until Ctrl-C, SIGTERM or --for.
    StopSignals signals;
    const auto end = deadlineAfter(options.forSeconds);
    for (;;) {
      // A refused reply does not end the watch; it is shown with its error code in brackets and
      // asked again. A failed connection or an unreadable reply throws and does end it.
      const FanControlResponse response = helper.call(Method::status);
      if (!options.json) {
        const auto& snapshot = response.snapshot;
        // A failed reply says nothing about who drives the fans.
        std::string line = snapshot.isCooling   ? "Cooling: " + sessionDescription(snapshot)
                           : response.succeeded ? std::string("Automatic")
                                                : std::string("No control");
        line += readingsLine(snapshot);
        if (!snapshot.isCooling && snapshot.stopReason)
          line += "  (last stop: " + std::string(toString(*snapshot.stopReason)) + ")";
        if (!response.succeeded)
          line += "  [" + std::string(toString(response.error.value_or(FanControlErrorCode::controlFailed))) +
                  "]";
        out << line << "\n" << std::flush;
      }
      auto next = Clock::now() + std::chrono::seconds(1);
      if (end < next) next = end;
      waitUntil(next);
      if (StopSignals::requested() || Clock::now() >= end) return exitSuccess;
    }
  });
}

int maximum(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  return guarded(err, [&] {
    const Options options = parseOptions(arguments, true);
    if (!options.positional.empty()) throw Failure{exitUsage, "max takes no arguments"};
    return runSession(options, Method::startMaximumCooling, {}, out, err);
  });
}

int manual(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  return guarded(err, [&] {
    const Options options = parseOptions(arguments, true);
    if (options.positional.size() != 1)
      throw Failure{exitUsage, "manual takes one LEVEL (0..100, steps of 5)"};
    int64_t level = -1;
    const std::string& text = options.positional[0];
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), level);
    // The whole word must be a number: "45x" stops before the end and is refused, and so is "+45",
    // because from_chars takes no plus sign. A number that parses, such as 47 or -5, is then
    // refused by the policy check.
    if (error != std::errc() || stop != text.data() + text.size() ||
        !FanControlPolicy::validCoolingLevel(level)) {
      throw Failure{exitUsage, "LEVEL must be 0 to 100 in steps of 5, not '" + text + "'"};
    }
    return runSession(options, Method::applyConfiguration,
                      encodedConfiguration(FanControlConfiguration::manual(level)), out, err);
  });
}

int curve(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  return guarded(err, [&] {
    const Options options = parseOptions(arguments, true);
    std::string problem;
    const auto curves = parseCurveArguments(options.positional, problem);
    if (!curves) throw Failure{exitUsage, problem};
    try {
      return runSession(options, Method::applyConfiguration,
                        encodedConfiguration(FanControlConfiguration::curve(*curves)), out, err);
    } catch (const Failure& failure) {
      // Other statuses already name their cause. The general refusal may hide a missing
      // temperature, so that one is looked into.
      if (failure.status != exitFailure) throw;
      // A curve cannot start without its temperatures: say so when none can be read.
      std::optional<FanControlSnapshot> snapshot;
      try {
        // The session's own Helper is gone by now, so a new connection is opened for this one
        // question. Default options keep the extra reply out of --json output. The temporary
        // Options lives to the end of this statement, which is as long as the Helper refers to it.
        snapshot = Helper(Options{}, out).call(Method::status).snapshot;
      } catch (const Failure&) {
        // Throws the original failure by name; a bare `throw` here would pass on the inner one,
        // which only says that the follow-up question failed.
        throw failure;
      }
      std::string missing;
      for (const auto& c : *curves) {
        const bool read = snapshot->temperatures &&
                          std::any_of(snapshot->temperatures->begin(), snapshot->temperatures->end(),
                                      [&](const auto& reading) { return reading.source == c.sensor; });
        if (!read) missing += std::string(missing.empty() ? "" : ", ") + std::string(toString(c.sensor));
      }
      // Each curve's sensor has a reading, so temperature is not the cause and the first failure
      // stands unchanged.
      if (missing.empty()) throw;
      throw Failure{exitFailure, "the curve cannot start: no reading of " + missing + " (" +
                                     std::string(explain(FanControlStopReason::temperatureUnavailable)) +
                                     ")"};
    }
  });
}

int automatic(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  return guarded(err, [&] {
    const Options options = parseOptions(arguments, false);
    if (!options.positional.empty()) throw Failure{exitUsage, "auto takes no arguments"};
    Helper helper(options, out);
    // Needs no session of its own. A session command running elsewhere sees its session end
    // without a stop reason and reports a request for automatic control.
    const FanControlResponse response = helper.call(Method::restoreAutomatic);
    requireSuccess(response);
    if (!options.json) printSnapshot(response.snapshot, out);
    return exitSuccess;
  });
}

}  // namespace oxmere::fanctl
