/*
 * Converts between bytes and Base64 text by regrouping 24 bits as three bytes or as four 6-bit
 * digits. Decoding looks characters up in a table built at compile time from the same alphabet
 * string that encoding indexes, so the two directions stay in step.
 */
#include "base/Base64.h"

#include <array>

namespace portico::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kSkip = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kSkip;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain, and the missing low bytes count as zero. The single byte 0x4D makes v
  // 0x4D0000, whose first digits are 19 and 16, giving "TQ==".
  if (i < bytes.size()) {
    bool two = i + 1 < bytes.size();
    uint32_t v = uint32_t{bytes[i]} << 16 | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Bytes base64DecodeLenient(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint8_t group[4];
  size_t n = 0;
  for (char c : text) {
    // The cast keeps the index within 0 to 255 where char is signed.
    uint8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v == kSkip) continue;
    group[n++] = v;
    if (n == 4) {
      out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2)));
      out.push_back(static_cast<uint8_t>((group[2] << 6) | group[3]));
      n = 0;
    }
  }
  // Two leftover digits carry 12 bits and three carry 18, so the spare low 4 or 2 bits are dropped
  // whatever their value. One digit has only 6 bits, too few for a byte.
  if (n >= 2) out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
  if (n == 3) out.push_back(static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2)));
  return out;
}

}  // namespace portico::base
