#include "platform/ipc/Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/foundation/Descriptors.h"
#include "platform/foundation/UniqueFd.h"
#include "platform/ipc/Frame.h"

namespace oxmere::platform::ipc {

using foundation::UniqueFd;

// The ordered outbox of one connection, shared with every reply function it handed out,
// so that a reply function may outlive the connection safely.
class ReplyChannel : public std::enable_shared_from_this<ReplyChannel> {
 public:
  ReplyChannel() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw std::system_error(errno, std::system_category(), "cannot create an eventfd");
  }

  int wakeDescriptor() const { return wake_.get(); }

  // Connection thread, before serving: the socket replies may be written to directly.
  // It stays valid until close(), which is called before the socket is closed.
  void attach(int socket) {
    std::lock_guard lock(mutex_);
    socket_ = socket;
  }

  // Connection thread: numbers the next request and returns its reply function.
  Connection::ReplyFunction makeReply();

  // Requests whose reply has not yet left in full: unanswered, answered out of order,
  // or encoded and waiting for the peer to read. Counting the last kind is what keeps a
  // peer that never reads from growing the outbox without limit.
  std::size_t outstanding() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(nextSequence_ - repliesSent_);
  }
  bool stopRequested() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  bool hasOutput() {
    std::lock_guard lock(mutex_);
    return !output_.empty();
  }

  void requestStop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    notify();
  }

  void complete(std::uint64_t sequence, std::string reply) {
    std::lock_guard lock(mutex_);
    if (closed_ || stop_) return;
    if (reply.size() > Frame::maximumLength) {
      stop_ = true;
      notify();
      return;
    }
    completed_.emplace(sequence, std::move(reply));
    // With nothing queued before, the socket has room for these frames in the usual case,
    // so they are written here rather than handed to the connection's thread, which would
    // cost it a second wake-up per request.
    const bool queueWasEmpty = output_.empty();
    bool wrote = false;
    for (auto first = completed_.begin(); first != completed_.end() && first->first == nextToWrite_;
         first = completed_.begin()) {
      const std::size_t before = output_.size();
      output_ += Frame::encodeReply(first->second);
      unsentFrames_.push_back(output_.size() - before);
      completed_.erase(first);
      ++nextToWrite_;
      wrote = true;
    }
    if (!wrote) return;
    if (!queueWasEmpty || socket_ < 0) {
      notify();
      return;
    }
    // The connection's thread stops reading at the limit; a reply sent here may lift it.
    const bool readingPaused = nextSequence_ - repliesSent_ >= maximumOutstanding;
    if (!sendQueued(socket_)) {
      stop_ = true;
      notify();
    } else if (!output_.empty() || readingPaused) {
      notify();
    }
  }

  void abandon() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    stop_ = true;
    notify();
  }

  // Writes what the socket takes now; false on a write error.
  bool flushTo(int socket) {
    std::lock_guard lock(mutex_);
    return sendQueued(socket);
  }

  void drainWake() {
    std::uint64_t count = 0;
    while (foundation::readSome(wake_.get(), &count, sizeof count) > 0) {
    }
  }

  // From now on replies are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    socket_ = -1;
    completed_.clear();
    output_.clear();
    unsentFrames_.clear();
  }

 private:
  static constexpr std::uint64_t maximumOutstanding = Connection::maximumOutstandingRequests;

  // With the mutex held: writes what the socket takes without blocking; false on a write
  // error.
  bool sendQueued(int socket) {
    while (!output_.empty()) {
      const ssize_t sent =
          foundation::sendSome(socket, output_.data(), output_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      output_.erase(0, static_cast<std::size_t>(sent));
      countSent(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Retires the frames the socket took in full.
  void countSent(std::size_t bytes) {
    while (bytes > 0 && !unsentFrames_.empty()) {
      const std::size_t taken = std::min(bytes, unsentFrames_.front() - frontFrameSent_);
      frontFrameSent_ += taken;
      bytes -= taken;
      if (frontFrameSent_ == unsentFrames_.front()) {
        unsentFrames_.pop_front();
        frontFrameSent_ = 0;
        ++repliesSent_;
      }
    }
  }

  void notify() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = foundation::writeSome(wake_.get(), &one, sizeof one);
  }

  std::mutex mutex_;
  UniqueFd wake_;
  int socket_ = -1;
  std::uint64_t nextSequence_ = 0;
  std::uint64_t nextToWrite_ = 0;
  std::uint64_t repliesSent_ = 0;
  std::map<std::uint64_t, std::string> completed_;
  std::string output_;
  // Sizes of the frames in output_, oldest first; the first has frontFrameSent_ bytes gone.
  std::deque<std::size_t> unsentFrames_;
  std::size_t frontFrameSent_ = 0;
  bool stop_ = false;
  bool closed_ = false;
};

namespace {

// Shared by all copies of one reply function: the first call delivers, the last copy
// dropped without a call gives the request up.
class ReplyToken {
 public:
  ReplyToken(std::shared_ptr<ReplyChannel> channel, std::uint64_t sequence)
      : channel_(std::move(channel)), sequence_(sequence) {}
  ReplyToken(const ReplyToken&) = delete;
  ReplyToken& operator=(const ReplyToken&) = delete;
  ~ReplyToken() {
    if (!used_.exchange(true)) channel_->abandon();
  }

  void deliver(std::string reply) {
    if (used_.exchange(true)) return;
    channel_->complete(sequence_, std::move(reply));
  }

 private:
  std::shared_ptr<ReplyChannel> channel_;
  std::uint64_t sequence_;
  std::atomic<bool> used_{false};
};

}  // namespace

Connection::ReplyFunction ReplyChannel::makeReply() {
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    sequence = nextSequence_++;
  }
  // The channel outlives the connection for as long as any reply function exists.
  auto token = std::make_shared<ReplyToken>(shared_from_this(), sequence);
  return [token](std::string reply) { token->deliver(std::move(reply)); };
}

Connection::Connection(UniqueFd socket, MethodTable methods, PeerCredentials peer)
    : socket_(std::move(socket)),
      methods_(std::move(methods)),
      peer_(peer),
      channel_(std::make_shared<ReplyChannel>()) {}

Connection::~Connection() {
  invalidate();
  if (thread_.joinable()) thread_.join();
}

void Connection::setExportedHandler(Handler handler) {
  if (!activated_) handler_ = std::move(handler);
}

void Connection::setInvalidationHandler(InvalidationHandler handler) {
  if (!activated_) invalidationHandler_ = std::move(handler);
}

void Connection::activate(std::function<void()> onFinished) {
  if (activated_.exchange(true)) return;
  onFinished_ = std::move(onFinished);
  thread_ = std::thread([this] { serve(); });
}

void Connection::invalidate() { channel_->requestStop(); }

bool Connection::dispatchRequests(RequestFrameReader& reader) {
  while (!channel_->stopRequested() && channel_->outstanding() < maximumOutstandingRequests) {
    auto request = reader.next();
    if (!request) return !reader.error();
    if (!handler_) return false;
    try {
      handler_(request->method, std::move(request->data), channel_->makeReply());
    } catch (...) {
      return false;
    }
  }
  return true;
}

void Connection::serve() {
  const int socket = socket_.get();
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  channel_->attach(socket);
  RequestFrameReader reader(methods_);
  char buffer[4096];
  while (dispatchRequests(reader) && !channel_->stopRequested()) {
    // Stop reading while the peer has as many requests pending as it may.
    const bool mayRead = channel_->outstanding() < maximumOutstandingRequests;
    const short socketEvents =
        static_cast<short>((mayRead ? POLLIN : 0) | (channel_->hasOutput() ? POLLOUT : 0));
    pollfd descriptors[2] = {{socket, socketEvents, 0}, {channel_->wakeDescriptor(), POLLIN, 0}};
    if (foundation::pollDescriptors(descriptors, 2, -1) < 0) break;
    wakeUps_.fetch_add(1, std::memory_order_relaxed);
    const short events = descriptors[0].revents;
    if (descriptors[1].revents & POLLIN) channel_->drainWake();
    if ((events & POLLOUT) && !channel_->flushTo(socket)) break;
    if (events & (POLLERR | POLLNVAL)) break;
    if (!mayRead) {
      if (events & POLLHUP) break;  // the peer is gone; its pending replies cannot be delivered
      continue;
    }
    if (events & (POLLIN | POLLHUP)) {
      const ssize_t received = foundation::receiveSome(socket, buffer, sizeof buffer, 0);
      if (received == 0) break;
      if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        break;
      }
      reader.append(std::string_view(buffer, static_cast<std::size_t>(received)));
    }
  }
  channel_->close();
  ::shutdown(socket, SHUT_RDWR);
  socket_.reset();
  if (invalidationHandler_) {
    try {
      invalidationHandler_();
    } catch (...) {
      // The connection is gone either way; a failing handler must not take the service down.
    }
  }
  finished_ = true;
  if (onFinished_) onFinished_();
}

}  // namespace oxmere::platform::ipc
