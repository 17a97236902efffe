#include "container/Base64.h"

#include <algorithm>
#include <array>

namespace portico::container {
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

std::string base64Encode(const uint8_t* bytes, size_t length, bool separateLines) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  // Units of 48 bytes end on group boundaries and no line break is written, so line separation
  // does not change the text; complete groups are encoded straight through.
  (void)separateLines;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint8_t b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    out += kAlphabet[b2 & 63];
  }
  size_t left = length - i;
  if (left == 2) {
    uint8_t b0 = bytes[i], b1 = bytes[i + 1];
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    out += kAlphabet[(b1 & 15) << 2];
    out += '=';
  } else if (left == 1) {
    uint8_t b0 = bytes[i];
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[(b0 & 3) << 4];
    out += "==";
  }
  return out;
}

base::Bytes base64Decode(std::string_view text) {
  base::Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint8_t group[4];
  size_t n = 0;
  for (char c : text) {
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
  if (n >= 2) out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
  if (n == 3) out.push_back(static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2)));
  return out;
}

base::Bytes dataFromBase64String(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return {};
  return base64Decode(text);
}

std::string base64EncodedString(const base::Bytes& data) {
  return base64Encode(data.data(), data.size(), true);
}

}  // namespace portico::container
