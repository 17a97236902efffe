#pragma once

#include <memory>
#include <string>

#include "base/Result.h"
#include "platform/net/HTTPStream.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace portico::platform::net::httpstream {

// A new OpenSSL client context for `settings` (the connection pool keeps one per set of settings).
// Thread-safe.
base::Result<std::shared_ptr<SSL_CTX>> makeTlsContext(const HTTPStreamTLSSettings& settings);

// The error for a failed TLS step: kHTTPStreamTLSErrorDomain with the certificate code when the
// peer's chain did not verify, else the protocol code; the text names OpenSSL's reason. Clears
// OpenSSL's error queue of the calling thread.
base::Error tlsError(SSL* ssl, int sslError, bool verifying);

}  // namespace portico::platform::net::httpstream
