// Block ciphers over OpenSSL's EVP interface. Single DES lives in OpenSSL 3's legacy provider;
// it is loaded into a library context of our own so the rest of the process keeps OpenSSL's
// default provider set.
#include "platform/crypto/Cipher.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <mutex>

#include "platform/crypto/openssl/LegacyProvider.h"

namespace portico::platform::crypto {
namespace {

// Lets run() return early at any step after set-up without leaking the context.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The fetched ciphers, made once for the process and kept until exit (the library context and
// providers must outlive every cipher fetched from them).
struct Ciphers {
  // A pointer stays null when its cipher could not be fetched; run() then answers
  // kCryptoUnimplemented.
  EVP_CIPHER* desEcb = nullptr;
  EVP_CIPHER* desCbc = nullptr;
  EVP_CIPHER* aesEcb = nullptr;
  EVP_CIPHER* aesCbc = nullptr;
};

// The local static is filled once, even when several threads make the first call together. A
// failed fetch is kept as well: a cipher missing at first use stays missing until the process
// ends.
const Ciphers& ciphers() {
  static const Ciphers c = [] {
    Ciphers out;
    // A null context must not reach EVP_CIPHER_fetch(), which would take it for OpenSSL's default
    // context. Without the legacy context only DES is lost; AES is fetched from the default one
    // below.
    if (OSSL_LIB_CTX* legacy = legacyLibraryContext()) {
      out.desEcb = EVP_CIPHER_fetch(legacy, "DES-ECB", nullptr);
      out.desCbc = EVP_CIPHER_fetch(legacy, "DES-CBC", nullptr);
    }
    out.aesEcb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    out.aesCbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return out;
  }();
  return c;
}

const EVP_CIPHER* cipherFor(CipherAlgorithm algorithm, CipherMode mode) {
  const Ciphers& c = ciphers();
  switch (algorithm) {
    case CipherAlgorithm::DES:
      return mode == CipherMode::ECB ? c.desEcb : c.desCbc;
    case CipherAlgorithm::AES128:
      return mode == CipherMode::ECB ? c.aesEcb : c.aesCbc;
  }
  return nullptr;
}

base::Error cryptoError(int64_t code, std::string_view description) {
  return base::Error::withDescription(kCryptoErrorDomain, code, description);
}

base::Result<base::Bytes> run(bool encrypting, CipherAlgorithm algorithm, CipherMode mode,
                              std::span<const uint8_t> key, std::span<const uint8_t> iv,
                              std::span<const uint8_t> input) {
  const size_t block = blockLength(algorithm);
  // OpenSSL receives the key and the IV as bare pointers without lengths, so a short span that got
  // past these checks would be read beyond its end.
  if (key.size() != keyLength(algorithm)) return cryptoError(kCryptoParamError, "Wrong key length");
  if (mode == CipherMode::CBC && iv.size() != block) {
    return cryptoError(kCryptoParamError, "Wrong initialization vector length");
  }
  // OpenSSL takes lengths as int; a longer input would be cut short without a word.
  if (input.size() > static_cast<size_t>(std::numeric_limits<int>::max()) - block) {
    // Taking one block off the limit keeps the padded output within int too: for AES the longest
    // input accepted is 2147483647 - 16 = 2147483631 bytes.
    return cryptoError(kCryptoParamError, "Input too long");
  }
  // Padding adds at least one byte, so even an empty plaintext has one block of ciphertext, and
  // empty input cannot be valid here. Encryption takes any length, as the padding fills the last
  // block.
  if (!encrypting && (input.empty() || input.size() % block != 0)) {
    return cryptoError(kCryptoAlignmentError, "Input is not a whole number of blocks");
  }
  const EVP_CIPHER* cipher = cipherFor(algorithm, mode);
  if (cipher == nullptr) return cryptoError(kCryptoUnimplemented, "Cipher not available");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // In ECB mode the caller's IV is dropped here, whatever its length.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(),
                                 mode == CipherMode::CBC ? iv.data() : nullptr, encrypting ? 1 : 0,
                                 nullptr) != 1) {
    return cryptoError(kCryptoParamError, "Cipher set-up failed");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 1);

  // The spare block is room for the padding: with AES, 5 bytes encrypt to 16, but 16 bytes encrypt
  // to 32 because a full block of padding is added.
  base::Bytes out(input.size() + block);
  int written = 0;
  int finalWritten = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(),
                       static_cast<int>(input.size())) != 1) {
    return cryptoError(kCryptoParamError, "Cipher update failed");
  }
  // When decrypting, the update holds back the last block, since only this call knows that it
  // carries the padding. It must write right after the bytes already written.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1) {
    return cryptoError(kCryptoDecodeError, "Bad padding");
  }
  // Cuts the buffer to what was produced: 32 bytes of AES ciphertext holding 20 bytes of text give
  // 16 from the update and 4 from the final call.
  out.resize(static_cast<size_t>(written) + static_cast<size_t>(finalWritten));
  return out;
}

}  // namespace

size_t keyLength(CipherAlgorithm algorithm) { return algorithm == CipherAlgorithm::DES ? 8 : 16; }

size_t blockLength(CipherAlgorithm algorithm) { return algorithm == CipherAlgorithm::DES ? 8 : 16; }

base::Result<base::Bytes> encrypt(CipherAlgorithm algorithm, CipherMode mode,
                                  std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                  std::span<const uint8_t> input) {
  return run(true, algorithm, mode, key, iv, input);
}

base::Result<base::Bytes> decrypt(CipherAlgorithm algorithm, CipherMode mode,
                                  std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                  std::span<const uint8_t> input) {
  return run(false, algorithm, mode, key, iv, input);
}

}  // namespace portico::platform::crypto
