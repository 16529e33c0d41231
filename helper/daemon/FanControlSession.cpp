/*
 * Passes the requests of one client connection on to the shared controller. handle picks the
 * method by its wire number and moves the reply function along; starting, configuring and
 * heartbeat calls add this connection's identifier, status and restore calls do not.
 */
#include "helper/daemon/FanControlSession.h"

#include <utility>

#include "helper/service/FanControlController.h"

namespace oxmere::helper {

platform::ipc::MethodTable FanControlSession::methodTable() {
  // Entries stand in the order of the method numbers; the third is applyConfiguration.
  return platform::ipc::MethodTable({false, false, true, false, false});
}

void FanControlSession::statusWithReply(platform::ipc::Connection::ReplyFunction reply) {
  controller_->status(std::move(reply));
}

void FanControlSession::startMaximumCoolingWithReply(platform::ipc::Connection::ReplyFunction reply) {
  controller_->startLegacySession(id_, std::move(reply));
}

void FanControlSession::applyConfiguration(std::string configuration,
                                           platform::ipc::Connection::ReplyFunction reply) {
  controller_->apply(id_, std::move(configuration), std::move(reply));
}

void FanControlSession::heartbeatWithReply(platform::ipc::Connection::ReplyFunction reply) {
  controller_->heartbeat(id_, std::move(reply));
}

void FanControlSession::restoreAutomaticWithReply(platform::ipc::Connection::ReplyFunction reply) {
  // Without an identifier, the request is not tied to the session that started the cooling.
  controller_->restore(std::move(reply));
}

void FanControlSession::handle(std::uint8_t method, std::string data,
                               platform::ipc::Connection::ReplyFunction reply) {
  // The data argument is used by applyConfiguration alone and is dropped for the other methods.
  switch (static_cast<Method>(method)) {
    case Method::status: return statusWithReply(std::move(reply));
    case Method::startMaximumCooling: return startMaximumCoolingWithReply(std::move(reply));
    case Method::applyConfiguration: return applyConfiguration(std::move(data), std::move(reply));
    case Method::heartbeat: return heartbeatWithReply(std::move(reply));
    case Method::restoreAutomatic: return restoreAutomaticWithReply(std::move(reply));
  }
  // Unreachable behind the method table; dropping the reply closes the connection.
}

}  // namespace oxmere::helper
