#pragma once

#include <csignal>

namespace oxmere::fanctl {

// Catches Ctrl-C and SIGTERM (without restarting waits) for as long as it lives,
// so a session or a holder can hand the fans back before it ends.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Whether a stop signal arrived since the newest StopSignals was made.
  static bool requested();

 private:
  struct sigaction previousInterrupt_ {};
  struct sigaction previousTerminate_ {};
};

}  // namespace oxmere::fanctl
