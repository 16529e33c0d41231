#include "platform/media/mpris/Bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace platform::media::mpris {

namespace {

struct Pending {
  Bus::Reply reply;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<Pending*>(userdata);
  auto reply = std::move(pending->reply);
  pending->reply = nullptr;
  if (reply) reply(sd_bus_message_is_method_error(m, nullptr) ? nullptr : m);
  return 0;
}

void deletePending(void* userdata) { delete static_cast<Pending*>(userdata); }

struct Handler {
  std::function<void(sd_bus_message*)> handle;
};

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<Handler*>(userdata)->handle(m);
  return 0;
}

void deleteHandler(void* userdata) { delete static_cast<Handler*>(userdata); }

uint64_t monotonicMicroseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

Bus::Bus() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) >= 0) {
    bus_ = bus;
  }
  thread_ = std::thread([this] { run(); });
}

Bus::~Bus() {
  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
  ::close(wake_);
}

void Bus::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void Bus::drain() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    work.swap(posted_);
  }
  for (auto& w : work) w();
}

void Bus::disconnect() {
  if (!bus_) return;
  // Pending calls answer "no reply" as the bus goes away.
  sd_bus_close(bus_);
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
  sd_bus_unref(bus_);
  bus_ = nullptr;
  if (disconnected_) disconnected_();
}

void Bus::after(double seconds, std::function<void()> work) {
  timers_.emplace(monotonicMicroseconds() + static_cast<uint64_t>(std::max(0.0, seconds) * 1e6),
                  std::move(work));
}

void Bus::run() {
  while (!stopping_) {
    while (!timers_.empty() && timers_.begin()->first <= monotonicMicroseconds()) {
      auto work = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      work();
    }
    if (bus_) {
      int r;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) disconnect();
    }
    pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (bus_) {
      fds[1].fd = sd_bus_get_fd(bus_);
      int events = sd_bus_get_events(bus_);
      fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
      uint64_t until = 0;
      if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
        uint64_t now = monotonicMicroseconds();
        timeout =
            until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, INT_MAX));
      }
    }
    if (!timers_.empty()) {
      uint64_t now = monotonicMicroseconds(), at = timers_.begin()->first;
      int due = at <= now ? 0 : static_cast<int>(std::min<uint64_t>((at - now + 999) / 1000, INT_MAX));
      timeout = timeout < 0 ? due : std::min(timeout, due);
    }
    int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) drain();
  }
}

void Bus::call(const std::string& destination, const char* path, const char* interface, const char* member,
               uint64_t timeoutMicroseconds, const Append& append, Reply reply) {
  sd_bus_message* m = nullptr;
  if (!bus_ || sd_bus_message_new_method_call(bus_, &m, destination.c_str(), path, interface, member) < 0) {
    reply(nullptr);
    return;
  }
  if (append && append(m) < 0) {
    sd_bus_message_unref(m);
    reply(nullptr);
    return;
  }
  auto* pending = new Pending{std::move(reply)};
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_async(bus_, &slot, m, onReply, pending, timeoutMicroseconds);
  sd_bus_message_unref(m);
  if (r < 0) {
    auto failed = std::move(pending->reply);
    delete pending;
    failed(nullptr);
    return;
  }
  sd_bus_slot_set_destroy_callback(slot, deletePending);
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

void Bus::match(const std::string& rule, std::function<void(sd_bus_message*)> handler) {
  if (!bus_) return;
  auto* h = new Handler{std::move(handler)};
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_match_async(bus_, &slot, rule.c_str(), onSignal, nullptr, h) < 0) {
    delete h;
    return;
  }
  sd_bus_slot_set_destroy_callback(slot, deleteHandler);
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

}  // namespace platform::media::mpris
