#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::plugins {

// Turns a text into DES hex text and back: single DES in ECB mode with PKCS#7 padding under a key
// given as text, the ciphertext written as two lower-case hexadecimal digits per byte. The
// direction of a call chooses the text encoding of both the plain text and the key: 0 is UTF-8,
// 1 is GB 18030; any other direction keeps the encoding of the previous call on the same object,
// and a fresh object has none, so such a first call answers empty. The cipher reads 8 key bytes:
// a longer key is cut after its eighth byte, a shorter one is completed with zero bytes.
// Callers make a fresh object per call; an object is not synchronised.
class SimpleDes {
 public:
  // The platform's identifiers of the two encodings (see platform::text::Encoding).
  static constexpr uint64_t kUTF8Encoding = 4;
  static constexpr uint64_t kGB18030Encoding = 0x80000632;
  static constexpr uint64_t kNoEncoding = 0;

  // Sets the encoding from `direction`, then DES hex text of `text` under `key`; empty when the
  // text or key cannot be converted or the cipher fails.
  std::optional<std::string> encrypt(std::string_view text, std::string_view key,
                                     int32_t direction);
  // Sets the encoding from `direction`, then the plain text of the DES hex text `hex`; empty when
  // the cipher fails (bad length or padding, as a wrong key gives) or the bytes are not valid in
  // the encoding. Never the empty text for a failure.
  std::optional<std::string> decrypt(std::string_view hex, std::string_view key, int32_t direction);

  // The two halves under the current encoding.
  std::optional<std::string> DESEncrypt(std::string_view text, std::string_view key);
  std::optional<base::Bytes> DESDecrypt(std::string_view hex, std::string_view key);

  // Two lower-case hex digits per byte; empty text for a null pointer or a count of 0 or less.
  static std::string parseByte2HexString(const uint8_t* bytes, int64_t length);
  // The bytes that the digit pairs of `hex` (in the current encoding) give: '0'-'9' are 0-9,
  // 'A'-'F' 10-15 and every other byte c gives c - 87 (so 'a'-'f' are 10-15), each pair taken
  // modulo 256; no character is refused and an unpaired last character is dropped. Empty data
  // when the text cannot be converted to the current encoding.
  base::Bytes hexString2ParseByte(std::string_view hex) const;

  uint64_t ecEncoding() const { return ecEncoding_; }
  void setEcEncoding(uint64_t v) { ecEncoding_ = v; }
  int32_t direction() const { return direction_; }
  void setDirection(int32_t v) { direction_ = v; }

 private:
  void applyDirection(int32_t direction);
  // `text` in the current encoding; empty without an encoding or when it cannot be converted.
  std::optional<base::Bytes> bytesOf(std::string_view text) const;
  // The 8 key bytes the cipher reads.
  std::optional<base::Bytes> keyBytesOf(std::string_view key) const;

  uint64_t ecEncoding_ = kNoEncoding;
  int32_t direction_ = 0;
};

}  // namespace portico::plugins
