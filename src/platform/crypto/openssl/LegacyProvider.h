#pragma once

// Internal to the crypto module's OpenSSL implementation.

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace portico::platform::crypto {

// A library context of our own with OpenSSL 3's legacy provider (single DES, MD4) and the default
// provider loaded, made once and kept until exit, so the rest of the process keeps OpenSSL's
// default provider set. Null when the legacy provider is not installed. Thread-safe.
OSSL_LIB_CTX* legacyLibraryContext();

}  // namespace portico::platform::crypto
