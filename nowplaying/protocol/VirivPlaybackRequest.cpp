/*
 * Adds the playback context to the command text: a "play " prefix with pid and revision goes
 * around transport commands, and other commands pass through bare. Parsing and encoding both leave
 * the inner command to VirivPlaybackCommand.
 */
#include "nowplaying/protocol/VirivPlaybackRequest.h"

#include "nowplaying/protocol/CommandText.h"

namespace oxmere::nowplaying {

namespace {
constexpr std::string_view kPlay = "play ";
}  // namespace

VirivPlaybackRequest::VirivPlaybackRequest(VirivPlaybackCommand command,
                                           std::optional<VirivPlaybackContext> context)
    : command_(std::move(command)) {
  if (command_.requiresPlaybackContext()) context_ = context;
}

std::optional<VirivPlaybackRequest> VirivPlaybackRequest::fromMessage(std::string_view message) {
  if (message.size() > VirivPlaybackCommand::maximumMessageBytes) return std::nullopt;
  if (message.starts_with(kPlay)) {
    // The limit of four keeps the command in one piece, since a seek contains a blank itself:
    // "seek 5" must arrive whole as the last token.
    const auto tokens = CommandText::split(message, 4);
    if (tokens.size() != 4) return std::nullopt;
    const auto pid = CommandText::integer<int32_t>(tokens[1]);
    const auto revision = platform::foundation::UUID::parse(tokens[2]);
    if (!pid || *pid < 1 || !revision) return std::nullopt;
    auto command = VirivPlaybackCommand::fromMessage(tokens[3]);
    // A command that needs no context is refused inside a "play " line, just as a transport
    // command is refused outside one below.
    if (!command || !command->requiresPlaybackContext()) return std::nullopt;
    return VirivPlaybackRequest(std::move(*command), VirivPlaybackContext{*pid, *revision});
  }
  auto command = VirivPlaybackCommand::fromMessage(message);
  if (!command || command->requiresPlaybackContext()) return std::nullopt;
  return VirivPlaybackRequest(std::move(*command), std::nullopt);
}

std::optional<std::string> VirivPlaybackRequest::message() const {
  auto line = command_.message();
  if (!line || !command_.requiresPlaybackContext()) return line;
  // The constructor accepts a missing context or a pid of 0 for a transport command; such a
  // request exists but has no line.
  if (!context_ || context_->pid < 1) return std::nullopt;
  return std::string(kPlay) + std::to_string(context_->pid) + " " + context_->revision.uuidString() + " " +
         *line;
}

}  // namespace oxmere::nowplaying
