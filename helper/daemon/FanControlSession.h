#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "helper/wire/FanControlXPCProtocol.h"
#include "platform/foundation/UUID.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/MethodTable.h"

namespace oxmere::helper {

class FanControlController;

// The object exported on one client connection: it carries the connection's session
// identifier (fresh for every accepted connection) and forwards the five methods of
// the helper's protocol to the controller. It keeps no state of its own; every method
// only enqueues work on the controller's queue, whose reply comes later, exactly once.
class FanControlSession {
 public:
  using Method = FanControlXPCProtocol::Method;
  // Which methods carry a data argument: only applyConfiguration.
  static platform::ipc::MethodTable methodTable();

  FanControlSession(platform::foundation::UUID id, std::shared_ptr<FanControlController> controller)
      : id_(id), controller_(std::move(controller)) {}

  const platform::foundation::UUID& id() const { return id_; }

  void statusWithReply(platform::ipc::Connection::ReplyFunction reply);
  void startMaximumCoolingWithReply(platform::ipc::Connection::ReplyFunction reply);
  void applyConfiguration(std::string configuration, platform::ipc::Connection::ReplyFunction reply);
  void heartbeatWithReply(platform::ipc::Connection::ReplyFunction reply);
  void restoreAutomaticWithReply(platform::ipc::Connection::ReplyFunction reply);

  // One request from the wire: calls the method with that number. The listener's
  // method table lets only known numbers through.
  void handle(std::uint8_t method, std::string data, platform::ipc::Connection::ReplyFunction reply);

 private:
  platform::foundation::UUID id_;
  std::shared_ptr<FanControlController> controller_;
};

}  // namespace oxmere::helper
