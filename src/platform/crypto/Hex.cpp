/*
 * Turns bytes into hexadecimal text by looking up each half byte in a digit table, and back by
 * pairing the values digitValue() gives.
 */
#include "platform/crypto/Hex.h"

namespace portico::platform::crypto {
namespace {
// Gives 0 to 15, or -1 for any other character, which fromHex() must test for before it shifts.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string toHex(std::span<const uint8_t> bytes, HexCase letterCase) {
  const char* digits = letterCase == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::optional<base::Bytes> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  base::Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digitValue(text[i]);
    int lo = digitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Both values are 0 to 15 here, so "a7" gives 10 << 4 | 7 = 167.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace portico::platform::crypto
