#include "platform/ipc/Listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"

namespace oxmere::platform::ipc {

using foundation::UniqueFd;

namespace {

void signal(int eventDescriptor) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = foundation::writeSome(eventDescriptor, &one, sizeof one);
}

void drain(int eventDescriptor) {
  std::uint64_t count = 0;
  while (foundation::readSome(eventDescriptor, &count, sizeof count) > 0) {
  }
}

// Pause after running out of descriptors, so the loop does not spin on a ready socket.
constexpr int kDescriptorShortagePauseMilliseconds = 100;

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

UniqueFd openSpare() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

std::size_t Listener::connectionsWithin(std::size_t wanted, std::size_t descriptorLimit) {
  const std::size_t spare = descriptorLimit > reservedDescriptors ? descriptorLimit - reservedDescriptors : 0;
  const std::size_t budget = spare / descriptorsPerConnection;
  return std::max<std::size_t>(1, std::min(wanted, budget));
}

Listener::Listener(Options options, ListenerDelegate& delegate)
    : socket_(ListeningSocket::open(options.socketPath, options.backlog)),
      peerCheck_(std::move(options.admittedExecutable)),
      methods_(std::move(options.methods)),
      delegate_(delegate),
      maximumConnections_(connectionsWithin(options.maximumConnections, descriptorLimit())),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spare_(openSpare()) {
  if (!wake_) throw std::system_error(errno, std::system_category(), "cannot create an eventfd");
}

Listener::~Listener() { invalidate(); }

void Listener::activate() {
  std::lock_guard lock(mutex_);
  if (stopping_ || thread_.joinable()) return;
  thread_ = std::thread([this] { acceptLoop(); });
}

void Listener::invalidate() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  signal(wake_.get());
  if (thread_.joinable()) thread_.join();
  // Close them all first so they wind down together, then wait for each.
  for (auto& connection : connections_) connection->invalidate();
  connections_.clear();
  socket_.close();
}

void Listener::acceptLoop() {
  while (true) {
    pollfd descriptors[2] = {{socket_.descriptor(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (foundation::pollDescriptors(descriptors, 2, -1) < 0) break;
    if (descriptors[1].revents & POLLIN) {
      drain(wake_.get());
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      reapFinished();
    }
    if (descriptors[0].revents & POLLIN) acceptOne();
  }
}

void Listener::acceptOne() {
  if (!spare_) spare_ = openSpare();  // lost to another thread during an earlier shortage
  UniqueFd accepted(foundation::acceptConnection(socket_.descriptor(), SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!accepted) {
    if (errno == EMFILE || errno == ENFILE) refuseWithSpareDescriptor();
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      pollfd wake{wake_.get(), POLLIN, 0};
      foundation::pollDescriptors(&wake, 1, kDescriptorShortagePauseMilliseconds);
    }
    return;
  }
  // Over the bound: closed unread, before the peer check spends anything on it.
  reapFinished();
  if (connections_.size() >= maximumConnections_) return;
  // Refused peers are closed here, before a single byte of theirs is read.
  const PeerCheck::Verdict verdict = peerCheck_.check(accepted.get());
  if (!verdict.admitted() || !verdict.peer) return;

  auto connection = std::make_unique<Connection>(std::move(accepted), methods_, *verdict.peer);
  bool accept = false;
  try {
    accept = delegate_.shouldAcceptNewConnection(*connection);
  } catch (...) {
    accept = false;
  }
  if (!accept) return;
  const int wake = wake_.get();
  connection->activate([wake] { signal(wake); });
  connections_.push_back(std::move(connection));
}

void Listener::refuseWithSpareDescriptor() {
  const int shortage = errno;
  // Any thread of the process may take the number the spare frees before the accept
  // below does, and then the spare cannot be reopened either. Losing it once must not
  // lose it for good: it is taken back as soon as a descriptor is free again, and the
  // caller's pause and retry give the next attempt.
  if (!spare_) spare_ = openSpare();
  if (spare_) {
    spare_.reset();
    // Whoever waits first in the backlog is told at once instead of timing out.
    UniqueFd refused(foundation::acceptConnection(socket_.descriptor(), SOCK_CLOEXEC));
    refused.reset();
    spare_ = openSpare();
  }
  errno = shortage;
}

void Listener::reapFinished() {
  // Destroying a finished connection joins its thread, which has already ended or is about to.
  std::erase_if(connections_,
                [](const std::unique_ptr<Connection>& connection) { return connection->hasFinished(); });
}

}  // namespace oxmere::platform::ipc
