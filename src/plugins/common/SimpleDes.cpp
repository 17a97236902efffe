/*
 * Encrypts text to DES hex digits and reverses it, with the text encoding held as state in the
 * object. encrypt and decrypt set that encoding from the direction first, because the conversions
 * of text, key and hex digits read it. Encrypting then goes from text to bytes to cipher to hex;
 * decrypting runs the same path backwards and ends by decoding the bytes. A step that fails ends
 * the call with an empty optional.
 */
#include "plugins/common/SimpleDes.h"

#include "base/Hex.h"
#include "platform/crypto/Cipher.h"
#include "platform/text/TextEncoding.h"

namespace portico::plugins {
namespace {

namespace crypto = platform::crypto;
namespace text = platform::text;

constexpr size_t kDesKeyLength = 8;

// The three offsets map '0' (48) to 0, 'A' (65) to 10 and 'a' (97) to 10. Other bytes wrap into
// eight bits: 'G' (71) gives 71 - 87 = -16, stored as 240.
uint8_t hexDigitValue(uint8_t c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - 48);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 55);
  return static_cast<uint8_t>(c - 87);
}

}  // namespace

// Callers that use DESEncrypt or DESDecrypt directly skip this step and must have an encoding set
// through setEcEncoding or an earlier call.
void SimpleDes::applyDirection(int32_t direction) {
  direction_ = direction;
  if (direction == 0) {
    ecEncoding_ = kUTF8Encoding;
  } else if (direction == 1) {
    ecEncoding_ = kGB18030Encoding;
  }
}

std::optional<base::Bytes> SimpleDes::bytesOf(std::string_view plain) const {
  std::optional<text::Encoding> encoding = text::encodingFromNumber(ecEncoding_);
  if (!encoding) return std::nullopt;
  base::Result<base::Bytes> bytes = text::encode(plain, *encoding);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<base::Bytes> SimpleDes::keyBytesOf(std::string_view key) const {
  std::optional<base::Bytes> bytes = bytesOf(key);
  if (!bytes) return std::nullopt;
  // One resize both cuts and pads. "abc" becomes 61 62 63 and five zero bytes. The cut counts
  // bytes, not characters: of three Chinese characters at three bytes each in UTF-8, the third
  // loses its last byte.
  bytes->resize(kDesKeyLength, 0);
  return bytes;
}

std::optional<std::string> SimpleDes::encrypt(std::string_view plain, std::string_view key,
                                              int32_t direction) {
  applyDirection(direction);
  return DESEncrypt(plain, key);
}

std::optional<std::string> SimpleDes::decrypt(std::string_view hex, std::string_view key,
                                              int32_t direction) {
  applyDirection(direction);
  std::optional<base::Bytes> plain = DESDecrypt(hex, key);
  if (!plain) return std::nullopt;
  std::optional<text::Encoding> encoding = text::encodingFromNumber(ecEncoding_);
  if (!encoding) return std::nullopt;
  base::Result<std::string> decoded = text::decode(*plain, *encoding);
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

std::optional<std::string> SimpleDes::DESEncrypt(std::string_view plain, std::string_view key) {
  std::optional<base::Bytes> input = bytesOf(plain);
  std::optional<base::Bytes> keyBytes = keyBytesOf(key);
  if (!input || !keyBytes) return std::nullopt;
  // ECB uses no initialisation vector, hence the empty argument. Padding adds at least one byte,
  // so 5 bytes of text give 8 bytes and 16 hex digits, while 8 bytes give 16 bytes and 32 digits.
  base::Result<base::Bytes> cipher =
      crypto::encrypt(crypto::CipherAlgorithm::DES, crypto::CipherMode::ECB, *keyBytes, {}, *input);
  if (!cipher.ok()) return std::nullopt;
  const base::Bytes& bytes = cipher.value();
  return parseByte2HexString(bytes.data(), static_cast<int64_t>(bytes.size()));
}

std::optional<base::Bytes> SimpleDes::DESDecrypt(std::string_view hex, std::string_view key) {
  std::optional<base::Bytes> keyBytes = keyBytesOf(key);
  if (!keyBytes) return std::nullopt;
  // The parser does not report bad digits, so the cipher has to catch them: 12 digits give 6
  // bytes, which is not a whole block of 8, and the call fails.
  base::Bytes input = hexString2ParseByte(hex);
  base::Result<base::Bytes> plain =
      crypto::decrypt(crypto::CipherAlgorithm::DES, crypto::CipherMode::ECB, *keyBytes, {}, input);
  if (!plain.ok()) return std::nullopt;
  return std::move(plain).value();
}

std::string SimpleDes::parseByte2HexString(const uint8_t* bytes, int64_t length) {
  if (bytes == nullptr || length <= 0) return {};
  return base::toHex(std::span<const uint8_t>(bytes, static_cast<size_t>(length)));
}

base::Bytes SimpleDes::hexString2ParseByte(std::string_view hex) const {
  std::optional<base::Bytes> digits = bytesOf(hex);
  if (!digits) return {};
  base::Bytes out;
  out.reserve(digits->size() / 2);
  // Testing i + 1 keeps both reads in range, also for empty input. "4f1" gives the single byte 4 *
  // 16 + 15 = 79, and the "1" is dropped.
  for (size_t i = 0; i + 1 < digits->size(); i += 2) {
    out.push_back(
        static_cast<uint8_t>(hexDigitValue((*digits)[i]) * 16 + hexDigitValue((*digits)[i + 1])));
  }
  return out;
}

}  // namespace portico::plugins
