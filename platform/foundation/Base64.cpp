/*
 * Converts bytes to padded Base64 text and back, using lookup tables built at compile time from
 * one alphabet. Encoding sizes the string first, then fills it in place, four characters for three
 * bytes. Decoding goes group by group and stops at the first character or leftover bit that
 * encoding could not have produced.
 */
#include "platform/foundation/Base64.h"

#include <array>
#include <cstring>

namespace oxmere::platform::foundation::Base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  // -1 marks every byte outside the alphabet, '=' included, so decode rejects padding anywhere but
  // at the end.
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kTable = makeTable();

// Two output characters for every 12-bit value: one lookup per half of a group.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (int i = 0; i < 4096; ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return pairs;
}
constexpr auto kPairs = makePairs();

}  // namespace

size_t encodedLength(size_t byteCount) { return (byteCount + 2) / 3 * 4; }

void encodeInto(std::span<const uint8_t> bytes, char* out) {
  const uint8_t* in = bytes.data();
  size_t i = 0;
  const size_t whole = bytes.size() / 3 * 3;
  for (; i < whole; i += 3, out += 4) {
    // "Man" gives 0x4D616E: the upper half 0x4D6 looks up "TW", the lower half 0x16E "Fu".
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, kPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[v & 0xFFF].data(), 2);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // Missing bytes count as zero: the single byte 0x4D becomes 0x4D0000 and encodes as "TQ==".
  const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out(encodedLength(bytes.size()), '\0');
  encodeInto(bytes, out.data());
  return out;
}
std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t pad = last ? padding : 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (k >= 4 - pad) {
        if (c != '=') return std::nullopt;
        // Padding still shifts, so the decoded bytes sit at the same bit positions in every group.
        v <<= 6;
        continue;
      }
      const int8_t d = kTable[static_cast<uint8_t>(c)];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // "TR==" gives 0x4D1000, whose low 16 bits are not zero, so only "TQ==" decodes to 0x4D.
    if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace oxmere::platform::foundation::Base64
