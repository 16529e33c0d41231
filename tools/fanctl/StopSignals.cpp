/*
 * Keeps SIGINT and SIGTERM from ending the process while a StopSignals lives: a handler stores the
 * number in one shared flag, and destruction restores the earlier handlers.
 */
#include "tools/fanctl/StopSignals.h"

namespace oxmere::fanctl {
namespace {

// volatile sig_atomic_t may be written from a handler.
volatile std::sig_atomic_t stopSignal = 0;

void requestStop(int signalNumber) { stopSignal = signalNumber; }

}  // namespace

StopSignals::StopSignals() {
  stopSignal = 0;
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previousInterrupt_);
  sigaction(SIGTERM, &action, &previousTerminate_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &previousInterrupt_, nullptr);
  sigaction(SIGTERM, &previousTerminate_, nullptr);
}

bool StopSignals::requested() { return stopSignal != 0; }

}  // namespace oxmere::fanctl
