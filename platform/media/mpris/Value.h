#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct sd_bus_message sd_bus_message;

namespace oxmere::platform::media::mpris {

// A D-Bus value read from a message of unknown trust: every basic type, arrays,
// structs and string-keyed dictionaries. Whatever a peer sends, reading stops at
// the limits below instead of growing without bound.
struct Value {
  enum class Kind { None, Bool, Int, Double, String, Array, Dict };
  Value() = default;
  explicit Value(Kind k) : kind(k) {}

  Kind kind = Kind::None;
  bool boolean = false;
  int64_t integer = 0;  // every integer type (uint64 beyond int64 saturates)
  double real = 0;
  std::string text;  // strings, object paths and signatures
  std::vector<Value> items;
  std::map<std::string, Value> entries;

  static constexpr size_t maximumDepth = 8;
  static constexpr size_t maximumItems = 4096;       // per container; the rest is skipped
  static constexpr size_t maximumText = 64 * 1024;   // longer strings read as None
  static constexpr size_t maximumTotal = 64 * 1024;  // values per message

  std::optional<std::string> string() const {
    return kind == Kind::String ? std::optional(text) : std::nullopt;
  }
  std::optional<double> number() const;  // Int or Double
  std::optional<bool> flag() const { return kind == Kind::Bool ? std::optional(boolean) : std::nullopt; }
  const Value* find(const std::string& key) const;  // in a Dict
};

// Reads the next complete value of `message` (variants are unwrapped). Returns
// false when the message is malformed or nothing is left; the message is then
// positioned past whatever was consumed.
bool readValue(sd_bus_message* message, Value& out);

// Reads an a{sv} at the current position into a Dict.
bool readProperties(sd_bus_message* message, Value& out);

}  // namespace oxmere::platform::media::mpris
