/*
 * Runs an sd-bus connection on a thread of its own and turns its replies, signals and timeouts
 * into callbacks there. Other threads hand over work through the inbox, whose eventfd wakes the
 * poll loop in run(). A call is kept under a number in calls_ until answer() takes it out, whether
 * a reply or its timer gets there first. Timers run on the scheduler's queue and come back through
 * the inbox, so the connection and calls_ need no lock.
 */
#include "platform/media/mpris/Bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Descriptors.h"
#include "platform/log/Logger.h"

namespace oxmere::platform::media::mpris {

namespace {

// sd-bus's own default, for calls that name no timeout.
constexpr foundation::Duration kDefaultCallTimeout{25};

const log::Logger& busLog() {
  static const log::Logger logger("com.oxmere.media", "MPRIS");
  return logger;
}

// What a call needs when its answer comes. It is allocated by call() and belongs to the slot once
// the destroy callback is set, so whoever frees the slot frees this too.
struct Pending {
  Bus* bus;
  uint64_t id;
  std::string what;  // "member on destination", for the log
  Bus::Reply reply;
};

// Hands over to answer(), which drops the slot, so `pending` must not be used after it.
int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<Pending*>(userdata);
  pending->bus->answer(pending->id, m);
  return 0;
}

void deletePending(void* userdata) { delete static_cast<Pending*>(userdata); }

// Keeps a signal handler alive for as long as its match slot exists; deleteHandler frees it.
struct Handler {
  std::function<void(sd_bus_message*)> handle;
};

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<Handler*>(userdata)->handle(m);
  return 0;
}

void deleteHandler(void* userdata) { delete static_cast<Handler*>(userdata); }

// The D-Bus error sd-bus maps a negative errno to.
BusError fromErrno(int r) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_error_set_errno(&e, r);
  // The strings are copied into the BusError before sd_bus_error_free releases them.
  BusError error{e.name ? e.name : SD_BUS_ERROR_FAILED, e.message ? e.message : ""};
  sd_bus_error_free(&e);
  return error;
}

// The common end of a call that got no answer. The reply may be empty, for callers that do not
// care.
void fail(const std::string& what, Bus::Reply& reply, const BusError& error) {
  busLog().debug(what + " failed: " + error.describe());
  if (reply) reply(nullptr, error);
}

}  // namespace

std::string BusError::describe() const { return message.empty() ? name : name + ": " + message; }

Bus::Inbox::Inbox() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The work is queued before the eventfd is written, so the thread that wakes finds it there.
void Bus::Inbox::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(work));
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = foundation::writeSome(wake.get(), &one, sizeof one);
}

std::vector<std::function<void()>> Bus::Inbox::take() {
  uint64_t count = 0;
  // The counter is cleared before the list is taken. Work posted in between leaves the eventfd
  // readable and costs at most an empty round; the other way round, its wake-up could be swallowed
  // and the work left lying.
  [[maybe_unused]] ssize_t n = foundation::readSome(wake.get(), &count, sizeof count);
  std::vector<std::function<void()>> work;
  std::lock_guard lock(mutex);
  work.swap(posted);
  return work;
}

