#include "platform/crypto/openssl/LegacyProvider.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace portico::platform::crypto {

OSSL_LIB_CTX* legacyLibraryContext() {
  // The context and its providers must outlive everything fetched from them: never freed.
  static OSSL_LIB_CTX* const context = []() -> OSSL_LIB_CTX* {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr) return nullptr;
    if (OSSL_PROVIDER_load(c, "legacy") == nullptr || OSSL_PROVIDER_load(c, "default") == nullptr) {
      return nullptr;
    }
    return c;
  }();
  return context;
}

}  // namespace portico::platform::crypto
