#pragma once

#include <cstdint>

// The methods the application calls on the helper, numbered in protocol order: the
// method number of a request frame. The client and the helper's session both use these
// names; the session's method for each is the name followed by "WithReply" (the
// configuration one takes its data first).
namespace oxmere::helper {

namespace FanControlXPCProtocol {

enum class Method : std::uint8_t {
  status = 0,
  startMaximumCooling = 1,
  // The only method that carries data: the configuration.
  applyConfiguration = 2,
  heartbeat = 3,
  restoreAutomatic = 4,
};

}  // namespace FanControlXPCProtocol

}  // namespace oxmere::helper
