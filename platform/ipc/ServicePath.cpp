/*
 * Builds the socket path of a service from its name, refusing unusable names.
 */
#include "platform/ipc/ServicePath.h"

#include <sys/un.h>

#include <stdexcept>

namespace oxmere::platform::ipc {

std::string servicePath(std::string_view name) {
  // The length 2 keeps the NUL in the searched set.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != name.npos) {
    throw std::invalid_argument("invalid service name");
  }
  std::string path = "/run/";
  path.append(name);
  path.append(".sock");
  // >= reserves the terminating NUL: with Linux's 108-byte sun_path, names reach 97 bytes.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) throw std::invalid_argument("service name too long");
  return path;
}

}  // namespace oxmere::platform::ipc