Bus::Bus(dispatch::Scheduler& scheduler)
    : inbox_(std::make_shared<Inbox>()), timers_(scheduler.makeQueue("com.oxmere.media.mpris.timers")) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) >= 0) {
    bus_ = bus;
  }
  // Started last, since run() uses the connection and the inbox at once.
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the wake-up, so the thread leaves its loop after the current round. Once
// it is joined, this thread may touch the connection, the timers and calls_ itself.
Bus::~Bus() {
  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = foundation::writeSome(inbox_->wake.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  timers_.reset();
  // Calls still pending end unanswered, as they would with the connection.
  for (auto& [id, slot] : calls_) sd_bus_slot_unref(slot);
  calls_.clear();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

void Bus::post(std::function<void()> work) { inbox_->post(std::move(work)); }

// The batch is taken out first and runs without the inbox's lock, so work may post more work. That
// lands in the next batch.
void Bus::drain() {
  for (auto& w : inbox_->take()) w();
}

void Bus::disconnect() {
  if (!bus_) return;
  // Pending calls answer "no reply" as the bus goes away.
  sd_bus_close(bus_);
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
  sd_bus_unref(bus_);
  // Cleared before the handler runs, so the handler already sees connected() as false and new
  // calls fail at once. It also makes a second disconnect() return early.
  bus_ = nullptr;
  if (disconnected_) disconnected_();
}

// A negative delay counts as zero. The timer holds the inbox weakly: if the bus has gone when it
// fires, the work is dropped unrun.
void Bus::after(foundation::Duration delay, std::function<void()> work) {
  timers_->asyncAfter(std::max(foundation::Duration::zero(), delay),
                      [inbox = std::weak_ptr<Inbox>(inbox_), work = std::move(work)]() mutable {
                        if (auto alive = inbox.lock()) alive->post(std::move(work));
                      });
}

void Bus::run() {
  while (!stopping_) {
    if (bus_) {
      // A closing connection reports each call it fails as no progress. It is
      // driven to its end here, so the loss is known before any work those
      // failed calls posted runs.
      int r;
      // sd-bus may hold messages it has already read, which poll() would not report. It is
      // processed until it makes no more progress before the thread sleeps.
      while ((r = sd_bus_process(bus_, nullptr)) > 0 || (r == 0 && !sd_bus_is_open(bus_))) {
      }
      if (r < 0) disconnect();
    }
    // The inbox is watched even without a connection, so posted work and timers still run.
    pollfd fds[2] = {{inbox_->wake.get(), POLLIN, 0}, {-1, 0, 0}};
    if (bus_) {
      fds[1].fd = sd_bus_get_fd(bus_);
      int events = sd_bus_get_events(bus_);
      fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
    }
    // No deadline of sd-bus's own: calls are sent without one, and their
    // timeouts arrive as posted work.
    int ready = foundation::pollDescriptors(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (ready < 0) break;
    if (fds[0].revents & POLLIN) drain();
  }
}

// Failures before the message is sent run the reply inside this call, before it returns. A caller
// must have its own state in order first.
void Bus::call(const std::string& destination, const char* path, const char* interface, const char* member,
               foundation::Duration timeout, const Append& append, Reply reply) {
  std::string what = std::string(member) + " on " + destination;
  if (!bus_) return fail(what, reply, {SD_BUS_ERROR_DISCONNECTED, "Not connected to the session bus"});
  sd_bus_message* m = nullptr;
  if (int r = sd_bus_message_new_method_call(bus_, &m, destination.c_str(), path, interface, member); r < 0) {
    return fail(what, reply, fromErrno(r));
  }
  if (append) {
    if (int r = append(m); r < 0) {
      sd_bus_message_unref(m);
      return fail(what, reply, fromErrno(r));
    }
  }
  const uint64_t id = ++nextCall_;
  auto* pending = new Pending{this, id, what, std::move(reply)};
  sd_bus_slot* slot = nullptr;
  // Infinite for sd-bus: the timeout runs on the scheduler instead.
  int r = sd_bus_call_async(bus_, &slot, m, onReply, pending, std::numeric_limits<uint64_t>::max());
  sd_bus_message_unref(m);
  if (r < 0) {
    // No destroy callback is set yet, so `pending` is freed by hand, after its reply has been
    // moved out.
    auto failed = std::move(pending->reply);
    delete pending;
    return fail(what, failed, fromErrno(r));
  }
  sd_bus_slot_set_destroy_callback(slot, deletePending);
  // Holding the slot keeps the call alive; dropping the last reference cancels it.
  calls_.emplace(id, slot);
  // The timer is not cancelled when the reply comes. It fires later, finds its number gone from
  // calls_ and does nothing.
  after(timeout.count() > 0 ? timeout : kDefaultCallTimeout, [this, id] { answer(id, nullptr); });
}

void Bus::answer(uint64_t id, sd_bus_message* m) {
  auto it = calls_.find(id);
  if (it == calls_.end()) return;  // answered already, or timed out
  sd_bus_slot* slot = it->second;
  // Erased before the reply runs, so a call is answered once even if the reply makes new calls.
  // Numbers only count up, so a late timer cannot hit a newer call.
  calls_.erase(it);
  auto* pending = static_cast<Pending*>(sd_bus_slot_get_userdata(slot));
  // Moved out first, because on a timeout dropping the slot below frees `pending` at once.
  Reply reply = std::move(pending->reply);
  const std::string what = std::move(pending->what);
  // sd-bus holds the slot while its callback runs; this frees it (and `pending`) after.
  sd_bus_slot_unref(slot);
  if (!m) return fail(what, reply, {SD_BUS_ERROR_NO_REPLY, "Method call timed out"});
  if (const sd_bus_error* e = sd_bus_message_get_error(m); e && sd_bus_error_is_set(e)) {
    return fail(what, reply, {e->name, e->message ? e->message : ""});
  }
  if (reply) reply(m, BusError{});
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
  // A floating slot belongs to the bus, so giving up this reference does not end the match. The
  // handler is freed with the connection.
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

}  // namespace oxmere::platform::media::mpris
