#pragma once

#include <string>
#include <string_view>

namespace oxmere::platform::ipc {

// The socket at which a service is published: "/run/<name>.sock". The name is a
// reverse-DNS service name; throws std::invalid_argument for a name that is empty, holds
// a '/' or NUL, is "." or "..", or gives a path too long for a Unix socket address.
std::string servicePath(std::string_view name);

}  // namespace oxmere::platform::ipc
