#pragma once

#include <cstdint>
#include <span>

#include "base/Result.h"
#include "base/Value.h"

namespace portico::platform::crypto {

// Error domain of the cipher functions. The codes follow the platform's cryptographic library so
// callers that compare them keep working.
inline constexpr const char* kCryptoErrorDomain = "PorticoCryptoErrorDomain";
inline constexpr int64_t kCryptoParamError = -4300;      // wrong key or IV length
inline constexpr int64_t kCryptoAlignmentError = -4303;  // ciphertext not a whole number of blocks
inline constexpr int64_t kCryptoDecodeError = -4304;     // bad padding after decryption
inline constexpr int64_t kCryptoUnimplemented = -4305;   // cipher not available in this library

enum class CipherAlgorithm {
  DES,     // single DES (FIPS 46-3): 8-byte key, 8-byte block
  AES128,  // AES with a 128-bit key: 16-byte key, 16-byte block
};

enum class CipherMode { ECB, CBC };

// The key length and block length of an algorithm, in bytes.
size_t keyLength(CipherAlgorithm algorithm);
size_t blockLength(CipherAlgorithm algorithm);

// Encrypts `input` with PKCS#7 padding (always at least one byte of padding, so an empty input
// gives one block). `key` must be exactly keyLength() bytes; in CBC mode `iv` must be exactly
// blockLength() bytes, in ECB mode it is ignored. Fails with kCryptoParamError for wrong lengths
// and for inputs of 2 GiB or more. Thread-safe.
base::Result<base::Bytes> encrypt(CipherAlgorithm algorithm, CipherMode mode,
                                  std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                  std::span<const uint8_t> input);

// Decrypts `input` and removes its PKCS#7 padding. Fails with kCryptoAlignmentError when the
// input is not a non-empty whole number of blocks, kCryptoDecodeError when the padding is wrong
// (which is what a wrong key usually gives), kCryptoParamError for wrong key or IV lengths and
// for inputs of 2 GiB or more. Thread-safe.
base::Result<base::Bytes> decrypt(CipherAlgorithm algorithm, CipherMode mode,
                                  std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                  std::span<const uint8_t> input);

}  // namespace portico::platform::crypto
