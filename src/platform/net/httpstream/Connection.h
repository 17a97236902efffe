#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/Error.h"
#include "base/Result.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace portico::platform::net::httpstream {

// An error of kHTTPStreamPOSIXErrorDomain for the errno value `err`, with the system's text.
base::Error posixStreamError(int err);

// The outcome of one non-blocking read or write on a connection.
struct IoResult {
  enum class Kind { kDone, kWouldBlock, kEnd, kError };
  Kind kind = Kind::kDone;
  size_t count = 0;         // bytes moved (kDone)
  bool wantsWrite = false;  // kWouldBlock: wait for writability rather than readability
  base::Error error;        // kError
};

// One open socket, optionally wrapped in TLS, that an HTTP stream sends and receives on. It can
// be parked between exchanges and taken over by the next stream. Thread rule: one thread at a
// time.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  bool isTls() const { return ssl_ != nullptr; }

  // Wraps the socket in a TLS client session for `serverName` (sent as SNI, and checked against
  // the certificate when `checkHost`).
  base::Status startTls(const std::shared_ptr<SSL_CTX>& ctx, const std::string& serverName,
                        bool checkHost);
  // Drives the handshake; kDone when it completed.
  IoResult handshake();

  IoResult read(uint8_t* buffer, size_t capacity);
  IoResult write(const uint8_t* bytes, size_t count);
  // True when TLS holds decrypted bytes that the socket will not signal.
  bool hasPendingBytes() const;

 private:
  IoResult sslResult(int ret, bool verifying);

  int fd_ = -1;
  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_ = nullptr;
};

}  // namespace portico::platform::net::httpstream
