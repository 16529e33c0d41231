// The system scheduler: every queue is an io_context served by one thread of its
// own (the main queue's by whichever thread runs runMain()), delayed work is a
// steady_timer, signals are a signal_set.

#include <pthread.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/dispatch/KernelTimer.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/foundation/Uptime.h"

namespace oxmere::platform::dispatch {
namespace {

struct Core;
thread_local const Core* currentCore = nullptr;

// The longest delay handed to a timer (about 31 years): beyond the range of the
// clock's representation otherwise, and never reached in practice.
constexpr double kLongestDelay = 1e9;

// A timerfd and what goes with it. Touched on the serving thread only, so that
// reading an expiry and running its handler cannot interleave with a new
// schedule.
struct TimerFd {
  int fd = -1;
  std::uint64_t tag = 0;
  bool registered = false;  // the watch's descriptor owns `fd`
  bool closed = false;
};

struct KernelTimerWatch {
  KernelTimerWatch(asio::io_context& io, std::shared_ptr<TimerFd> timer,
                   std::function<void(std::uint64_t)> onExpiry)
      : descriptor(io, timer->fd), timer(std::move(timer)), onExpiry(std::move(onExpiry)) {}
  asio::posix::stream_descriptor descriptor;
  std::shared_ptr<TimerFd> timer;
  std::function<void(std::uint64_t)> onExpiry;
  // Room for more than the one count a read returns: a short read tells the
  // reactor the descriptor is drained, so the next wait costs no system call.
  std::uint64_t counts[2] = {0, 0};
};

struct Core {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Touched only by the serving thread.
  std::map<std::uint64_t, std::unique_ptr<asio::steady_timer>> timers;
  std::uint64_t nextTimer = 0;
  std::map<const TimerFd*, std::unique_ptr<KernelTimerWatch>> kernelTimers;
  bool released = false;

  void armAt(double uptime, std::function<void()> work) {
    if (released) return;
    // Same monotonic clock for both readings, uptime first: the timer cannot
    // expire before the deadline.
    double delay = std::clamp(uptime - foundation::systemUptime().count(), 0.0, kLongestDelay);
    auto expiry = std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(delay));
    auto id = nextTimer++;
    auto& timer = timers[id] = std::make_unique<asio::steady_timer>(io, expiry);
    timer->async_wait([this, id, work = std::move(work)](const asio::error_code& error) {
      timers.erase(id);
      // Aborted only by release(): delayed work not yet due is dropped.
      if (!error) work();
    });
  }

  void watch(const TimerFd* key) {
    auto it = kernelTimers.find(key);
    if (it == kernelTimers.end()) return;
    auto& entry = *it->second;
    entry.descriptor.async_read_some(asio::buffer(entry.counts, sizeof entry.counts),
                                     [this, key](const asio::error_code& error, std::size_t bytes) {
                                       // Aborted: closed. Nothing else is expected of a timerfd.
                                       if (!error) expired(key, bytes == sizeof(std::uint64_t));
                                     });
  }

  void expired(const TimerFd* key, bool due) {
    auto it = kernelTimers.find(key);
    if (it == kernelTimers.end()) return;
    auto onExpiry = it->second->onExpiry;
    if (due) onExpiry(it->second->timer->tag);
    // Waited for again only now: a schedule the handler replaced has reset the count.
    watch(key);
  }

  void closeKernelTimer(const TimerFd* key) { kernelTimers.erase(key); }

  void release() {
    released = true;
    for (auto& entry : timers) entry.second->cancel();
    for (auto& entry : kernelTimers) entry.second->timer->closed = true;
    kernelTimers.clear();
    guard.reset();
  }
};

// A deadline in seconds as a timespec, rounded up so that it never comes early.
timespec toTimespec(double seconds) {
  double nanoseconds = std::ceil(std::clamp(seconds, 0.0, kLongestDelay * 2) * 1e9);
  auto whole = static_cast<long long>(nanoseconds);
  return timespec{static_cast<time_t>(whole / 1000000000), static_cast<long>(whole % 1000000000)};
}

class SystemKernelTimer final : public detail::KernelTimer {
 public:
  SystemKernelTimer(std::shared_ptr<Core> core, std::shared_ptr<TimerFd> timer)
      : core_(std::move(core)), timer_(std::move(timer)) {}

