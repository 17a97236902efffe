#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/Value.h"

namespace portico::platform::crypto {

// Message digests and keyed digests. Every function is pure and thread-safe. The results are the
// raw digest bytes; use base::toHex() (base/Hex.h) for their text forms. The digests cannot fail on
// valid input; a failure inside the crypto library is a broken installation and aborts.

// MD5 (RFC 1321): 16 bytes.
base::Bytes md5(std::span<const uint8_t> data);
base::Bytes md5(std::string_view text);

// MD4 (RFC 1320): 16 bytes. Only for protocols that define their keys with it (NTLM); taken
// from OpenSSL's legacy provider.
base::Bytes md4(std::span<const uint8_t> data);

// SHA-1 (FIPS 180-4): 20 bytes.
base::Bytes sha1(std::span<const uint8_t> data);
base::Bytes sha1(std::string_view text);

// SHA-256 (FIPS 180-4): 32 bytes.
base::Bytes sha256(std::span<const uint8_t> data);
base::Bytes sha256(std::string_view text);

// HMAC (RFC 2104) with SHA-1: 20 bytes. Any key length is allowed.
base::Bytes hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
base::Bytes hmacSha1(std::string_view key, std::string_view text);

// HMAC with MD5: 16 bytes.
base::Bytes hmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data);

// HMAC with SHA-256: 32 bytes.
base::Bytes hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Whether `a` and `b` hold the same bytes, for checking a secret (a key, a digest) someone offers:
// the time taken depends on the lengths only, never on where the bytes differ.
bool constantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace portico::platform::crypto
