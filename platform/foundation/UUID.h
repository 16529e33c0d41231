#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace oxmere::platform::foundation {

// A 128-bit universally unique identifier. Parses the 36-character 8-4-4-4-12
// form in either letter case and always writes upper case.
class UUID {
 public:
  using Bytes = std::array<uint8_t, 16>;

  UUID() = default;  // the all-zero identifier
  explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  static UUID random();
  static std::optional<UUID> parse(std::string_view text);

  std::string uuidString() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace oxmere::platform::foundation

template <>
struct std::hash<oxmere::platform::foundation::UUID> {
  size_t operator()(const oxmere::platform::foundation::UUID& id) const noexcept {
    size_t h = 0;
    for (uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
