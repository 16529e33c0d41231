#pragma once

#include <memory>

#include "platform/ipc/Listener.h"

namespace oxmere::helper {

class FanControlController;

// The listener's delegate. The listener's peer check has already kept out every
// program but the admitted one, so the delegate accepts every connection it is
// offered: each gets its own FanControlSession with a fresh identifier, is counted
// by the controller, and reports its end to the controller (held weakly, so a
// connection that outlives the controller does nothing).
class FanControlListenerDelegate : public platform::ipc::ListenerDelegate {
 public:
  explicit FanControlListenerDelegate(std::shared_ptr<FanControlController> controller)
      : controller_(std::move(controller)) {}

  bool shouldAcceptNewConnection(platform::ipc::Connection& connection) override;

 private:
  std::shared_ptr<FanControlController> controller_;
};

}  // namespace oxmere::helper
