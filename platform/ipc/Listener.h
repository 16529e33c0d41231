#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/UniqueFd.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/ListeningSocket.h"
#include "platform/ipc/MethodTable.h"
#include "platform/ipc/PeerCheck.h"

namespace oxmere::platform::ipc {

// Decides about each admitted connection and equips it with its handlers.
class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // Called on the listener's thread for every peer that passed the peer check. Set the
  // connection's exported and invalidation handlers and return true to have it served;
  // false closes it without calling the invalidation handler. The connection object
  // lives until its invalidation handler has run; keep no reference to it beyond that.
  virtual bool shouldAcceptNewConnection(Connection& connection) = 0;
};

// A published service: accepts connections on its own thread, lets in only peers that
// pass the PeerCheck for the admitted executable (a refused peer is closed at once,
// before anything is read from it, and never reaches the delegate), asks the delegate
// about each admitted one and serves those it accepts (see Connection).
//
// The listening socket comes from socket activation when the service manager passed
// one, else it is bound at socketPath (see ListeningSocket); construction throws
// std::system_error when neither works. Nothing is accepted before activate().
//
// At most maximumConnections() connections are served at once; a connection arriving
// while that many are open is accepted and closed at once, unread, like a refused peer.
// Each served connection holds descriptorsPerConnection descriptors and a thread, so
// the bound is lowered where the process's descriptor limit (RLIMIT_NOFILE, read at
// construction) would otherwise let connections take the reservedDescriptors that the
// rest of the service needs, for instance to hand the fans back. Should descriptors run
// out all the same, a spare one kept for the purpose lets the listener refuse waiting
// clients rather than leave them hanging.
class Listener {
 public:
  static constexpr std::size_t defaultMaximumConnections = 64;
  static constexpr std::size_t reservedDescriptors = 64;
  static constexpr std::size_t descriptorsPerConnection = 2;  // the socket and its wake-up event

  struct Options {
    std::string socketPath;
    // The only program allowed to connect.
    std::string admittedExecutable;
    MethodTable methods;
    int backlog = ListeningSocket::defaultBacklog;
    std::size_t maximumConnections = defaultMaximumConnections;
  };

  // The bound that a descriptor limit allows: the wanted one, lowered so that served
  // connections leave reservedDescriptors free, but never below 1.
  static std::size_t connectionsWithin(std::size_t wanted, std::size_t descriptorLimit);

  Listener(Options options, ListenerDelegate& delegate);
  // invalidate()
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void activate();
  // Stops accepting, closes every connection (each one's invalidation handler runs),
  // waits for all threads and removes a socket file it bound. Idempotent. Never call it
  // from a handler or the delegate.
  void invalidate();

  // Where clients connect.
  const std::string& path() const { return socket_.path(); }
  bool socketActivated() const { return socket_.activated(); }
  std::size_t maximumConnections() const { return maximumConnections_; }

 private:
  void acceptLoop();
  void acceptOne();
  void reapFinished();
  void refuseWithSpareDescriptor();

  ListeningSocket socket_;
  PeerCheck peerCheck_;
  MethodTable methods_;
  ListenerDelegate& delegate_;
  std::size_t maximumConnections_;
  foundation::UniqueFd wake_;
  // Held open only to be given up when descriptors run out.
  foundation::UniqueFd spare_;
  std::mutex mutex_;
  bool stopping_ = false;
  // Touched only by the accept thread until it has been joined.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread thread_;
};

}  // namespace oxmere::platform::ipc
