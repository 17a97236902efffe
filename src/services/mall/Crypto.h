#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ByteView.h"
#include "base/Value.h"

namespace portico::services::mall {

// The points-mall client's cipher and digest helpers (class methods only; pure, thread-safe). The
// client itself uses only the AES pair.
class Crypto {
 public:
  Crypto() = delete;

  // The 16-byte AES key block of `key`: its UTF-8 bytes, cut to 16 or padded with zero bytes.
  static base::Bytes keyBlock(std::string_view key);
  // AES-128, ECB mode, PKCS#7 padding, under keyBlock(key); empty on any cipher error.
  static std::optional<base::Bytes> AES128EncryptWithKey(std::string_view key,
                                                         std::span<const uint8_t> data);
  // The reverse; empty for a wrong padding or a length that is not a multiple of 16.
  static std::optional<base::Bytes> AES128DecryptWithKey(std::string_view key,
                                                         std::span<const uint8_t> data);
  // The 16 raw bytes of the MD5 digest of `data`.
  static base::Bytes md5Digest(std::span<const uint8_t> data);
  // MD5 of the text's bytes up to its first zero byte, as 32 lower-case hexadecimal digits.
  static std::string md5(std::string_view text);
  // Standard Base64 with "=" padding of the text's bytes up to its first zero byte ("" for "").
  static std::string base64encode(std::string_view text);
  // Standard Base64 without padding ("abcd" gives "YWJjZA").
  static std::string newStringInBase64FromData(std::span<const uint8_t> data);
};

using base::bytesOf;

}  // namespace portico::services::mall
