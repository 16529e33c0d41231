#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/UUID.h"

namespace oxmere::nowplaying {

// An up-next item the user chose to play, with what was on screen when it was chosen.
struct VirivQueueSelection {
  static constexpr int64_t maximumItems = 20;

  platform::foundation::UUID requestID;  // the queue observation it was chosen in
  int32_t pid = 0;                       // the player whose queue was shown
  std::string currentIdentifier;         // the item playing when the queue was shown
  std::string itemIdentifier;            // the chosen item
  int64_t offset = 0;                    // 1 for the first item after the current one

  // pid at least 1, offset in 1...maximumItems, both identifiers valid and different.
  bool isValid() const;

  // Valid, and the four given values equal this selection's.
  bool matches(int32_t pid, std::string_view currentIdentifier, std::string_view itemIdentifier,
               int64_t offset) const;

  friend bool operator==(const VirivQueueSelection&, const VirivQueueSelection&) = default;
};

}  // namespace oxmere::nowplaying
