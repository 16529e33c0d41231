#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nowplaying/protocol/VirivPlaybackCommand.h"
#include "nowplaying/protocol/VirivPlaybackContext.h"

namespace oxmere::nowplaying {

// One parsed command line: a command, with the playback context it was quoted with
// when (and only when) the command requires one.
class VirivPlaybackRequest {
 public:
  // Keeps `context` only when command.requiresPlaybackContext(); drops it otherwise.
  VirivPlaybackRequest(VirivPlaybackCommand command, std::optional<VirivPlaybackContext> context);

  // Parses one line (no line feed). Transport commands are accepted only as
  // "play <pid> <revision> <command>"; every other command only on its own.
  static std::optional<VirivPlaybackRequest> fromMessage(std::string_view message);

  // The canonical line (no line feed), which parses back to an equal request; nothing
  // when the command cannot be encoded or a transport command lacks a usable context.
  std::optional<std::string> message() const;

  const VirivPlaybackCommand& command() const { return command_; }
  const std::optional<VirivPlaybackContext>& context() const { return context_; }

  friend bool operator==(const VirivPlaybackRequest&, const VirivPlaybackRequest&) = default;

 private:
  VirivPlaybackCommand command_;
  std::optional<VirivPlaybackContext> context_;
};

}  // namespace oxmere::nowplaying
