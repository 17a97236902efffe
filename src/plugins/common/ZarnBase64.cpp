/*
 * Encodes and decodes Base64 through one raw encoder and one raw decoder, made standard or
 * web-safe by the character set or decoding table passed in. The public methods pick the alphabet
 * and the padding rule; the sizing overloads allocate the output, call the raw ones and cut the
 * result to the count they return. A count of 0 is the failure signal on that path, so empty input
 * and bad input look alike to a caller. Text to be decoded passes an ASCII check first, and
 * encoded text is the output bytes copied into a string.
 */
#include "plugins/common/ZarnBase64.h"

#include <array>

namespace portico::plugins {
namespace {

constexpr char kStandardCharset[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kWebSafeCharset[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kPaddingChar = '=';
// The decoding tables' value for a byte outside the alphabet.
constexpr uint8_t kInvalid = 99;

// Inverts a 64-character alphabet: each character's byte indexes its 6-bit value, so 'A' gives 0,
// 'a' 26 and '0' 52. "=" and white space stay kInvalid, so the decoder has to test for them before
// it looks here.
constexpr std::array<uint8_t, 256> makeDecodingTable(const char* charset) {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(charset[i])] = i;
  return table;
}

constexpr std::array<uint8_t, 256> kStandardDecoding = makeDecodingTable(kStandardCharset);
constexpr std::array<uint8_t, 256> kWebSafeDecoding = makeDecodingTable(kWebSafeCharset);

constexpr std::array<bool, 256> makeWhiteSpaceTable() {
  std::array<bool, 256> table{};
  for (uint8_t c : {9, 10, 11, 12, 13, 32, 160, 255}) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> kWhiteSpace = makeWhiteSpaceTable();

// Rounds the bits up to whole 6-bit characters, then to groups of four when padded. 1 byte gives
// 13 / 6 = 2 characters, or 4 padded; 4 bytes give 37 / 6 = 6, or 8 padded.
size_t encodedLength(size_t length, bool padded) {
  size_t unpadded = (length * 8 + 5) / 6;
  return padded ? (unpadded + 3) / 4 * 4 : unpadded;
}

std::optional<std::string> asText(std::optional<base::Bytes> bytes) {
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The ASCII bytes of `text`; empty when it holds a byte outside ASCII.
std::optional<std::span<const uint8_t>> asciiBytes(std::string_view text) {
  // The white-space bytes 160 and 255 are therefore skipped only in input given as bytes; a text
  // holding them is refused here.
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return std::nullopt;
  }
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

std::optional<base::Bytes> ZarnBase64::encodeData(std::span<const uint8_t> data) {
  return baseEncode(data.data(), data.size(), kStandardCharset, true);
}

std::optional<base::Bytes> ZarnBase64::decodeData(std::span<const uint8_t> data) {
  return baseDecode(data.data(), data.size(), kStandardDecoding.data(), true);
}

// A null pointer with a non-zero length answers empty, because the raw encoder tests the pointer
// before reading.
std::optional<base::Bytes> ZarnBase64::encodeBytes(const void* bytes, size_t length) {
  return baseEncode(static_cast<const uint8_t*>(bytes), length, kStandardCharset, true);
}

std::optional<base::Bytes> ZarnBase64::decodeBytes(const void* bytes, size_t length) {
  return baseDecode(static_cast<const uint8_t*>(bytes), length, kStandardDecoding.data(), true);
}

std::optional<std::string> ZarnBase64::stringByEncodingData(std::span<const uint8_t> data) {
  return asText(encodeData(data));
}

std::optional<std::string> ZarnBase64::stringByEncodingBytes(const void* bytes, size_t length) {
  return asText(encodeBytes(bytes, length));
}

std::optional<base::Bytes> ZarnBase64::decodeString(std::string_view text) {
  auto bytes = asciiBytes(text);
  if (!bytes) return std::nullopt;
  return decodeData(*bytes);
}

std::optional<base::Bytes> ZarnBase64::webSafeEncodeData(std::span<const uint8_t> data,
                                                         bool padded) {
  return baseEncode(data.data(), data.size(), kWebSafeCharset, padded);
}

// The last argument makes padding optional, not ignored: "TQ" and "TQ==" both give the byte 77,
// while "TQ=" fails.
std::optional<base::Bytes> ZarnBase64::webSafeDecodeData(std::span<const uint8_t> data) {
  return baseDecode(data.data(), data.size(), kWebSafeDecoding.data(), false);
}

std::optional<base::Bytes> ZarnBase64::webSafeEncodeBytes(const void* bytes, size_t length,
                                                          bool padded) {
  return baseEncode(static_cast<const uint8_t*>(bytes), length, kWebSafeCharset, padded);
}

std::optional<base::Bytes> ZarnBase64::webSafeDecodeBytes(const void* bytes, size_t length) {
  return baseDecode(static_cast<const uint8_t*>(bytes), length, kWebSafeDecoding.data(), false);
}

std::optional<std::string> ZarnBase64::stringByWebSafeEncodingData(std::span<const uint8_t> data,
                                                                   bool padded) {
  return asText(webSafeEncodeData(data, padded));
}

std::optional<std::string> ZarnBase64::stringByWebSafeEncodingBytes(const void* bytes,
                                                                    size_t length, bool padded) {
  return asText(webSafeEncodeBytes(bytes, length, padded));
}

std::optional<base::Bytes> ZarnBase64::webSafeDecodeString(std::string_view text) {
  auto bytes = asciiBytes(text);
  if (!bytes) return std::nullopt;
  return webSafeDecodeData(*bytes);
}

std::optional<base::Bytes> ZarnBase64::baseEncode(const uint8_t* bytes, size_t length,
                                                  const char* charset, bool padded) {
  base::Bytes out(encodedLength(length, padded));
  size_t written = baseEncode(bytes, length, out.data(), out.size(), charset, padded);
  // Empty input ends here too: its encoded length is 0, and the raw encoder returns 0 for it.
  if (written == 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::optional<base::Bytes> ZarnBase64::baseDecode(const uint8_t* bytes, size_t length,
                                                  const uint8_t* table, bool requirePadding) {
  // The zero fill matters: the raw decoder's final check may read a byte it never wrote. "TWFu"
  // and a line feed are 5 bytes, so 6 are allocated, 3 are decoded, and the fourth must still be 0
  // for the input to pass.
  base::Bytes out((length + 3) / 4 * 3, 0);
  size_t decoded = baseDecode(bytes, length, out.data(), out.size(), table, requirePadding);
  if (decoded == 0) return std::nullopt;
  out.resize(decoded);
  return out;
}

size_t ZarnBase64::baseEncode(const uint8_t* src, size_t srcLen, uint8_t* destBytes, size_t destLen,
                              const char* charset, bool padded) {
  if (srcLen == 0 || destLen == 0 || src == nullptr || destBytes == nullptr) return 0;
  // The whole length is checked once up front, so the writes below need no bounds checks.
  if (destLen < encodedLength(srcLen, padded)) return 0;
  uint8_t* out = destBytes;
  // Three bytes are 24 bits, split into four 6-bit indexes. "Man" (77, 97, 110) gives 19, 22, 5
  // and 46, which is "TWFu".
  while (srcLen > 2) {
    uint8_t b0 = src[0], b1 = src[1], b2 = src[2];
    *out++ = static_cast<uint8_t>(charset[b0 >> 2]);
    *out++ = static_cast<uint8_t>(charset[(b0 & 3) * 16 + (b1 >> 4)]);
    *out++ = static_cast<uint8_t>(charset[(b1 & 15) * 4 + (b2 >> 6)]);
    *out++ = static_cast<uint8_t>(charset[b2 & 63]);
    src += 3;
    srcLen -= 3;
  }
  // Two bytes left over give three characters, the last one filled up with two zero bits: "Ma"
  // gives 19, 22 and 4, so "TWE", then "=" when padded.
  if (srcLen == 2) {
    uint8_t b0 = src[0], b1 = src[1];
    *out++ = static_cast<uint8_t>(charset[b0 >> 2]);
    *out++ = static_cast<uint8_t>(charset[(b0 & 3) * 16 + (b1 >> 4)]);
    *out++ = static_cast<uint8_t>(charset[(b1 & 15) * 4]);
    if (padded) *out++ = kPaddingChar;
  } else if (srcLen == 1) {
    // One byte gives two characters, the second with four zero bits at its end: "M" gives 19 and
    // 16, so "TQ".
    uint8_t b0 = src[0];
    *out++ = static_cast<uint8_t>(charset[b0 >> 2]);
    *out++ = static_cast<uint8_t>(charset[(b0 & 3) * 16]);
    if (padded) {
      *out++ = kPaddingChar;
      *out++ = kPaddingChar;
    }
  }
  return static_cast<size_t>(out - destBytes);
}

size_t ZarnBase64::baseDecode(const uint8_t* src, size_t srcLen, uint8_t* destBytes, size_t destLen,
                              const uint8_t* charset, bool requirePadding) {
  if (srcLen == 0 || destLen == 0 || src == nullptr || destBytes == nullptr) return 0;
  const uint8_t* end = src + srcLen;
  // `state` is the number of characters read in the current group of four, and `i` is the index of
  // the output byte being filled. White space changes neither, so it may stand inside a group.
  int state = 0;
  size_t i = 0;
  uint8_t ch = 0;
  bool stoppedAtPadding = false;
  while (src < end && (ch = *src++) != 0) {
    // This comes before the table lookup, where white space would count as invalid.
    if (kWhiteSpace[ch]) continue;
    if (ch == kPaddingChar) {
      stoppedAtPadding = true;
      break;
    }
    uint8_t v = charset[ch];
    if (v == kInvalid) return 0;
    // Each state writes at most the byte after the current one; a buffer sized by baseDecode()
    // always has room, so these checks only guard callers of the raw decoder.
    switch (state) {
      // The first character supplies the top six bits of a byte, which stays unfinished, so `i`
      // does not move yet.
      case 0:
        if (i >= destLen) return 0;
        destBytes[i] = static_cast<uint8_t>(v << 2);
        state = 1;
        break;
      case 1:
        if (i + 1 >= destLen) return 0;
        // The top two bits of `v` finish the current byte and the low four start the next. Plain
        // assignment to the next byte clears whatever the buffer held there.
        destBytes[i] |= v >> 4;
        destBytes[i + 1] = static_cast<uint8_t>((v & 15) << 4);
        ++i;
        state = 2;
        break;
      case 2:
        if (i + 1 >= destLen) return 0;
        destBytes[i] |= v >> 2;
        destBytes[i + 1] = static_cast<uint8_t>((v & 3) << 6);
        ++i;
        state = 3;
        break;
      case 3:
        if (i >= destLen) return 0;
        destBytes[i] |= v;
        ++i;
        state = 0;
        break;
    }
  }

  if (stoppedAtPadding) {
    // Padding can only follow two or three characters of a group. "TWFu=" stops in state 0 and
    // "T=" in state 1, so both fail.
    if (state == 0 || state == 1) return 0;
    // `src` is already past the first "=", so this tells whether the input ends right there. That
    // is enough for "TWE=" (state 3) but not for "TQ=" (state 2).
    bool lastByte = src == end || *src == 0;
    if (lastByte) {
      if (state == 2) return 0;  // the second "=" is missing
    } else {
      if (state == 2) {
        // The next byte that is not white space must be the second "=".
        while (src < end && *src != 0 && kWhiteSpace[*src]) ++src;
        if (src == end || *src != kPaddingChar) return 0;
        ++src;
      }
      // Nothing but white space may follow the padding.
      while (src < end && *src != 0) {
        if (!kWhiteSpace[*src]) return 0;
        ++src;
      }
    }
  } else if (requirePadding) {
    // Without padding, the standard alphabet accepts only whole groups, so "TQ" is refused here.
    if (state != 0) return 0;
  } else if (state == 1) {
    // A lone last character holds six bits, too few for a byte.
    return 0;
  }

  // The unused low bits of the last character must be zero.
  if (i < destLen && destBytes[i] != 0) return 0;
  // `i` counts finished bytes only. "TQ" leaves 0 in the byte after its result and returns 1; "TR"
  // leaves 16 there and has already been refused.
  return i;
}

}  // namespace portico::plugins
