#pragma once

#include <functional>
#include <memory>

namespace oxmere::platform::dispatch {

class Queue;

// Delivers a process signal as work on a queue. Set the signal's disposition to
// ignore first (signal(signo, SIG_IGN)) so that a signal arriving before the
// source is resumed does not take its default action; while the source is
// resumed the signal is caught, and after cancel() the previous disposition is
// back. Signals arriving close together may be delivered as one handler run.
//
// On a driven scheduler (the tests' virtual time) real signals are not caught;
// the scheduler's queues decide how signals reach them (Queue::watchSignal).
//
// cancel() is idempotent and may be called from any thread, the handler
// included; as with TimerSource, once it returns (outside the handler) no
// handler runs any more. Destroying the source cancels it.
class SignalSource {
 public:
  static std::shared_ptr<SignalSource> create(int signalNumber, std::shared_ptr<Queue> queue);

  SignalSource(int signalNumber, std::shared_ptr<Queue> queue);
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

  int signalNumber() const { return signalNumber_; }
  void setEventHandler(std::function<void()> handler);
  void resume();
  void cancel();
  bool isCancelled() const;

  struct State;

 private:
  const int signalNumber_;
  std::shared_ptr<State> state_;
};

}  // namespace oxmere::platform::dispatch
