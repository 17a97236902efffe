#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"

namespace portico::sdk::account {

// The XXTEA block cipher (Corrected Block TEA: delta 0x9E3779B9, 6 + 52/n cycles over n 32-bit
// words) as the operator's account platform uses it, and the text forms built on it. Words are
// little-endian. A text of L bytes is encrypted as ceil(L/4) data words and one last word holding
// L; the key is the first 16 bytes of the key text filled up with zero bytes. Pure functions;
// thread-safe.
namespace xxtea {

// Packs `bytes` little-endian into ceil(n/4) words (the last filled with zero bytes), plus one
// word holding the byte count when `withLength`. Empty for no bytes.
std::vector<uint32_t> words_from_bytes(std::span<const uint8_t> bytes, bool withLength);
// Unpacks `words` little-endian. With `withLength` the last word is the byte count m of the data
// before it, which must satisfy m <= 4 * (n - 1) (unsigned): the first m bytes, or nothing when
// the count is larger (or there are no words). Without it, all 4n bytes.
std::optional<base::Bytes> bytes_from_words(std::span<const uint32_t> words, bool withLength);
// Encrypt / decrypt `v` in place under the 4-word key `k`. Fewer than 2 words stay unchanged.
void xxtea_encrypt_words(std::span<uint32_t> v, const uint32_t (&k)[4]);
void xxtea_decrypt_words(std::span<uint32_t> v, const uint32_t (&k)[4]);
// The 4-word key of `key`: its first 16 bytes, little-endian, filled up with zero bytes.
void key_words(std::span<const uint8_t> key, uint32_t (&k)[4]);
// `data` with its length word appended, encrypted: 4 * (ceil(len/4) + 1) bytes. Empty when
// `data` or `key` is empty.
base::Bytes xxtea_encrypt_bytes(std::span<const uint8_t> data, std::span<const uint8_t> key);
// The inverse: nothing when `data` or `key` is empty or the length word does not fit the data.
std::optional<base::Bytes> xxtea_decrypt_bytes(std::span<const uint8_t> data,
                                               std::span<const uint8_t> key);
// Lower-case hex of `bytes`, two digits a byte; empty for no bytes.
std::string hex_from_bytes(std::span<const uint8_t> bytes);

}  // namespace xxtea

// The cipher's text operations, as the SDK's requests and login page use them.
class EncryptorXXTEA {
 public:
  // The lower-case hex of `text` encrypted under `key` (both taken up to their first NUL);
  // nothing when either is empty.
  static std::optional<std::string> XXTEAEncryptStr(std::string_view text, std::string_view key);
  // The text of the hex `hex` decrypted under `key`; nothing when either is empty, the length
  // word does not fit, or the plain bytes are not UTF-8. Hex digits of either case; a character
  // that is not a hex digit counts as 0; an odd last digit gives a byte holding only its high
  // digit.
  static std::optional<std::string> XXTEADEncryptStr(std::string_view hex, std::string_view key);
  // The UTF-8 text of the encrypted bytes `data` decrypted under `key`; nothing as above.
  static std::optional<std::string> XXTEADEncryptData(std::span<const uint8_t> data,
                                                      std::string_view key);
  // The bytes of a hex text, read leniently as XXTEADEncryptStr describes.
  static base::Bytes dataForHexString(std::string_view hex);
  // Lower-case hex, "%02x" a byte.
  static std::string hexStringForData(std::span<const uint8_t> data);
  // Encrypts "qwert" under "mbtkrsw", prints "abc:<hex>" to standard output and decrypts it
  // again (a self-check kept for the platform's integration guide).
  static void TestXXTEA();
};

}  // namespace portico::sdk::account