  ~SystemKernelTimer() override {
    asio::post(core_->io, [core = core_.get(), timer = timer_] {
      if (timer->closed) return;  // the queue's release closed it
      timer->closed = true;
      if (timer->registered) {
        core->closeKernelTimer(timer.get());
      } else {
        ::close(timer->fd);
      }
    });
  }

  void arm(double firstDeadline, double interval, std::uint64_t tag) override {
    itimerspec spec{};  // all zero: disarmed
    if (std::isfinite(firstDeadline)) {
      spec.it_value = toTimespec(firstDeadline);
      // Zero would disarm it; a deadline at the clock's origin is long past anyway.
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
      if (interval > 0 && std::isfinite(interval)) {
        spec.it_interval = toTimespec(std::min(interval, kLongestDelay));
        if (spec.it_interval.tv_sec == 0 && spec.it_interval.tv_nsec == 0) spec.it_interval.tv_nsec = 1;
      }
    }
    auto apply = [timer = timer_, spec, tag] {
      if (timer->closed) return;
      timer->tag = tag;
      // The uptime clock is CLOCK_MONOTONIC: an absolute deadline on it is the
      // caller's deadline exactly, and the kernel's periodic expiries stay on
      // its grid. Setting it resets the count of expiries not yet read.
      timerfd_settime(timer->fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    };
    if (currentCore == core_.get()) {
      apply();
    } else {
      asio::post(core_->io, std::move(apply));
    }
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<TimerFd> timer_;
};

void serve(std::shared_ptr<Core> core, std::string name) {
  // Thread names are limited to 15 characters; the end of a reverse-DNS label
  // is the telling part.
  if (name.size() > 15) name = name.substr(name.size() - 15);
  pthread_setname_np(pthread_self(), name.c_str());
  currentCore = core.get();
  core->io.run();
  currentCore = nullptr;
  core.reset();
}

// asio restores the default action when a signal's last registration goes
// away; we put back whatever disposition was there before the first one.
class SignalDispositions {
 public:
  static SignalDispositions& shared() {
    static auto* instance = new SignalDispositions;
    return *instance;
  }
  std::mutex mutex;
  void retain(int signalNumber) {
    auto& entry = entries_[signalNumber];
    if (entry.count++ == 0) sigaction(signalNumber, nullptr, &entry.previous);
  }
  void release(int signalNumber) {
    auto it = entries_.find(signalNumber);
    if (it == entries_.end()) return;
    if (--it->second.count == 0) {
      sigaction(signalNumber, &it->second.previous, nullptr);
      entries_.erase(it);
    }
  }

 private:
  struct Entry {
    int count = 0;
    struct sigaction previous {};
  };
  std::map<int, Entry> entries_;
};

// Calls on the signal_set are serialised by `mutex`, so the watch can be
// stopped from any thread, even when its queue is not being served.
struct SignalListener : std::enable_shared_from_this<SignalListener> {
  SignalListener(asio::io_context& io, std::function<void()> onSignal)
      : signals(io), onSignal(std::move(onSignal)) {}

  // Called with `mutex` held.
  void listen() {
    signals.async_wait([self = shared_from_this()](const asio::error_code& error, int) {
      if (error) return;
      {
        std::lock_guard lock(self->mutex);
        if (self->stopped) return;
      }
      self->onSignal();
      std::lock_guard lock(self->mutex);
      if (!self->stopped) self->listen();
    });
  }

  std::mutex mutex;
  asio::signal_set signals;
  std::function<void()> onSignal;
  bool stopped = false;
};

class SystemSignalWatch final : public Queue::SignalWatch {
 public:
  SystemSignalWatch(std::shared_ptr<Core> core, int signalNumber, std::function<void()> onSignal)
      : core_(std::move(core)),
        signalNumber_(signalNumber),
        listener_(std::make_shared<SignalListener>(core_->io, std::move(onSignal))) {
    auto& dispositions = SignalDispositions::shared();
    std::lock_guard dispositionLock(dispositions.mutex);
    dispositions.retain(signalNumber);
    std::lock_guard lock(listener_->mutex);
    // Registered before the constructor returns, so a signal raised right after
    // resume() is caught.
    listener_->signals.add(signalNumber);
    listener_->listen();
  }

  ~SystemSignalWatch() override {
    auto& dispositions = SignalDispositions::shared();
    std::lock_guard dispositionLock(dispositions.mutex);
    {
      std::lock_guard lock(listener_->mutex);
      listener_->stopped = true;
      asio::error_code ignored;
      listener_->signals.clear(ignored);
      listener_->signals.cancel(ignored);
    }
    dispositions.release(signalNumber_);
  }

 private:
  std::shared_ptr<Core> core_;  // its io_context must outlive the signal_set
  const int signalNumber_;
  std::shared_ptr<SignalListener> listener_;
};

class SystemQueue;
std::shared_ptr<Core> coreOf(SystemQueue& queue);

class SystemQueue final : public Queue {
 public:
  SystemQueue(std::string label, Scheduler& scheduler, std::shared_ptr<Core> core, bool ownsThread)
      : Queue(std::move(label), scheduler), core_(std::move(core)), ownsThread_(ownsThread) {}

  ~SystemQueue() override {
    if (ownsThread_) asio::post(core_->io, [core = core_.get()] { core->release(); });
  }

  bool isCurrent() const override { return currentCore == core_.get(); }

  std::unique_ptr<SignalWatch> watchSignal(int signalNumber, std::function<void()> onSignal) override {
    return std::make_unique<SystemSignalWatch>(core_, signalNumber, std::move(onSignal));
  }

 protected:
  void post(std::function<void()> work) override { asio::post(core_->io, std::move(work)); }

  void postAt(foundation::Duration uptime, std::function<void()> work) override {
    // Timers are created and cancelled on the serving thread only.
    asio::post(core_->io, [core = core_.get(), uptime = uptime.count(), work = std::move(work)]() mutable {
      core->armAt(uptime, std::move(work));
    });
  }

 private:
  friend std::shared_ptr<Core> coreOf(SystemQueue& queue);
  std::shared_ptr<Core> core_;
  const bool ownsThread_;
};

std::shared_ptr<Core> coreOf(SystemQueue& queue) { return queue.core_; }

class SystemScheduler final : public Scheduler {
 public:
  std::shared_ptr<Queue> makeQueue(std::string label) override {
    auto core = std::make_shared<Core>();
    std::thread(serve, core, label).detach();
    return std::make_shared<SystemQueue>(std::move(label), *this, std::move(core), true);
  }

  std::shared_ptr<Queue> mainQueue() override { return main_; }

  void runMain() override {
    {
      std::lock_guard lock(mainMutex_);
      if (mainRunning_) throw std::logic_error("the main queue is already being served");
      mainRunning_ = true;
      mainCore_->io.restart();
    }
    struct Reset {
      SystemScheduler& scheduler;
      const Core* previous = currentCore;
      ~Reset() {
        currentCore = previous;
        std::lock_guard lock(scheduler.mainMutex_);
        scheduler.mainRunning_ = false;
      }
    } reset{*this};
    currentCore = mainCore_.get();
    mainCore_->io.run();
  }

  void stopMain() override {
    std::lock_guard lock(mainMutex_);
    if (mainRunning_) mainCore_->io.stop();
  }

  process::Clock& clock() override { return process::Clock::system(); }

 private:
  std::shared_ptr<Core> mainCore_ = std::make_shared<Core>();
  std::shared_ptr<Queue> main_ = std::make_shared<SystemQueue>("main", *this, mainCore_, false);
  std::mutex mainMutex_;
  bool mainRunning_ = false;
};

}  // namespace

namespace detail {

std::unique_ptr<KernelTimer> makeKernelTimer(Queue& queue, std::function<void(std::uint64_t tag)> onExpiry) {
  auto* systemQueue = dynamic_cast<SystemQueue*>(&queue);
  if (!systemQueue) return nullptr;
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return nullptr;  // out of descriptors: the queue's own timers still work
  auto core = coreOf(*systemQueue);
  auto timer = std::make_shared<TimerFd>();
  timer->fd = fd;
  // The watch belongs to the serving thread, like every reactor object there.
  asio::post(core->io, [core = core.get(), timer, onExpiry = std::move(onExpiry)]() mutable {
    if (timer->closed) return;
    if (core->released) {
      timer->closed = true;
      ::close(timer->fd);
      return;
    }
    const TimerFd* key = timer.get();
    core->kernelTimers[key] = std::make_unique<KernelTimerWatch>(core->io, timer, std::move(onExpiry));
    timer->registered = true;
    core->watch(key);
  });
  return std::make_unique<SystemKernelTimer>(std::move(core), std::move(timer));
}

}  // namespace detail

Scheduler& Scheduler::system() {
  // Never destroyed: queues and threads may still use it while the process exits.
  static auto* scheduler = new SystemScheduler;
  return *scheduler;
}

}  // namespace oxmere::platform::dispatch
