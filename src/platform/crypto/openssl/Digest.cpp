// Digests over OpenSSL's EVP interface.
#include "platform/crypto/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/ByteView.h"
#include "base/Exception.h"
#include "platform/crypto/openssl/LegacyProvider.h"

namespace portico::platform::crypto {
namespace {

using base::bytesOf;

base::Bytes digest(const EVP_MD* md, std::span<const uint8_t> data) {
  base::Bytes out(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  PORTICO_CHECK(md != nullptr);
  PORTICO_CHECK(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) == 1);
  out.resize(length);
  return out;
}

base::Bytes hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  base::Bytes out(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  // HMAC() treats a null key pointer as "no key"; give it a valid pointer for an empty key.
  static const uint8_t kEmpty = 0;
  const uint8_t* keyBytes = key.empty() ? &kEmpty : key.data();
  PORTICO_CHECK(HMAC(md, keyBytes, static_cast<int>(key.size()), data.data(), data.size(),
                     out.data(), &length) != nullptr);
  out.resize(length);
  return out;
}

}  // namespace

base::Bytes md5(std::span<const uint8_t> data) { return digest(EVP_md5(), data); }
base::Bytes md5(std::string_view text) { return md5(bytesOf(text)); }
base::Bytes md4(std::span<const uint8_t> data) {
  // Fetched once for the process from the legacy context, which is never freed either.
  static EVP_MD* const kMd4 = [] {
    OSSL_LIB_CTX* legacy = legacyLibraryContext();
    return legacy ? EVP_MD_fetch(legacy, "MD4", nullptr) : nullptr;
  }();
  return digest(kMd4, data);
}
base::Bytes sha1(std::span<const uint8_t> data) { return digest(EVP_sha1(), data); }
base::Bytes sha1(std::string_view text) { return sha1(bytesOf(text)); }
base::Bytes sha256(std::span<const uint8_t> data) { return digest(EVP_sha256(), data); }
base::Bytes sha256(std::string_view text) { return sha256(bytesOf(text)); }

base::Bytes hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac(EVP_sha1(), key, data);
}
base::Bytes hmacSha1(std::string_view key, std::string_view text) {
  return hmacSha1(bytesOf(key), bytesOf(text));
}
base::Bytes hmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac(EVP_md5(), key, data);
}
base::Bytes hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac(EVP_sha256(), key, data);
}

bool constantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The lengths are no secret: only the bytes are compared without an early end.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace portico::platform::crypto
