#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "nowplaying/protocol/VirivPlaybackContext.h"
#include "nowplaying/protocol/VirivPlaybackSource.h"
#include "nowplaying/protocol/VirivQueueSelection.h"
#include "platform/foundation/UUID.h"

namespace oxmere::nowplaying {

// One command of the standard-input channel, without the playback context that
// transport commands are quoted with (see VirivPlaybackRequest).
class VirivPlaybackCommand {
 public:
  static constexpr size_t maximumMessageBytes = 2048;

  struct Seek {
    double position = 0;  // seconds
    friend bool operator==(const Seek&, const Seek&) = default;
  };
  struct Queue {
    platform::foundation::UUID requestID;
    friend bool operator==(const Queue&, const Queue&) = default;
  };
  struct QueuePlay {
    VirivQueueSelection selection;
    friend bool operator==(const QueuePlay&, const QueuePlay&) = default;
  };
  struct Validate {
    platform::foundation::UUID requestID;
    VirivPlaybackContext context;
    friend bool operator==(const Validate&, const Validate&) = default;
  };
  struct Source {
    std::optional<VirivPlaybackSource::Selection> selection;  // nothing: automatic choice
    friend bool operator==(const Source&, const Source&) = default;
  };
  struct Toggle {
    friend bool operator==(const Toggle&, const Toggle&) = default;
  };
  struct Next {
    friend bool operator==(const Next&, const Next&) = default;
  };
  struct Previous {
    friend bool operator==(const Previous&, const Previous&) = default;
  };
  struct QueueStop {
    friend bool operator==(const QueueStop&, const QueueStop&) = default;
  };
  using Case = std::variant<Seek, Queue, QueuePlay, Validate, Source, Toggle, Next, Previous, QueueStop>;

  // Implicit from any case: VirivPlaybackCommand command = VirivPlaybackCommand::Next{};
  template <typename T>
  requires std::is_constructible_v<Case, T&&> VirivPlaybackCommand(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  const Case& value() const { return value_; }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }

  // Parses the command part of a line (no line feed); nothing when it is not exactly
  // one of the forms, or its values fail their checks.
  static std::optional<VirivPlaybackCommand> fromMessage(std::string_view message);

  // The canonical line (no line feed); nothing when the value would not parse back.
  std::optional<std::string> message() const;

  // True for seek, toggle, next and previous: they are only taken inside a "play " line.
  bool requiresPlaybackContext() const;

  // The request identifier of queue and queue-play; nothing for every other case.
  std::optional<platform::foundation::UUID> queueRequest() const;

  // The rule for identifiers from outside: not empty, at most 512 bytes, no NUL.
  static bool validIdentifier(std::string_view identifier) {
    return !identifier.empty() && identifier.size() <= 512 && identifier.find('\0') == std::string_view::npos;
  }

  friend bool operator==(const VirivPlaybackCommand&, const VirivPlaybackCommand&) = default;

 private:
  Case value_;
};

}  // namespace oxmere::nowplaying
