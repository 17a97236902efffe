/*
 * Turns text into XXTEA-encrypted hex and back. On the way in, text is cut at its first NUL,
 * packed into 32-bit words with its byte length as the last word, enciphered in place and written
 * as hex. The way back undoes these steps in reverse and gives nothing when the deciphered length
 * cannot fit or the bytes are not UTF-8. Those two tests are the only sign of a wrong key, as the
 * format carries no checksum.
 */
#include "sdk/account/EncryptorXXTEA.h"

#include <cstdio>

#include "base/ByteView.h"
#include "base/Hex.h"
#include "base/Text.h"

namespace portico::sdk::account {
namespace xxtea {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

inline uint32_t mx(uint32_t sum, uint32_t y, uint32_t z, uint32_t p, uint32_t e,
                   const uint32_t (&k)[4]) {
  // Both p & 3 and e lie in 0 to 3, so their XOR does too and the key index stays in range. For p
  // = 6 and e = 3 it is 2 ^ 3 = 1.
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

// The bytes of a text up to its first NUL, where C strings end.
std::span<const uint8_t> cStringBytes(std::string_view text) {
  return base::bytesOf(text.substr(0, text.find('\0')));
}

}  // namespace

// The five bytes of "qwert" give n = 2: the words 0x72657771 and 0x00000074, then 5 as the length
// word. Without that length the zero filling could not be told from data.
std::vector<uint32_t> words_from_bytes(std::span<const uint8_t> bytes, bool withLength) {
  if (bytes.empty()) return {};
  size_t n = (bytes.size() + 3) / 4;
  std::vector<uint32_t> words(n + (withLength ? 1 : 0), 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    words[i >> 2] |= static_cast<uint32_t>(bytes[i]) << ((i & 3) * 8);
  }
  if (withLength) words[n] = static_cast<uint32_t>(bytes.size());
  return words;
}

std::optional<base::Bytes> bytes_from_words(std::span<const uint32_t> words, bool withLength) {
  size_t n = words.size();
  size_t length = n * 4;
  if (withLength) {
    if (n == 0) return std::nullopt;
    uint32_t m = words[n - 1];
    // The length word comes from outside: it must fit the data words before it.
    if (static_cast<uint64_t>(m) > 4 * static_cast<uint64_t>(n - 1)) return std::nullopt;
    // With n = 3 a count of 0 to 8 passes and 9 is refused, so the loop below never reads past the
    // data words.
    length = m;
  }
  base::Bytes out(length);
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<uint8_t>(words[i >> 2] >> ((i & 3) * 8));
  }
  return out;
}

void xxtea_encrypt_words(std::span<uint32_t> v, const uint32_t (&k)[4]) {
  const size_t n = v.size();
  if (n < 2) return;
  // Short inputs get more cycles: 32 for n = 2, 23 for n = 3, and 6 from n = 53 on.
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = 0;
  uint32_t z = v[n - 1];
  uint32_t y;
  while (rounds-- > 0) {
    sum += kDelta;
    uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    for (; p < n - 1; ++p) {
      // The next word is still the old one here, while z is the word just written. Decryption
      // relies on exactly this mix, so the update order must not change.
      y = v[p + 1];
      z = v[p] += mx(sum, y, z, static_cast<uint32_t>(p), e, k);
    }
    y = v[0];
    z = v[n - 1] += mx(sum, y, z, static_cast<uint32_t>(p), e, k);
  }
}

void xxtea_decrypt_words(std::span<uint32_t> v, const uint32_t (&k)[4]) {
  const size_t n = v.size();
  if (n < 2) return;
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  // Decryption starts from the sum that encryption ended with and walks the words from last to
  // first, so every step sees the same neighbours as the step it undoes. The product wraps modulo
  // 2^32 just as the repeated addition does.
  uint32_t sum = rounds * kDelta;
  uint32_t y = v[0];
  uint32_t z;
  while (rounds-- > 0) {
    uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    for (; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= mx(sum, y, z, static_cast<uint32_t>(p), e, k);
    }
    z = v[n - 1];
    y = v[0] -= mx(sum, y, z, 0, e, k);
    sum -= kDelta;
  }
}

void key_words(std::span<const uint8_t> key, uint32_t (&k)[4]) {
  for (uint32_t& w : k) w = 0;
  for (size_t i = 0; i < key.size() && i < 16; ++i) {
    k[i >> 2] |= static_cast<uint32_t>(key[i]) << ((i & 3) * 8);
  }
}

base::Bytes xxtea_encrypt_bytes(std::span<const uint8_t> data, std::span<const uint8_t> key) {
  if (data.empty() || key.empty()) return {};
  // Data that is not empty gives at least two words with the length, so the cipher's two-word
  // minimum is met.
  std::vector<uint32_t> v = words_from_bytes(data, true);
  uint32_t k[4];
  key_words(key, k);
  xxtea_encrypt_words(v, k);
  return bytes_from_words(v, false).value_or(base::Bytes());
}

std::optional<base::Bytes> xxtea_decrypt_bytes(std::span<const uint8_t> data,
                                               std::span<const uint8_t> key) {
  if (data.empty() || key.empty()) return std::nullopt;
  std::vector<uint32_t> v = words_from_bytes(data, false);
  uint32_t k[4];
  key_words(key, k);
  xxtea_decrypt_words(v, k);
  return bytes_from_words(v, true);
}

std::string hex_from_bytes(std::span<const uint8_t> bytes) { return base::toHex(bytes); }

}  // namespace xxtea

std::optional<std::string> EncryptorXXTEA::XXTEAEncryptStr(std::string_view text,
                                                           std::string_view key) {
  base::Bytes encrypted =
      xxtea::xxtea_encrypt_bytes(xxtea::cStringBytes(text), xxtea::cStringBytes(key));
  if (encrypted.empty()) return std::nullopt;
  return xxtea::hex_from_bytes(encrypted);
}

std::optional<std::string> EncryptorXXTEA::XXTEADEncryptStr(std::string_view hex,
                                                            std::string_view key) {
  if (hex.empty() || key.empty()) return std::nullopt;
  // The temporary bytes live until the call returns, which is long enough for the span made from
  // them.
  return XXTEADEncryptData(dataForHexString(hex), key);
}

std::optional<std::string> EncryptorXXTEA::XXTEADEncryptData(std::span<const uint8_t> data,
                                                             std::string_view key) {
  std::optional<base::Bytes> plain = xxtea::xxtea_decrypt_bytes(data, xxtea::cStringBytes(key));
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  if (!base::text::isValidUtf8(text)) return std::nullopt;
  return text;
}

// For example "abc" gives the bytes 0xAB and 0xC0, and "4g" gives 0x40.
base::Bytes EncryptorXXTEA::dataForHexString(std::string_view hex) {
  base::Bytes out;
  out.reserve((hex.size() + 1) / 2);
  auto digit = [](char c) {
    int value = base::hexDigitValue(c);
    return value < 0 ? 0 : value;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = i + 1 < hex.size() ? digit(hex[i + 1]) : 0;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

std::string EncryptorXXTEA::hexStringForData(std::span<const uint8_t> data) {
  return base::toHex(data);
}

void EncryptorXXTEA::TestXXTEA() {
  std::optional<std::string> hex = XXTEAEncryptStr("qwert", "mbtkrsw");
  std::printf("abc:%s\n", hex ? hex->c_str() : "");
  (void)XXTEADEncryptStr(hex.value_or(""), "mbtkrsw");  // a round trip; the result is not needed
}

}  // namespace portico::sdk::account
