#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace oxmere::platform::media {

class MediaWorld;

// The world's control socket: a Unix stream socket on which each line is one
// JSON request and each answer one JSON line (docs/media-world.md lists the
// requests). Only processes of the same user may connect; others are closed
// before any request is read. At most kMaximumConnections are served at once.
class ControlServer {
 public:
  // Connections served at once, each by its own thread; further ones are answered
  // {"ok": false, "error": "too many connections"} and closed at once.
  static constexpr int kMaximumConnections = 32;

  // Starts listening at `path` in the background. An existing socket at the path
  // is replaced; any other existing file is left alone and the server does not
  // start. Returns whether it listens.
  static bool start(MediaWorld& world, const std::string& path);

  // Carries out one request; never throws. Errors answer {"ok": false, "error": ...}.
  static nlohmann::json handle(MediaWorld& world, const nlohmann::json& request);
};

}  // namespace oxmere::platform::media
