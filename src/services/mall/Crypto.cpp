/*
 * Adapts the platform's cipher and digest calls to the mall's conventions. Text keys become fixed
 * 16-byte blocks, a failed cipher result becomes an empty optional, and the two helpers that take
 * text stop at its first zero byte. The functions share no state, so they can be called in any
 * order.
 */
#include "services/mall/Crypto.h"

#include <algorithm>

#include "base/Base64.h"
#include "base/Hex.h"
#include "platform/crypto/Cipher.h"
#include "platform/crypto/Digest.h"

namespace portico::services::mall {

namespace crypto = platform::crypto;

namespace {

// Without a zero byte find() gives npos, which substr() clamps, so the text comes back whole.
std::string_view upToZero(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

base::Bytes Crypto::keyBlock(std::string_view key) {
  base::Bytes block(16, 0);
  // The smaller size bounds the copy: a 5-byte key leaves 11 zero bytes after it, a 20-byte key
  // loses its last 4.
  std::copy_n(key.begin(), std::min<size_t>(key.size(), block.size()), block.begin());
  return block;
}

std::optional<base::Bytes> Crypto::AES128EncryptWithKey(std::string_view key,
                                                        std::span<const uint8_t> data) {
  auto result = crypto::encrypt(crypto::CipherAlgorithm::AES128, crypto::CipherMode::ECB,
                                keyBlock(key), {}, data);
  if (!result.ok()) return std::nullopt;
  return std::move(result).value();
}

std::optional<base::Bytes> Crypto::AES128DecryptWithKey(std::string_view key,
                                                        std::span<const uint8_t> data) {
  auto result = crypto::decrypt(crypto::CipherAlgorithm::AES128, crypto::CipherMode::ECB,
                                keyBlock(key), {}, data);
  if (!result.ok()) return std::nullopt;
  return std::move(result).value();
}

base::Bytes Crypto::md5Digest(std::span<const uint8_t> data) { return crypto::md5(data); }

std::string Crypto::md5(std::string_view text) {
  return base::toHex(crypto::md5(upToZero(text)), base::HexCase::Lower);
}

std::string Crypto::base64encode(std::string_view text) {
  return base::base64Encode(bytesOf(upToZero(text)));
}

std::string Crypto::newStringInBase64FromData(std::span<const uint8_t> data) {
  std::string text = base::base64Encode(data);
  // For "YWJjZA==" the last other character is at index 5, so erasing starts at 6. For empty text
  // npos + 1 wraps to 0 and nothing is erased.
  text.erase(text.find_last_not_of('=') + 1);
  return text;
}

}  // namespace portico::services::mall
