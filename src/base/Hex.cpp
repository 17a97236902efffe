/*
 * Converts bytes to hexadecimal text and back through digit pairs, high digit first; decoding
 * yields the whole text's bytes or nothing.
 */
#include "base/Hex.h"

namespace portico::base {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHex(std::string& out, uint8_t byte, HexCase letterCase) {
  const char* digits = letterCase == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0f]);
}

std::string toHex(std::span<const uint8_t> bytes, HexCase letterCase) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) appendHex(out, b, letterCase);
  return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
  // An even length keeps text[i + 1] in range below. Empty text passes and gives empty Bytes, not
  // nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigitValue(text[i]);
    int lo = hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Both digits are known to be 0 to 15 here: "3a" gives 3 << 4 | 10, which is 58.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace portico::base
