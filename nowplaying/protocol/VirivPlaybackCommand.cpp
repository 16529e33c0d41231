/*
 * Converts playback commands between their text form and a variant of case structs. Parsing tries
 * the fixed words first, then splits the message for the verbs that carry several fields, and
 * hands the rest of a seek message to a strict number parser. Encoding visits the variant and
 * repeats the checks on ranges and selections, so a value that parsing would refuse gives nothing
 * instead of a line. No state is kept between calls.
 */
#include "nowplaying/protocol/VirivPlaybackCommand.h"

#include <charconv>
#include <cmath>

#include "nowplaying/protocol/CommandText.h"

namespace oxmere::nowplaying {

using platform::foundation::UUID;

namespace {

constexpr double kMaximumSeekSeconds = 604800;  // seven days

// Used for both parsing and encoding, so the two directions agree on the range. Both ends are
// included: 0 and 604800 pass, 604800.5 does not.
bool isSeekPosition(double seconds) {
  return std::isfinite(seconds) && seconds >= 0 && seconds <= kMaximumSeekSeconds;
}

// Plain decimal or exponent notation with an optional sign; hexadecimal forms,
// "inf", "nan" and surrounding blanks are not numbers here.
std::optional<double> seekSeconds(std::string_view text) {
  // The first character after one optional sign is checked by hand because from_chars would accept
  // "inf" and "nan". Only one sign is skipped, so "+-5" is refused here, as is a lone "-".
  std::string_view unsigned_ = text;
  if (!unsigned_.empty() && (unsigned_.front() == '+' || unsigned_.front() == '-'))
    unsigned_.remove_prefix(1);
  if (unsigned_.empty() ||
      !(unsigned_.front() == '.' || (unsigned_.front() >= '0' && unsigned_.front() <= '9'))) {
    return std::nullopt;
  }
  // from_chars takes a leading minus but no plus, so "+5" has to become "5" first.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "0x10" reads as 0, stops at the "x" and is refused. A number
  // too large for a double, such as "1e999", is refused through the error code, and "-5" parses
  // but then fails the range check.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!isSeekPosition(value)) return std::nullopt;
  return value;
}

// The token count is part of each match, so a known verb with a missing or extra field falls
// through to the final nothing. `tokens` must hold at least one element, since the verb is read
// without a check.
std::optional<VirivPlaybackCommand> fromTokens(const std::vector<std::string_view>& tokens) {
  using Command = VirivPlaybackCommand;
  const std::string_view verb = tokens.front();
  if (tokens.size() == 2 && verb == "queue") {
    const auto requestID = UUID::parse(tokens[1]);
    if (!requestID) return std::nullopt;
    return Command(Command::Queue{*requestID});
  }
  if (tokens.size() == 3 && verb == "source") {
    const auto pid = CommandText::integer<int32_t>(tokens[1]);
    const auto bundleIdentifier = CommandText::decodeText(tokens[2]);
    if (!pid || !bundleIdentifier) return std::nullopt;
    VirivPlaybackSource::Selection selection{*pid, *bundleIdentifier};
    // Decoding alone does not make the identifier acceptable: an empty one, one over 512 bytes or
    // one containing NUL is refused here, together with a pid below 1.
    if (!selection.isValid()) return std::nullopt;
    return Command(Command::Source{std::move(selection)});
  }
  if (tokens.size() == 4 && verb == "validate") {
    const auto requestID = UUID::parse(tokens[1]);
    const auto pid = CommandText::integer<int32_t>(tokens[2]);
    const auto revision = UUID::parse(tokens[3]);
    // A context has no validity check of its own, so the lower limit of the pid is tested here.
    if (!requestID || !pid || *pid < 1 || !revision) return std::nullopt;
    return Command(Command::Validate{*requestID, VirivPlaybackContext{*pid, *revision}});
  }
  if (tokens.size() == 6 && verb == "queue-play") {
    const auto requestID = UUID::parse(tokens[1]);
    const auto pid = CommandText::integer<int32_t>(tokens[2]);
    const auto offset = CommandText::integer<int64_t>(tokens[3]);
    auto currentIdentifier = CommandText::decodeText(tokens[4]);
    auto itemIdentifier = CommandText::decodeText(tokens[5]);
    if (!requestID || !pid || !offset || !currentIdentifier || !itemIdentifier) return std::nullopt;
    // The message carries the offset before the two identifiers while the struct holds it last, so
    // the order changes here and changes back in the Encoder.
    VirivQueueSelection selection{*requestID, *pid, std::move(*currentIdentifier), std::move(*itemIdentifier),
                                  *offset};
    if (!selection.isValid()) return std::nullopt;
    return Command(Command::QueuePlay{std::move(selection)});
  }
  return std::nullopt;
}

std::string seekText(double position) {
  if (position == 0) position = 0;  // write -0 as 0
  char buffer[64];
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
  // the error code needs no look. to_chars writes no terminator, hence the string is built up to
  // the returned end.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, position);  // shortest round trip
  return std::string(buffer, result.ptr);
}

// Visitor for message(). std::visit needs an overload for every case of the variant, so adding a
// case without one here does not compile.
struct Encoder {
  std::optional<std::string> operator()(const VirivPlaybackCommand::Seek& seek) const {
    if (!isSeekPosition(seek.position)) return std::nullopt;
    return "seek " + seekText(seek.position);
  }
  std::optional<std::string> operator()(const VirivPlaybackCommand::Queue& queue) const {
    return "queue " + queue.requestID.uuidString();
  }
  std::optional<std::string> operator()(const VirivPlaybackCommand::QueuePlay& play) const {
    const auto& s = play.selection;
    if (!s.isValid()) return std::nullopt;
    return "queue-play " + s.requestID.uuidString() + " " + std::to_string(s.pid) + " " +
           std::to_string(s.offset) + " " + CommandText::encodeText(s.currentIdentifier) + " " +
           CommandText::encodeText(s.itemIdentifier);
  }
  std::optional<std::string> operator()(const VirivPlaybackCommand::Validate& validate) const {
    if (validate.context.pid < 1) return std::nullopt;
    return "validate " + validate.requestID.uuidString() + " " + std::to_string(validate.context.pid) + " " +
           validate.context.revision.uuidString();
  }
  std::optional<std::string> operator()(const VirivPlaybackCommand::Source& source) const {
    // An absent selection has its own word without fields; fromMessage turns that word back into a
    // Source with no selection.
    if (!source.selection) return "source-auto";
    if (!source.selection->isValid()) return std::nullopt;
    return "source " + std::to_string(source.selection->pid) + " " +
           CommandText::encodeText(source.selection->bundleIdentifier);
  }
  std::optional<std::string> operator()(const VirivPlaybackCommand::Toggle&) const { return "toggle"; }
  std::optional<std::string> operator()(const VirivPlaybackCommand::Next&) const { return "next"; }
  std::optional<std::string> operator()(const VirivPlaybackCommand::Previous&) const { return "previous"; }
  std::optional<std::string> operator()(const VirivPlaybackCommand::QueueStop&) const { return "queue-stop"; }
};

}  // namespace

std::optional<VirivPlaybackCommand> VirivPlaybackCommand::fromMessage(std::string_view message) {
  if (message.size() > maximumMessageBytes) return std::nullopt;
  if (message == "toggle") return VirivPlaybackCommand(Toggle{});
  if (message == "next") return VirivPlaybackCommand(Next{});
  if (message == "previous") return VirivPlaybackCommand(Previous{});
  if (message == "queue-stop") return VirivPlaybackCommand(QueueStop{});
  if (message == "source-auto") return VirivPlaybackCommand(Source{});
  const auto tokens = CommandText::split(message);
  const std::string_view verb = tokens.front();
  // For these verbs the answer of fromTokens is final, including nothing.
  if (verb == "queue" || verb == "source" || verb == "validate" || verb == "queue-play")
    return fromTokens(tokens);
  constexpr std::string_view kSeek = "seek ";
  if (message.starts_with(kSeek)) {
    // The number is taken from the message rather than from the tokens, so a second blank stays in
    // front of it and makes "seek  5" fail.
    if (const auto position = seekSeconds(message.substr(kSeek.size())))
      return VirivPlaybackCommand(Seek{*position});
  }
  return std::nullopt;
}

std::optional<std::string> VirivPlaybackCommand::message() const { return std::visit(Encoder{}, value_); }

// VirivPlaybackRequest consults this both when parsing and when encoding, so a command added here
// is at once refused outside a "play " line.
bool VirivPlaybackCommand::requiresPlaybackContext() const {
  return std::holds_alternative<Seek>(value_) || std::holds_alternative<Toggle>(value_) ||
         std::holds_alternative<Next>(value_) || std::holds_alternative<Previous>(value_);
}

// Validate holds a request identifier too, but deliberately falls under nothing here.
std::optional<UUID> VirivPlaybackCommand::queueRequest() const {
  if (const auto* queue = as<Queue>()) return queue->requestID;
  if (const auto* play = as<QueuePlay>()) return play->selection.requestID;
  return std::nullopt;
}

}  // namespace oxmere::nowplaying
