#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/Connection.h"
#include "platform/ipc/ListeningSocket.h"
#include "platform/ipc/MethodTable.h"
#include "platform/ipc/PeerCheck.h"

namespace platform::ipc {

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
class Listener {
 public:
  struct Options {
    std::string socketPath;
    // The only program allowed to connect.
    std::string admittedExecutable;
    MethodTable methods;
    int backlog = ListeningSocket::defaultBacklog;
  };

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

 private:
  void acceptLoop();
  void acceptOne();
  void reapFinished();

  ListeningSocket socket_;
  PeerCheck peerCheck_;
  MethodTable methods_;
  ListenerDelegate& delegate_;
  UniqueFd wake_;
  std::mutex mutex_;
  bool stopping_ = false;
  // Touched only by the accept thread until it has been joined.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread thread_;
};

}  // namespace platform::ipc
