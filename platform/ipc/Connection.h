#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/foundation/UniqueFd.h"
#include "platform/ipc/MethodTable.h"
#include "platform/ipc/PeerCheck.h"
#include "platform/ipc/RequestFrameReader.h"

namespace oxmere::platform::ipc {

class ReplyChannel;

// One accepted client connection of a service, served on its own thread.
//
// The listener's delegate sets the exported handler and the invalidation handler; then
// the connection is activated. From then on every request frame is passed to the
// handler, in arrival order, on the connection's thread, with a reply function. The
// handler should return quickly (hand the work elsewhere); the reply function may be
// called later from any thread and must be called exactly once: further calls are
// ignored, and a reply function dropped without being called closes the connection,
// since the replies after it could never be sent in order. Replies are written in
// request order whatever the order of the calls. A reply that completes the queue's
// head while nothing else waits to go out is written by the caller straight to the
// socket without blocking (so a request wakes the connection's thread once, not twice);
// whatever the socket does not take at once is left to the connection's thread, so a
// reply never blocks its caller. A reply that arrives after the connection closed is
// dropped. At most maximumOutstandingRequests requests wait for their replies at a
// time, a reply counting until the peer has taken all of it off the socket: while that
// many are pending, no further bytes are read from the peer. So a peer that pipelines
// requests and never reads holds at most that many replies (and one frame of requests)
// in the service's memory.
//
// The connection closes when the peer closes, on a read or write error, on a malformed
// frame (which never reaches the handler), on a reply larger than the frame limit, when
// the handler throws, when a request arrives and no handler was set, or on
// invalidate(). The invalidation handler is then called exactly once, on the
// connection's thread, after the last handler call. A connection never activated is
// closed without calling it.
class Connection {
 public:
  using ReplyFunction = std::function<void(std::string reply)>;
  using Handler = std::function<void(std::uint8_t method, std::string data, ReplyFunction reply)>;
  using InvalidationHandler = std::function<void()>;

  static constexpr std::size_t maximumOutstandingRequests = 32;

  // Takes a connected stream socket whose peer was already admitted.
  Connection(foundation::UniqueFd socket, MethodTable methods, PeerCredentials peer);
  // Invalidates and waits for the connection's thread; never call it from that thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Only before activation; ignored afterwards.
  void setExportedHandler(Handler handler);
  void setInvalidationHandler(InvalidationHandler handler);

  const PeerCredentials& peer() const { return peer_; }

  // Starts serving. onFinished, if given, runs on the connection's thread as its last act.
  void activate(std::function<void()> onFinished = {});
  // Closes the connection from the service's side; returns at once. Any thread.
  void invalidate();
  // True once the connection's thread has closed the connection and run its handlers.
  bool hasFinished() const { return finished_.load(); }
  // How many times the connection's thread woke from waiting; a measure of its cost.
  std::uint64_t wakeUps() const { return wakeUps_.load(std::memory_order_relaxed); }

 private:
  void serve();
  bool dispatchRequests(RequestFrameReader& reader);

  foundation::UniqueFd socket_;
  MethodTable methods_;
  PeerCredentials peer_;
  Handler handler_;
  InvalidationHandler invalidationHandler_;
  std::function<void()> onFinished_;
  std::shared_ptr<ReplyChannel> channel_;
  std::atomic<bool> activated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> wakeUps_{0};
  std::thread thread_;
};

}  // namespace oxmere::platform::ipc
