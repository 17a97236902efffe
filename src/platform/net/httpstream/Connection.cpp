/*
 * Moves bytes over one socket, in the clear or through OpenSSL, and reports each attempt as an
 * IoResult. For TLS, startTls() attaches the session, handshake() is repeated until it gives
 * kDone, and read() and write() then choose the TLS path by whether ssl_ is set. TLS calls that do
 * not succeed pass through sslResult(), which tells waiting from the end and from errors.
 */
#include "platform/net/httpstream/Connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/HTTPStream.h"
#include "platform/net/httpstream/TlsContext.h"

namespace portico::platform::net::httpstream {

base::Error posixStreamError(int err) {
  char buffer[256];
  // This strerror_r returns the text, which need not lie in the buffer, so the result is used and
  // not the array.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return base::Error::withDescription(kHTTPStreamPOSIXErrorDomain, err, text);
}

namespace {

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a socket the peer closed.
// The signal is blocked on this thread around TLS calls and a pending one is discarded, so the
// failure comes back as EPIPE instead of killing the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  // A pending SIGPIPE is taken before the old mask returns, since unblocking it first would
  // deliver it. The zero time-out keeps sigtimedwait() from waiting.
  ~SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

}  // namespace

Connection::~Connection() {
  if (ssl_) {
    SigpipeGuard guard;
    // SSL_set_fd() leaves the descriptor to its caller, so freeing the session does not close it
    // and close() must follow.
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

base::Status Connection::startTls(const std::shared_ptr<SSL_CTX>& ctx,
                                  const std::string& serverName, bool checkHost) {
  ctx_ = ctx;
  ssl_ = SSL_new(ctx.get());
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return tlsError(nullptr, SSL_ERROR_SSL, false);
  if (!serverName.empty()) {
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    if (checkHost) SSL_set1_host(ssl_, serverName.c_str());
  }
  SSL_set_connect_state(ssl_);
  return base::Status::success();
}

IoResult Connection::sslResult(int ret, bool verifying) {
  IoResult r;
  int err = SSL_get_error(ssl_, ret);
  // The direction is what TLS needs, not what the caller was doing: a read can have to wait for
  // writability and a write for readability.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    r.kind = IoResult::Kind::kWouldBlock;
    r.wantsWrite = err == SSL_ERROR_WANT_WRITE;
    ERR_clear_error();
    return r;
  }
  if (err == SSL_ERROR_ZERO_RETURN && !verifying) {
    r.kind = IoResult::Kind::kEnd;
    ERR_clear_error();
    return r;
  }
  if (err == SSL_ERROR_SYSCALL && !verifying && ERR_peek_error() == 0) {
    int e = errno;
    ERR_clear_error();
    if (ret == 0 || e == 0) {
      r.kind = IoResult::Kind::kEnd;  // the peer closed without a TLS close notice
    } else {
      r.kind = IoResult::Kind::kError;
      r.error = posixStreamError(e);
    }
    return r;
  }
  r.kind = IoResult::Kind::kError;
  r.error = tlsError(ssl_, err, verifying);
  return r;
}

IoResult Connection::handshake() {
  SigpipeGuard guard;
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return IoResult{};
  return sslResult(ret, true);
}

IoResult Connection::read(uint8_t* buffer, size_t capacity) {
  IoResult r;
  if (ssl_) {
    SigpipeGuard guard;
    size_t n = 0;
    int ret = SSL_read_ex(ssl_, buffer, capacity, &n);
    if (ret == 1) {
      r.count = n;
      return r;
    }
    return sslResult(ret, false);
  }
  // The capacity must be above zero: recv() returns 0 for an empty buffer, which would be taken
  // for the peer's end.
  ssize_t n = ::recv(fd_, buffer, capacity, 0);
  if (n > 0) {
    r.count = static_cast<size_t>(n);
  } else if (n == 0) {
    r.kind = IoResult::Kind::kEnd;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    r.kind = IoResult::Kind::kWouldBlock;
  } else {
    r.kind = IoResult::Kind::kError;
    r.error = posixStreamError(errno);
  }
  return r;
}

// May take fewer bytes than offered, so the caller goes on from count. After kWouldBlock on TLS,
// OpenSSL expects the same bytes to be offered again.
IoResult Connection::write(const uint8_t* bytes, size_t count) {
  IoResult r;
  if (ssl_) {
    SigpipeGuard guard;
    size_t n = 0;
    int ret = SSL_write_ex(ssl_, bytes, count, &n);
    if (ret == 1) {
      r.count = n;
      return r;
    }
    return sslResult(ret, false);
  }
  ssize_t n = ::send(fd_, bytes, count, MSG_NOSIGNAL);
  if (n >= 0) {
    r.count = static_cast<size_t>(n);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    r.kind = IoResult::Kind::kWouldBlock;
    r.wantsWrite = true;
  } else {
    r.kind = IoResult::Kind::kError;
    r.error = posixStreamError(errno);
  }
  return r;
}

// After a 16384-byte TLS record is read with a capacity of 4096, 12288 bytes wait here and polling
// the socket may not report them, so they have to be read before waiting.
bool Connection::hasPendingBytes() const { return ssl_ && SSL_pending(ssl_) > 0; }

}  // namespace portico::platform::net::httpstream
