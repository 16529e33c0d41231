/*
 * Validates a choice from the up-next queue and compares it with a given queue position.
 */
#include "nowplaying/protocol/VirivQueueSelection.h"

#include "nowplaying/protocol/VirivPlaybackCommand.h"

namespace oxmere::nowplaying {

bool VirivQueueSelection::isValid() const {
  return pid >= 1 && offset >= 1 && offset <= maximumItems &&
         VirivPlaybackCommand::validIdentifier(currentIdentifier) &&
         VirivPlaybackCommand::validIdentifier(itemIdentifier) && currentIdentifier != itemIdentifier;
}

// An invalid selection matches nothing, even against its own values: with an offset of 21 the
// answer is false whatever is passed.
bool VirivQueueSelection::matches(int32_t pid, std::string_view currentIdentifier,
                                  std::string_view itemIdentifier, int64_t offset) const {
  return isValid() && pid == this->pid && currentIdentifier == this->currentIdentifier &&
         itemIdentifier == this->itemIdentifier && offset == this->offset;
}

}  // namespace oxmere::nowplaying
