/*
 * Ties each accepted connection to a new session and tells the controller when connections open
 * and close.
 */
#include "helper/daemon/FanControlListenerDelegate.h"

#include "helper/daemon/FanControlSession.h"
#include "helper/service/FanControlController.h"
#include "platform/foundation/UUID.h"

namespace oxmere::helper {

bool FanControlListenerDelegate::shouldAcceptNewConnection(platform::ipc::Connection& connection) {
  auto session = std::make_shared<FanControlSession>(platform::foundation::UUID::random(), controller_);
  // The handler owns a share of the session, which therefore lives as long as the handler does.
  connection.setExportedHandler(
      [session](std::uint8_t method, std::string data, platform::ipc::Connection::ReplyFunction reply) {
        session->handle(method, std::move(data), std::move(reply));
      });
  // Copies the identifier instead of holding the session, so this handler does not prolong its
  // life.
  connection.setInvalidationHandler(
      [weak = std::weak_ptr<FanControlController>(controller_), id = session->id()] {
        if (auto controller = weak.lock()) controller->connectionClosed(id);
      });
  controller_->connectionOpened();
  return true;
}

}  // namespace oxmere::helper
