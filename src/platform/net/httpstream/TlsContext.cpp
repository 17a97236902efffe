/*
 * Builds OpenSSL client contexts from TLS settings and turns OpenSSL failures into this library's
 * error type. A context step that is checked and fails returns through the error builder with no
 * connection, so its text comes from the calling thread's OpenSSL queue. That call must therefore
 * happen on the failing thread, before other OpenSSL work.
 */
#include "platform/net/httpstream/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace portico::platform::net::httpstream {

base::Result<std::shared_ptr<SSL_CTX>> makeTlsContext(const HTTPStreamTLSSettings& settings) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return tlsError(nullptr, SSL_ERROR_SSL, false);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Lets a write finish with part of the data sent, and lets a retried write pass the same bytes
  // from a different address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (settings.validatesCertificateChain) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx.get());
    // The extra certificates add to the default trust paths and do not replace them.
    if (!settings.extraTrustedCertificatesPath.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), settings.extraTrustedCertificatesPath.c_str(),
                                      nullptr) != 1) {
      return tlsError(nullptr, SSL_ERROR_SSL, false);
    }
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!settings.clientCertificateChainPath.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(),
                                           settings.clientCertificateChainPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), settings.clientPrivateKeyPath.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      return tlsError(nullptr, SSL_ERROR_SSL, false);
    }
  }
  return ctx;
}

base::Error tlsError(SSL* ssl, int sslError, bool verifying) {
  std::string text;
  int64_t code = kTLSErrorProtocol;
  if (verifying && ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      code = kTLSErrorCertificateChainInvalid;
      text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
  }
  // The certificate verdict is preferred; the queue is read only when there is none.
  if (text.empty()) {
    unsigned long e = ERR_peek_last_error();
    if (e != 0) {
      char buffer[256];
      ERR_error_string_n(e, buffer, sizeof buffer);
      text = buffer;
      if (ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        code = kTLSErrorCertificateChainInvalid;
      }
    } else if (sslError == SSL_ERROR_ZERO_RETURN || sslError == SSL_ERROR_SYSCALL) {
      code = kTLSErrorClosedAbort;
      text = "the TLS session was closed";
    } else {
      text = "TLS error " + std::to_string(sslError);
    }
  }
  // Entries left behind could be mistaken for the cause of a later failure on this thread.
  ERR_clear_error();
  return base::Error::withDescription(kHTTPStreamTLSErrorDomain, code, text);
}

}  // namespace portico::platform::net::httpstream
