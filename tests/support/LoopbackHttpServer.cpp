/*
 * Accepts connections on one thread and gives each its own thread running serve(), which reads a
 * request, has answer() record it and pick the response, writes that in the scripted shape, and
 * repeats while the connection persists. Connection hides whether the bytes pass through TLS.
 * mutex_ covers the handler, routes, records and lists of connections and threads, and is never
 * held while a handler runs or bytes are written. Shutdown rests on stopping_ together with
 * stopped_: the flag is set first, then sockets are shut down and waiters woken, and only then are
 * the threads joined.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace portico::testing {
namespace {

// Setup steps go through here so that the code after them can rely on valid descriptors and
// contexts.
void require(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The views need not end in a null byte, so the sizes are compared first and bound the
  // comparison.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

// Without a '?' find() gives npos and the whole target is kept; "/a?b=1" gives "/a".
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

ScriptedResponse ScriptedResponse::ok(std::string body, std::string contentType) {
  ScriptedResponse r;
  r.body = std::move(body);
  // An empty contentType leaves the header out altogether.
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
  ScriptedResponse r;
  r.status = status;
  r.reason = status == 301 ? "Moved Permanently" : status == 303 ? "See Other" : "Found";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

ScriptedResponse ScriptedResponse::stall() {
  ScriptedResponse r;
  r.action = Action::kStall;
  return r;
}

ScriptedResponse ScriptedResponse::drop() {
  ScriptedResponse r;
  r.action = Action::kDrop;
  return r;
}

struct LoopbackHttpServer::TlsContext {
  SSL_CTX* ctx = nullptr;
  ~TlsContext() { SSL_CTX_free(ctx); }
};

// One accepted socket, plain or TLS, with blocking reads into a buffer.
class LoopbackHttpServer::Connection {
 public:
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
    }
  }
  // Runs when both connections_ and the serving thread have let go. SSL_set_fd() does not pass on
  // ownership of the descriptor, so it is closed here for TLS as well, after the SSL object that
  // uses it.
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }

  // A plain connection has nothing to negotiate and succeeds at once.
  bool handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

  // Reads more bytes into pending; false at the end of the stream or on an error.
  bool fill() {
    char buffer[16384];
    const long n =
        ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Reads until pending holds `n` bytes.
  bool fillTo(size_t n) {
    while (pending.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }

  // Reads one line ending in CRLF (returned without it).
  std::optional<std::string> line() {
    size_t end;
    // One read may bring several lines or only part of one: bytes after the CRLF stay in `pending`
    // for the next call.
    while ((end = pending.find("\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string l = pending.substr(0, end);
    pending.erase(0, end + 2);
    return l;
  }

  // Loops because one call may take only part of the data. MSG_NOSIGNAL turns a vanished peer into
  // an error for plain sockets; SSL_write has no such flag, which is why the constructor ignores
  // SIGPIPE.
  bool write(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Ends the stream cleanly (TLS close-notify, then FIN) so a close-delimited body is complete.
  void finish() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

  // Wakes a thread blocked on this socket; used when the server stops.
  void abort() { ::shutdown(fd_, SHUT_RDWR); }

  // Bytes received but not yet consumed. They carry over from one request to the next, so a client
  // may send its next request early.
  std::string pending;

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

LoopbackHttpServer::LoopbackHttpServer() : LoopbackHttpServer(Options()) {}

LoopbackHttpServer::LoopbackHttpServer(Options options) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!options.certificateFile.empty()) {
    tls_ = std::make_unique<TlsContext>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    require(tls_->ctx != nullptr, "SSL_CTX_new");
    require(SSL_CTX_use_certificate_chain_file(tls_->ctx, options.certificateFile.c_str()) == 1,
            "SSL_CTX_use_certificate_chain_file");
    require(SSL_CTX_use_PrivateKey_file(tls_->ctx, options.privateKeyFile.c_str(),
                                        SSL_FILETYPE_PEM) == 1,
            "SSL_CTX_use_PrivateKey_file");
    switch (options.newestTlsVersion) {
      case TlsVersion::kNewest:
        break;
      case TlsVersion::kTls1_2:
        // Sets only the ceiling, whereas the older versions below are pinned from both sides.
        require(SSL_CTX_set_max_proto_version(tls_->ctx, TLS1_2_VERSION) == 1,
                "SSL_CTX_set_max_proto_version");
        break;
      case TlsVersion::kTls1_0:
      case TlsVersion::kTls1_1: {
        const int version =
            options.newestTlsVersion == TlsVersion::kTls1_0 ? TLS1_VERSION : TLS1_1_VERSION;
        // Their handshakes sign with SHA-1, which only security level 0 allows.
        require(SSL_CTX_set_cipher_list(tls_->ctx, "DEFAULT@SECLEVEL=0") == 1,
                "SSL_CTX_set_cipher_list");
        require(SSL_CTX_set_min_proto_version(tls_->ctx, version) == 1 &&
                    SSL_CTX_set_max_proto_version(tls_->ctx, version) == 1,
                "SSL_CTX_set_max_proto_version");
        break;
      }
    }
  }
  // Every address of both families is [::] with IPv4 taken too; else one IPv4 address.
  sockaddr_storage address{};
  socklen_t length = 0;
  // everyFamily wins over anyAddress and `address`, and anyAddress wins over `address`.
  if (options.everyFamily) {
    auto* every = reinterpret_cast<sockaddr_in6*>(&address);
    every->sin6_family = AF_INET6;
    every->sin6_addr = in6addr_any;
    every->sin6_port = htons(options.port);
    length = sizeof *every;
  } else {
    auto* one = reinterpret_cast<sockaddr_in*>(&address);
    one->sin_family = AF_INET;
    one->sin_addr.s_addr = htonl(options.anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    if (!options.anyAddress && !options.address.empty()) {
      require(::inet_pton(AF_INET, options.address.c_str(), &one->sin_addr) == 1, "address");
    }
    one->sin_port = htons(options.port);
    length = sizeof *one;
  }
  listenFd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listenFd_ >= 0, "socket");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (options.everyFamily) {
    const int zero = 0;
    // Has to come before bind(). It is set explicitly because the system's default may keep an
    // IPv6 socket from taking IPv4 connections.
    require(::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0,
            "IPV6_V6ONLY");
  }
  require(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) == 0, "bind");
  require(::listen(listenFd_, 64) == 0, "listen");
  // With port 0 the kernel picks the port at bind(), so the real number is read back from the
  // socket.
  length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(options.everyFamily ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // Comes last: the thread reads listenFd_ and tls_ without the mutex, so both must be final by
  // now.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// stopping_ is set before the shutdown, so that acceptLoop(), woken by a failing accept, sees it
// and returns. The listening descriptor is closed only after the join, when no thread can still be
// using its number.
LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    // No connection can be added any more, as the accept thread has ended. The threads are moved
    // out and joined without the lock, because a serving thread may need mutex_ to finish.
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) connection->abort();
    threads.swap(threads_);
  }
  // No waiter misses this: one that saw stopping_ false held mutex_ and was already waiting before
  // the block above could take it.
  stopped_.notify_all();
  for (auto& t : threads) t.join();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) +
         std::string(path);
}

void LoopbackHttpServer::route(std::string path, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  // A later route for the same path replaces the earlier one.
  routes_[std::move(path)] = std::move(response);
}

void LoopbackHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t LoopbackHttpServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool LoopbackHttpServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns the predicate's value, so requests that came before the call count too, and a timeout
  // gives false.
  return recorded_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void LoopbackHttpServer::acceptLoop() {
  while (true) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // A failed accept while the server is running is simply tried again.
      continue;
    }
    // Counted before the handshake, which is left to the connection's own thread so that a slow
    // client does not hold up others.
    const int index = ++accepted_;
    auto connection = std::make_shared<Connection>(fd, tls_ ? tls_->ctx : nullptr);
    std::lock_guard lock(mutex_);
    // A connection that arrives during shutdown gets no thread; dropping the shared pointer closes
    // it.
    if (stopping_) return;
    connections_.push_back(connection);
    // The thread's own shared pointer keeps the connection alive while it is served, and the copy
    // in connections_ lets the destructor abort it.
    threads_.emplace_back([this, connection, index] { serve(connection, index); });
  }
}

// Records the request before choosing the answer, so waitForRequests() can return while a handler
// is still at work.
ScriptedResponse LoopbackHttpServer::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    recorded_.notify_all();
    // Once a handler is set, the routes are not consulted.
    if (!handler_) {
      auto route = routes_.find(request.path());
      if (route != routes_.end()) return route->second;
      ScriptedResponse notFound = ScriptedResponse::ok("not found");
      notFound.status = 404;
      notFound.reason = "Not Found";
      return notFound;
    }
    // Copied so that it runs without the lock: it may block for long or call requests() and
    // route() itself, and setHandler() may replace it meanwhile.
    handler = handler_;
  }
  return handler(request);
}

void LoopbackHttpServer::serve(std::shared_ptr<Connection> connection, int index) {
  Connection& c = *connection;
  // However serving ends, the peer sees the connection close now (the descriptor itself is
  // closed when the server goes).
  struct Closer {
    Connection& c;
    ~Closer() { c.abort(); }
  } closer{c};
  // A client that refuses the certificate ends here: its connection was counted, but no request is
  // recorded.
  if (!c.handshake()) return;
  while (true) {
    // Head.
    size_t end;
    while ((end = c.pending.find("\r\n\r\n")) == std::string::npos) {
      if (!c.fill()) return;
    }
    RecordedRequest request;
    request.connection = index;
    // The blank line belongs to the head: its four bytes are taken along, and what follows is the
    // start of the body.
    request.head = c.pending.substr(0, end + 4);
    c.pending.erase(0, end + 4);
    std::string_view head = request.head;
    const size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // The first and the last space delimit the target, so a target with spaces in it is kept
    // whole. With fewer than two spaces the connection closes and nothing is recorded.
    const size_t s1 = requestLine.find(' ');
    const size_t s2 = requestLine.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) return;
    request.method = std::string(requestLine.substr(0, s1));
    request.target = std::string(requestLine.substr(s1 + 1, s2 - s1 - 1));
    request.version = std::string(requestLine.substr(s2 + 1));
    std::string_view fields = head.substr(lineEnd + 2);
    while (!fields.empty()) {
      // Always found, since the head ends in two CRLFs. The last round sees the empty line, which
      // has no colon and is skipped.
      const size_t e = fields.find("\r\n");
      std::string_view field = fields.substr(0, e);
      fields.remove_prefix(e + 2);
      const size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(trim(field.substr(0, colon))),
                                   std::string(trim(field.substr(colon + 1))));
    }

    // Body.
    auto expect = request.header("Expect");
    if (expect && equalsIgnoringCase(*expect, "100-continue")) {
      // Such a client may hold its body back until it sees this, so it must go out before the body
      // is read.
      if (!c.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    auto transferEncoding = request.header("Transfer-Encoding");
    // Chunked framing is looked at first; a Content-Length beside it is ignored.
    if (transferEncoding && equalsIgnoringCase(*transferEncoding, "chunked")) {
      while (true) {
        auto sizeLine = c.line();
        if (!sizeLine) return;
        // Sizes are hexadecimal, and parsing stops at the first other character, so an extension
        // does no harm: "1a;x" gives 26.
        const size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
        if (size == 0) {
          // The zero chunk may be followed by trailer fields, which are read up to the empty line
          // and dropped.
          while (true) {
            auto trailer = c.line();
            if (!trailer) return;
            if (trailer->empty()) break;
          }
          break;
        }
        // The two extra bytes are the CRLF that closes each chunk; they are consumed but not added
        // to the body.
        if (!c.fillTo(size + 2)) return;
        request.body += c.pending.substr(0, size);
        c.pending.erase(0, size + 2);
      }
    } else if (auto length = request.header("Content-Length")) {
      const size_t n = std::strtoul(length->c_str(), nullptr, 10);
      if (!c.fillTo(n)) return;
      request.body = c.pending.substr(0, n);
      c.pending.erase(0, n);
    }
    auto connectionHeader = request.header("Connection");
    const bool clientCloses = request.version == "HTTP/1.0" ||
                              (connectionHeader && equalsIgnoringCase(*connectionHeader, "close"));

    ScriptedResponse response = answer(request);
    using Action = ScriptedResponse::Action;
    using Framing = ScriptedResponse::Framing;
    if (response.action == Action::kStall) {
      std::unique_lock lock(mutex_);
      // Waiting releases mutex_, so other connections are answered while this one stalls.
      stopped_.wait(lock, [this] { return stopping_.load(); });
      return;
    }
    if (response.action == Action::kDrop) return;
    // Writes `data` at once, or byte by byte when the response trickles; false once the peer
    // went away or the server stops.
    auto send = [&](std::string_view data, bool isHead = false) {
      if (response.trickle.count() <= 0 || (isHead && response.trickleBodyOnly)) {
        return c.write(data);
      }
      for (char byte : data) {
        if (!c.write(std::string_view(&byte, 1))) return false;
        std::unique_lock lock(mutex_);
        // The pause is a wait on stopped_ rather than a sleep, so destroying the server cuts it
        // short.
        if (stopped_.wait_for(lock, response.trickle, [this] { return stopping_.load(); })) {
          return false;
        }
      }
      return true;
    };
    if (!response.raw.empty()) {
      if (!send(response.raw)) return;
      // After raw bytes the connection stays open by default. The test's bytes must then frame
      // themselves, or the client cannot tell where the answer ends.
      if (!response.keepAlive || clientCloses) {
        c.finish();
        return;
      }
      continue;
    }

    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : response.headers) {
      out += name + ": " + value + "\r\n";
      // A scripted Content-Length is sent as it is, even if it differs from the body's size, which
      // lets a test announce a wrong length.
      hasLength = hasLength || equalsIgnoringCase(name, "Content-Length");
    }
    const bool closeAfter =
        !response.keepAlive || clientCloses || response.framing == Framing::kCloseDelimited;
    // An endless body is sent chunked whatever the framing says, as its length cannot be known.
    const bool endless = response.action == Action::kEndless;
    if (response.framing == Framing::kContentLength && !hasLength && !endless) {
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    } else if (response.framing == Framing::kChunked || endless) {
      out += "Transfer-Encoding: chunked\r\n";
    }
    if (closeAfter) out += "Connection: close\r\n";
    out += "\r\n";
    if (endless) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", response.body.size());
      if (!send(out, true)) return;
      const std::string chunk = size + response.body + "\r\n";
      // An empty body would make the chunk "0", which ends a chunked body, so nothing follows the
      // head in that case.
      while (!stopping_.load() && !response.body.empty() && send(chunk)) {
      }
      return;
    }
    if (response.action == Action::kDropMidBody) {
      // With Content-Length framing the head still promises the full size: a body of 10 bytes
      // announces 10 and sends 5. This goes out in one write, without trickling.
      c.write(out + response.body.substr(0, response.body.size() / 2));
      return;
    }
    const size_t headLength = out.size();
    // A HEAD request gets the same header fields as a GET, Content-Length included, but no body.
    if (request.method != "HEAD") {
      if (response.framing == Framing::kChunked) {
        // The last chunk takes what is left: 10 bytes with chunkSize 4 go out as 4, 4 and 2. An
        // empty body skips the loop, so a step of 0 is never used, and only the final zero chunk
        // is sent.
        const size_t step = response.chunkSize ? response.chunkSize : response.body.size();
        for (size_t at = 0; at < response.body.size(); at += step) {
          const size_t n = std::min(step, response.body.size() - at);
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          out += size + response.body.substr(at, n) + "\r\n";
        }
        out += "0\r\n\r\n";
      } else {
        out += response.body;
      }
    }
    if (response.trickleBodyOnly) {
      // The head goes out at once, and what remains in `out` is left to trickle below.
      if (!send(std::string_view(out).substr(0, headLength), true)) return;
      out.erase(0, headLength);
    }
    if (!send(out)) return;
    if (closeAfter) {
      c.finish();
      return;
    }
  }
}

// Feeds the same `text` to one stream again and again, so memory holds just the output. The loop
// runs once more than `times`: with times 3, rounds 0 to 2 feed the text and round 3 feeds nothing
// but finishes the stream.
std::string deflated(std::string_view text, int windowBits, size_t times) {
  z_stream stream{};
  require(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK,
          "deflateInit2");
  std::string out;
  char buffer[65536];
  for (size_t i = 0; i <= times; ++i) {
    const bool last = i == times;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(last ? "" : text.data()));
    stream.avail_in = last ? 0 : static_cast<uInt>(text.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// Binding to port 0 makes the kernel choose a free port. listen() is never called, so a connection
// to it is refused even before the close.
uint16_t unusedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace portico::testing
