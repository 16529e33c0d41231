#include "platform/foundation/UUID.h"

#include <uuid/uuid.h>

#include <cctype>

namespace oxmere::platform::foundation {

UUID UUID::random() {
  Bytes bytes;
  uuid_generate_random(bytes.data());
  return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
  // uuid_parse reads a NUL-terminated string and would accept trailing junk
  // only by length, so pin the exact shape first.
  if (text.size() != 36) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  char buffer[37];
  text.copy(buffer, 36);
  buffer[36] = '\0';
  Bytes bytes;
  if (uuid_parse(buffer, bytes.data()) != 0) return std::nullopt;
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  char buffer[37];
  uuid_unparse_upper(bytes_.data(), buffer);
  return std::string(buffer, 36);
}

}  // namespace oxmere::platform::foundation
