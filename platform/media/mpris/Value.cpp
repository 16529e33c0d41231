/*
 * Reads D-Bus message contents into a tree of Value objects by recursive descent. One Reader walks
 * the message: value() peeks at the next type and hands it to basic() or array(), or unwraps it,
 * and these recurse through value() for nested content. Values beyond the depth, item or total
 * limits are skipped, not treated as errors, so the message stays in step and the rest can still
 * be read. A false result stops the whole read and may leave a partly filled output.
 */
#include "platform/media/mpris/Value.h"

#include <systemd/sd-bus.h>

#include <cmath>
#include <limits>

namespace oxmere::platform::media::mpris {

// NaN and infinities count as absent, so callers can compare and divide the result without
// checking. Integers beyond 2^53 may be rounded by the conversion.
std::optional<double> Value::number() const {
  if (kind == Kind::Int) return static_cast<double>(integer);
  if (kind == Kind::Double && std::isfinite(real)) return real;
  return std::nullopt;
}

// The pointer refers into this Value's own map, so it must not outlive the Value or the entry.
const Value* Value::find(const std::string& key) const {
  if (kind != Kind::Dict) return nullptr;
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

namespace {

struct Reader {
  sd_bus_message* m;
  // Shared by every level of the recursion, so many small nested containers are bounded as well as
  // one large one.
  size_t total = 0;

  bool basic(char type, Value& out) {
    union {
      uint8_t y;
      int b;
      int16_t n;
      uint16_t q;
      int32_t i;
      uint32_t u;
      int64_t x;
      uint64_t t;
      double d;
      const char* s;
    } v{};
    if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
    switch (type) {
      case 'y':
        out = Value(Value::Kind::Int);
        out.integer = v.y;
        break;
      case 'b':
        out = Value(Value::Kind::Bool);
        // sd-bus writes a boolean as an int, which is why the union member is not a bool.
        out.boolean = v.b != 0;
        break;
      case 'n':
        out = Value(Value::Kind::Int);
        out.integer = v.n;
        break;
      case 'q':
        out = Value(Value::Kind::Int);
        out.integer = v.q;
        break;
      case 'i':
        out = Value(Value::Kind::Int);
        out.integer = v.i;
        break;
      case 'u':
        out = Value(Value::Kind::Int);
        out.integer = v.u;
        break;
      case 'x':
        out = Value(Value::Kind::Int);
        out.integer = v.x;
        break;
      case 't':
        out = Value(Value::Kind::Int);
        out.integer = v.t > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(v.t);
        break;
      case 'd':
        out = Value(Value::Kind::Double);
        out.real = v.d;
        break;
      case 's':
      case 'o':
      case 'g':
        out = {};
        // The string belongs to the message, so it is copied. An overlong one reads as None but
        // still returns true, because the message has already moved past it.
        if (v.s && std::char_traits<char>::length(v.s) <= Value::maximumText) {
          out.kind = Value::Kind::String;
          out.text = v.s;
        }
        break;
      default: out = {}; break;  // file descriptors and the like carry nothing for us
    }
    return true;
  }

  bool value(Value& out, size_t depth) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
    // Wrappers use up depth too: in a{sv} the dictionary is at 0, a variant at 1 and its content
    // at 2.
    if (++total > Value::maximumTotal || depth > Value::maximumDepth) {
      out = {};
      return sd_bus_message_skip(m, nullptr) >= 0;
    }
    switch (type) {
      case SD_BUS_TYPE_VARIANT:
        if (sd_bus_message_enter_container(m, type, contents) <= 0) return false;
        if (!value(out, depth + 1)) return false;
        return sd_bus_message_exit_container(m) >= 0;
      case SD_BUS_TYPE_ARRAY: return array(contents, out, depth);
      case SD_BUS_TYPE_STRUCT: {
        if (sd_bus_message_enter_container(m, type, contents) <= 0) return false;
        // A struct becomes an Array holding its fields in order, without a kind of its own.
        out = Value(Value::Kind::Array);
        while (sd_bus_message_at_end(m, false) == 0) {
          Value item;
          if (!value(item, depth + 1)) return false;
          out.items.push_back(std::move(item));
        }
        return sd_bus_message_exit_container(m) >= 0;
      }
      default: return basic(type, out);
    }
  }

  bool array(const char* contents, Value& out, size_t depth) {
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, contents) <= 0) return false;
    const bool dict = contents && contents[0] == '{';
    out = Value(dict ? Value::Kind::Dict : Value::Kind::Array);
    size_t count = 0;
    while (sd_bus_message_at_end(m, false) == 0) {
      if (++count > Value::maximumItems) {
        // Extra elements must still be consumed, since sd-bus refuses to exit a container that has
        // unread content.
        if (sd_bus_message_skip(m, nullptr) < 0) return false;
        continue;
      }
      if (!dict) {
        Value item;
        if (!value(item, depth + 1)) return false;
        out.items.push_back(std::move(item));
        continue;
      }
      char type = 0;
      const char* entry = nullptr;
      if (sd_bus_message_peek_type(m, &type, &entry) <= 0) return false;
      if (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, entry) <= 0) return false;
      Value key, item;
      if (!value(key, depth + 1) || !value(item, depth + 1)) return false;
      if (sd_bus_message_exit_container(m) < 0) return false;
      // Entries whose key is not a string, or was too long and read as None, are dropped after
      // being fully read. A repeated key keeps its last value.
      if (key.kind == Value::Kind::String) out.entries[key.text] = std::move(item);
    }
    return sd_bus_message_exit_container(m) >= 0;
  }
};

}  // namespace

bool readValue(sd_bus_message* message, Value& out) {
  Reader reader{message};
  return reader.value(out, 0);
}

bool readProperties(sd_bus_message* message, Value& out) {
  char type = 0;
  const char* contents = nullptr;
  // Peeking does not advance the message, so a signature mismatch returns false with nothing
  // consumed.
  if (sd_bus_message_peek_type(message, &type, &contents) <= 0) return false;
  if (type != SD_BUS_TYPE_ARRAY || !contents || std::string_view(contents) != "{sv}") return false;
  return readValue(message, out);
}

}  // namespace oxmere::platform::media::mpris
