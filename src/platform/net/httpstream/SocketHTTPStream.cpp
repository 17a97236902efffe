#include "platform/net/httpstream/SocketHTTPStream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/Text.h"
#include "platform/net/Resolver.h"
#include "platform/net/httpstream/Connection.h"
#include "platform/net/httpstream/ConnectionPool.h"
#include "platform/net/httpstream/HTTPResponseParser.h"
#include "platform/net/httpstream/TlsContext.h"
#include "platform/net/linux/Sockaddr.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform::net::httpstream {

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// Received bytes kept before the client must read some (the stream's read-ahead).
constexpr size_t kMaxBuffered = kReadChunk;
constexpr size_t kFirstReadSize = 16 * 1024;
constexpr size_t kBodyChunk = 64 * 1024;

base::Error networkError(int64_t code, std::string_view text) {
  return base::Error::withDescription(kHTTPStreamNetworkErrorDomain, code, text);
}

base::Error connectionLost() {
  return networkError(kHTTPStreamErrorNetworkConnectionLost, "The network connection was lost.");
}

bool hasForbiddenCharacter(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Serials tell parked connections apart across every pool of the process, so they come from one
// counter.
std::atomic<uint64_t> nextStreamSerial{1};

// What work a stream has queued on its loop checks before it touches the stream. A stream that
// was unscheduled may be closed and destroyed on another thread while such work is still queued
// (an idle kept-alive stream that a pool expires): the work reads only this, never the stream.
// Not a WeakFactory: the work needs the generation, read across threads, not only whether the
// stream still exists.
struct Liveness {
  std::atomic<uint64_t> generation{0};  // bumped by schedule, unschedule and close
  std::atomic<bool> delivering{false};  // inside a call of the client
};

class SocketHTTPStream final : public HTTPStream {
 public:
  SocketHTTPStream(HTTPRequestMessage message, std::unique_ptr<HTTPBodySource> body)
      : message_(std::move(message)),
        body_(std::move(body)),
        parser_(base::text::equalsIgnoringCase(message_.method, "HEAD")),
        serial_(nextStreamSerial++) {}

  ~SocketHTTPStream() override { close(); }

  void setTLSSettings(HTTPStreamTLSSettings settings) override { tls_ = std::move(settings); }
  void setProxy(std::optional<HTTPStreamProxySettings> proxy) override {
    proxy_ = std::move(proxy);
  }
  void setAttemptPersistentConnection(bool attempt) override { persistent_ = attempt; }
  void setConnectionTag(int64_t tag) override { tag_ = tag; }
  void setConnectionPool(const std::shared_ptr<HTTPConnectionPool>& pool) override {
    // The pool's only implementation is this module's.
    pool_ = std::static_pointer_cast<ConnectionPool>(pool);
  }

  void setClient(unsigned events, std::function<void(HTTPStreamEvent)> callback) override {
    clientEvents_ = callback ? events : 0;
    client_ = std::move(callback);
  }

  void schedule(RunLoop& loop) override {
    if (state_ == State::kClosed) return;
    loop_ = &loop;
    ++alive_->generation;
    kickPending_ = false;
    bodyPaused_ = false;
    if (opened_) kick();
  }

  void unschedule() override {
    watch_.reset();
    resolving_.reset();
    loop_ = nullptr;
    ++alive_->generation;
    kickPending_ = false;
    watchFd_ = -1;
  }

  bool isScheduled() const override { return loop_ != nullptr; }

  base::Status open() override {
    if (opened_) return base::Status::success();
    bool https = base::text::equalsIgnoringCase(message_.scheme, "https");
    if (!https && !base::text::equalsIgnoringCase(message_.scheme, "http")) {
      return networkError(-1002, "unsupported URL");
    }
    if (message_.host.empty() || message_.port <= 0 || message_.port > 65535) {
      return networkError(-1000, "bad URL");
    }
    if (message_.method.empty() || hasForbiddenCharacter(message_.method) ||
        message_.method.find(' ') != std::string::npos || hasForbiddenCharacter(message_.target) ||
        hasForbiddenCharacter(message_.hostHeader)) {
      return networkError(-1000, "bad request line");
    }
    for (const auto& [name, value] : message_.headers) {
      if (name.empty() || hasForbiddenCharacter(name) || hasForbiddenCharacter(value) ||
          name.find(':') != std::string::npos) {
        return networkError(-1000, "bad header field");
      }
    }
    if (proxy_) {
      for (const auto& [name, value] : proxy_->connectHeaderFields) {
        if (name.empty() || hasForbiddenCharacter(name) || hasForbiddenCharacter(value) ||
            name.find(':') != std::string::npos) {
          return networkError(-1000, "bad header field");
        }
      }
    }
    https_ = https;
    key_ = PoolKey{tag_, base::text::toLower(message_.scheme), message_.host, message_.port};
    if (https) {
      key_.validatesCertificateChain = tls_.validatesCertificateChain;
      key_.clientCertificateChainPath = tls_.clientCertificateChainPath;
      key_.clientPrivateKeyPath = tls_.clientPrivateKeyPath;
      key_.extraTrustedCertificatesPath = tls_.extraTrustedCertificatesPath;
    }
    if (proxy_) {
      key_.proxy = std::to_string(static_cast<int>(proxy_->type)) + " " + proxy_->host + " " +
                   std::to_string(proxy_->port);
    }
    buildHead();
    opened_ = true;
    if (persistent_ && tag_ != 0) {
      std::shared_ptr<ConnectionPool> pool = pool_.lock();
      if (auto c = pool ? pool->take(key_) : nullptr) {
        connection_ = std::move(c);
        reused_ = true;
        state_ = State::kSending;
      }
    }
    if (loop_ && loop_->isCurrentThread()) {
      // Connect and send at once; events wait for the next turn.
      advance(0, false);
      if (state_ != State::kClosed && (errorPending_ || headPending_ || endPending_)) kick();
    } else if (loop_) {
      // On another thread only a connection taken over is written to, before the loop hears of
      // the stream: the request is on its way while the loop's thread wakes to read the answer.
      // The loop is woken here, as the request leaves, not by the answer (a one-shot watch
      // registered from this thread would save this thread the wake-up): that way the loop's
      // thread comes up while the server works, and a wake-up, which costs about as long as a
      // loopback server takes to answer, is not added after the answer.
      if (state_ == State::kSending) stepSend();  // what does not fit goes on the loop's turn
      kick();
    }
    return base::Status::success();
  }

  bool hasBytesAvailable() const override { return parser_.bodyBytesAvailable() > 0; }

  bool readWaitingInput() override {
    if (!loop_ || !loop_->isCurrentThread() || !connection_) return false;
    if (state_ != State::kConnecting && state_ != State::kProxyConnect && state_ != State::kSocks &&
        state_ != State::kHandshaking && state_ != State::kSending && state_ != State::kReceiving) {
      return false;
    }
    pollfd ready{connection_->fd(), static_cast<short>(POLLIN | (wantWrite_ ? POLLOUT : 0)), 0};
    unsigned events = 0;
    if (::poll(&ready, 1, 0) > 0) {
      if (ready.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) events |= kReadable;
      if (ready.revents & POLLOUT) events |= kWritable;
    }
    if (connection_->hasPendingBytes()) events |= kReadable;
    if (!(events & kReadable)) return false;
    const uint64_t received = received_;
    const State state = state_;
    advance(events, false);
    if (state_ != State::kClosed &&
        (errorPending_ || headPending_ || endPending_ || parser_.bodyBytesAvailable() > 0)) {
      kick();
    }
    return received_ != received || state_ != state;
  }

  // The condition on which notifyClient() finishes and delivers the end right after the event.
  bool endFollows() const override {
    return alive_->delivering.load() && !eofSeen_ && responseEnded();
  }

  base::Result<size_t> read(uint8_t* buffer, size_t capacity) override {
    base::Result<size_t> n = parser_.readBody(buffer, capacity);
    if (!n.ok()) {
      fail(n.error());
      return n.error();
    }
    // Outside an event (a client reading on its own), the stream goes on reading on its next
    // turn; inside one, notifyClient() goes on when the client returns.
    if (!alive_->delivering.load() && parser_.bodyBytesAvailable() == 0 &&
        state_ == State::kReceiving)
      kick();
    return n;
  }

  const HTTPResponseHead* responseHead() const override {
    return parser_.headComplete() ? &parser_.head() : nullptr;
  }
  uint64_t bytesWritten() const override { return bodyBytesWritten_; }
  std::optional<base::Error> error() const override { return error_; }
  bool reusedConnection() const override { return reused_; }

  void close() override {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    watch_.reset();
    resolving_.reset();
    client_ = nullptr;
    clientEvents_ = 0;
    loop_ = nullptr;
    ++alive_->generation;
    connection_.reset();
    if (parked_) {
      if (std::shared_ptr<ConnectionPool> pool = pool_.lock()) pool->withdraw(serial_);
    }
  }

 private:
  enum class State {
    kIdle,
    kResolving,
    kConnecting,
    kProxyConnect,
    kSocks,
    kHandshaking,
    kSending,
    kReceiving,
    kDone,
    kError,
    kClosed
  };

  void buildHead() {
    std::string& h = head_;
    h = message_.method;
    h += ' ';
    bool absoluteForm = proxy_ && proxy_->type == HTTPStreamProxySettings::Type::kHTTP && !https_;
    if (absoluteForm) {
      h += base::text::toLower(message_.scheme) + "://" + message_.hostHeader;
    }
    h += message_.target.empty() ? "/" : message_.target;
    h += message_.useHTTPVersion10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    if (!message_.headerFieldValue("Host")) h += "Host: " + message_.hostHeader + "\r\n";
    for (const auto& [name, value] : message_.headers) {
      h += name;
      h += ": ";
      h += value;
      h += "\r\n";
    }
    h += "\r\n";
  }

  // Runs the state machine on the loop soon (never inside the caller's stack).
  void kick() {
    if (!loop_ || kickPending_) return;
    kickPending_ = true;
    uint64_t gen = alive_->generation.load();
    std::weak_ptr<Liveness> alive = alive_;
    loop_->post([this, gen, alive] {
      std::shared_ptr<Liveness> token = alive.lock();
      if (!token || gen != token->generation.load()) return;
      kickPending_ = false;
      advance(0);
    });
  }

  // Calls the client; false when the stream must not be touched any more. The client may close,
  // destroy or unschedule the stream, and an unscheduled stream may at once be closed and
  // destroyed on another thread: after any of these only the token is read.
  bool deliver(HTTPStreamEvent event) {
    if (!(clientEvents_ & event) || !client_) return true;
    auto callback = client_;  // the callback may replace or drop the client
    std::shared_ptr<Liveness> token = alive_;
    const uint64_t generation = token->generation.load();
    token->delivering = true;
    callback(event);
    token->delivering = false;
    return token->generation.load() == generation;
  }

  void fail(base::Error error) {
    if (state_ == State::kError || state_ == State::kClosed || state_ == State::kDone) return;
    error_ = std::move(error);
    state_ = State::kError;
    watch_.reset();
    connection_.reset();
    errorPending_ = true;
    kick();
  }

  void startResolve() {
    state_ = State::kResolving;
    std::string host = proxy_ ? proxy_->host : message_.host;
    int port = proxy_ ? proxy_->port : message_.port;
    if (auto numeric = SocketAddress::parse(host, static_cast<uint16_t>(port))) {
      addresses_ = {*numeric};
      connectNext();
      return;
    }
    std::weak_ptr<Liveness> alive = alive_;
    resolving_ = Resolver::resolve(
        *loop_, host, static_cast<uint16_t>(port), Resolver::Family::kAny,
        [this, alive](base::Result<std::vector<SocketAddress>> result) {
          if (alive.expired()) return;
          resolving_.reset();
          if (!result.ok() || result->empty()) {
            fail(networkError(kHTTPStreamErrorCannotFindHost,
                              "A server with the specified hostname could not be found."));
          } else {
            addresses_ = std::move(*result);
            connectNext();
          }
          advance(0);
        });
  }

  void connectNext() {
    while (nextAddress_ < addresses_.size()) {
      const SocketAddress& a = addresses_[nextAddress_++];
      sockaddr_storage storage;
      socklen_t len = linux_impl::toSockaddr(a, storage);
      int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        lastConnectError_ = errno;
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connection_ = std::make_unique<Connection>(fd);
      int r = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), len);
      if (r == 0 || errno == EINPROGRESS) {
        state_ = State::kConnecting;
        return;
      }
      lastConnectError_ = errno;
      connection_.reset();
    }
    fail(posixStreamError(lastConnectError_ ? lastConnectError_ : ECONNREFUSED));
  }

  void afterConnect() {
    if (proxy_ && proxy_->type == HTTPStreamProxySettings::Type::kSOCKS) {
      // SOCKS5 without authentication; the target goes by name (the proxy resolves it).
      if (message_.host.size() > 255) {
        fail(networkError(-1000, "bad URL"));
        return;
      }
      proxyRequest_.assign("\x05\x01\x00", 3);
      proxyWritten_ = 0;
      proxyBytes_.clear();
      socksStage_ = 0;
      state_ = State::kSocks;
      return;
    }
    if (proxy_ && https_) {
      const bool ipv6 = message_.host.find(':') != std::string::npos;
      std::string authority;
      if (ipv6) authority.push_back('[');
      authority.append(message_.host);
      if (ipv6) authority.push_back(']');
      authority.push_back(':');
      authority.append(std::to_string(message_.port));
      proxyRequest_.clear();
      proxyRequest_.append("CONNECT ").append(authority).append(" HTTP/1.1\r\nHost: ");
      proxyRequest_.append(authority).append("\r\n");
      for (const auto& [name, value] : proxy_->connectHeaderFields) {
        proxyRequest_.append(name).append(": ").append(value).append("\r\n");
      }
      proxyRequest_.append("\r\n");
      proxyWritten_ = 0;
      proxyBytes_.clear();
      proxyParser_ = std::make_unique<HTTPResponseParser>(true);
      state_ = State::kProxyConnect;
      return;
    }
    startTlsOrSend();
  }

  void startTlsOrSend() {
    if (!https_) {
      state_ = State::kSending;
      return;
    }
    std::shared_ptr<ConnectionPool> pool = pool_.lock();
    auto ctx = pool ? pool->tlsContextFor(tls_) : makeTlsContext(tls_);
    if (!ctx.ok()) {
      fail(ctx.error());
      return;
    }
    base::Status s = connection_->startTls(*ctx, message_.host, tls_.validatesCertificateChain);
    if (!s.ok()) {
      fail(s.error());
      return;
    }
    state_ = State::kHandshaking;
  }

  // One step of the exchange; `events` are the socket events that woke it (0 for a kick).
  // With `notify` false the client is not called (the caller is inside one of the stream's own
  // methods); what is pending is delivered on a later turn.
  void advance(unsigned events, bool notify = true) {
    if (state_ == State::kClosed) return;
    bool progressed = true;
    wantWrite_ = false;
    while (progressed && loop_) {
      progressed = false;
      switch (state_) {
        case State::kIdle:
          startResolve();
          progressed = state_ != State::kResolving;
          break;
        case State::kResolving:
          break;
        case State::kConnecting: {
          if (!(events & kWritable) && !(events & kReadable)) {
            wantWrite_ = true;
            break;
          }
          int err = 0;
          socklen_t len = sizeof err;
          getsockopt(connection_->fd(), SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == EINPROGRESS || err == EALREADY) {
            wantWrite_ = true;
            break;
          }
          if (err != 0) {
            lastConnectError_ = err;
            connection_.reset();
            connectNext();
            progressed = state_ == State::kConnecting;
            events = 0;
            break;
          }
          afterConnect();
          progressed = true;
          break;
        }
        case State::kProxyConnect:
          progressed = stepProxyConnect();
          break;
        case State::kSocks:
          progressed = stepSocks();
          break;
        case State::kHandshaking: {
          IoResult r = connection_->handshake();
          if (r.kind == IoResult::Kind::kDone) {
            state_ = State::kSending;
            progressed = true;
          } else if (r.kind == IoResult::Kind::kWouldBlock) {
            wantWrite_ = r.wantsWrite;
          } else {
            fail(r.error);
          }
          break;
        }
        case State::kSending: {
          bool sent = stepSend();
          if (state_ == State::kReceiving) {
            progressed = false;  // the answer comes through the watch
            break;
          }
          progressed = sent;
          // A server may answer (or close) before it has read the whole body; an answer already
          // received whole ends the exchange.
          if (state_ == State::kSending && ((events & kReadable) || responseEnded())) {
            progressed |= stepReceive();
          }
          break;
        }
        case State::kReceiving:
          progressed = stepReceive();
          break;
        case State::kDone:
        case State::kError:
        case State::kClosed:
          break;
      }
      events = 0;
    }
    if (!loop_ || state_ == State::kClosed) return;
    updateWatch();
    if (notify) notifyClient();
  }

  bool stepProxyConnect() {
    if (!writeProxyRequest()) return false;
    uint8_t buffer[4096];
    IoResult r = connection_->read(buffer, sizeof buffer);
    if (r.kind == IoResult::Kind::kWouldBlock) return false;
    ++received_;
    if (r.kind != IoResult::Kind::kDone) {
      fail(r.kind == IoResult::Kind::kError ? r.error : connectionLost());
      return false;
    }
    proxyParser_->append(buffer, r.count);
    proxyBytes_.append(reinterpret_cast<const char*>(buffer), r.count);
    base::Status s = proxyParser_->parse();
    if (!s.ok()) {
      fail(s.error());
      return false;
    }
    if (!proxyParser_->headComplete()) return true;
    int status = proxyParser_->head().statusCode;
    proxyParser_.reset();
    if (status < 200 || status >= 300) {
      // The proxy's refusal (a 407 asking for credentials, say) is the answer: its head, body and
      // end reach the client as the response. The connection is not kept.
      persistent_ = false;
      bodyEnded_ = true;
      uint8_t* space = parser_.space(proxyBytes_.size());
      std::memcpy(space, proxyBytes_.data(), proxyBytes_.size());
      parser_.commit(proxyBytes_.size());
      proxyBytes_.clear();
      base::Status parsed = parser_.parse();
      if (!parsed.ok()) {
        fail(parsed.error());
        return false;
      }
      if (parser_.headComplete() && !headNotified_) {
        headNotified_ = true;
        headPending_ = true;
      }
      state_ = State::kReceiving;
      return true;
    }
    proxyBytes_.clear();
    startTlsOrSend();
    return true;
  }

  // Writes what is left of proxyRequest_; false while the socket takes no more.
  bool writeProxyRequest() {
    while (proxyWritten_ < proxyRequest_.size()) {
      IoResult r =
          connection_->write(reinterpret_cast<const uint8_t*>(proxyRequest_.data()) + proxyWritten_,
                             proxyRequest_.size() - proxyWritten_);
      if (r.kind == IoResult::Kind::kWouldBlock) {
        wantWrite_ = true;
        return false;
      }
      if (r.kind != IoResult::Kind::kDone) {
        fail(r.kind == IoResult::Kind::kError ? r.error : connectionLost());
        return false;
      }
      proxyWritten_ += r.count;
    }
    return true;
  }

  // The SOCKS5 exchange: method selection (no authentication), then CONNECT by host name.
  bool stepSocks() {
    if (!writeProxyRequest()) return false;
    uint8_t buffer[512];
    IoResult r = connection_->read(buffer, sizeof buffer);
    if (r.kind == IoResult::Kind::kWouldBlock) return false;
    ++received_;
    if (r.kind != IoResult::Kind::kDone) {
      fail(r.kind == IoResult::Kind::kError ? r.error : connectionLost());
      return false;
    }
    proxyBytes_.append(reinterpret_cast<const char*>(buffer), r.count);
    auto refused = [this] {
      fail(networkError(kHTTPStreamErrorUnsupportedProxy, "The SOCKS proxy refused the request"));
      return false;
    };
    if (socksStage_ == 0) {
      if (proxyBytes_.size() < 2) return true;
      if (proxyBytes_[0] != 5 || proxyBytes_[1] != 0 || proxyBytes_.size() > 2) return refused();
      proxyBytes_.clear();
      proxyRequest_.assign("\x05\x01\x00\x03", 4);
      proxyRequest_.push_back(static_cast<char>(message_.host.size()));
      proxyRequest_ += message_.host;
      proxyRequest_.push_back(static_cast<char>((message_.port >> 8) & 0xFF));
      proxyRequest_.push_back(static_cast<char>(message_.port & 0xFF));
      proxyWritten_ = 0;
      socksStage_ = 1;
      return true;
    }
    // The reply: version, status, reserved, then the bound address and port.
    if (proxyBytes_.size() < 5) return true;
    if (proxyBytes_[0] != 5 || proxyBytes_[1] != 0) return refused();
    size_t addressLength = 0;
    switch (static_cast<uint8_t>(proxyBytes_[3])) {
      case 1:
        addressLength = 4;
        break;
      case 3:
        addressLength = 1 + static_cast<uint8_t>(proxyBytes_[4]);
        break;
      case 4:
        addressLength = 16;
        break;
      default:
        return refused();
    }
    size_t total = 4 + addressLength + 2;
    if (proxyBytes_.size() < total) return true;
    if (proxyBytes_.size() > total) return refused();  // nothing may come before our request
    proxyBytes_.clear();
    startTlsOrSend();
    return true;
  }

  bool stepSend() {
    bool progressed = false;
    for (;;) {
      if (headWritten_ < head_.size()) {
        IoResult r =
            connection_->write(reinterpret_cast<const uint8_t*>(head_.data()) + headWritten_,
                               head_.size() - headWritten_);
        if (!handleWrite(r)) return progressed;
        headWritten_ += r.count;
        progressed = true;
        continue;
      }
      if (chunkOffset_ < chunk_.size()) {
        IoResult r = connection_->write(chunk_.data() + chunkOffset_, chunk_.size() - chunkOffset_);
        if (!handleWrite(r)) return progressed;
        chunkOffset_ += r.count;
        bodyBytesWritten_ += r.count;
        progressed = true;
        continue;
      }
      if (body_ && !bodyEnded_) {
        if (bodyPaused_) return progressed;
        chunk_.resize(kBodyChunk);
        base::Result<size_t> n = body_->read(chunk_.data(), chunk_.size());
        if (!n.ok()) {
          fail(n.error());
          return false;
        }
        if (*n == kHTTPBodyPaused) {
          // Nothing more goes out until the stream is scheduled again; an early answer is
          // still read.
          chunk_.clear();
          chunkOffset_ = 0;
          bodyPaused_ = true;
          return progressed;
        }
        chunk_.resize(*n);
        chunkOffset_ = 0;
        if (*n == 0) bodyEnded_ = true;
        continue;
      }
      state_ = State::kReceiving;
      return true;
    }
  }

  bool handleWrite(const IoResult& r) {
    switch (r.kind) {
      case IoResult::Kind::kDone:
        return true;
      case IoResult::Kind::kWouldBlock:
        wantWrite_ = true;
        return false;
      case IoResult::Kind::kEnd:
        fail(connectionLost());
        return false;
      case IoResult::Kind::kError:
        fail(r.error);
        return false;
    }
    return false;
  }

  bool stepReceive() {
    if (eofSeen_) {
      // The connection has ended: once the client has read what came, judge the response.
      if (parser_.bodyBytesAvailable() > 0) return false;
      if (parser_.messageComplete()) {
        finish();
      } else {
        fail(connectionLost());
      }
      return false;
    }
    if (responseEnded()) {
      finish();
      return false;
    }
    if (parser_.bufferedBytes() >= kMaxBuffered) return false;  // the client reads first
    // Reads start small (most responses are) and grow while they come back full.
    uint8_t* space = parser_.space(readSize_);
    size_t asked = std::min(parser_.spaceSize(), readSize_);
    IoResult r = connection_->read(space, asked);
    if (r.kind == IoResult::Kind::kDone && r.count == asked) {
      readSize_ = std::min(readSize_ * 4, kReadChunk);
    }
    if (r.kind != IoResult::Kind::kWouldBlock) ++received_;
    switch (r.kind) {
      case IoResult::Kind::kWouldBlock:
        return false;
      case IoResult::Kind::kDone:
        parser_.commit(r.count);
        break;
      case IoResult::Kind::kEnd:
        parser_.connectionClosed();
        eofSeen_ = true;
        break;
      case IoResult::Kind::kError: {
        bool lost = !parser_.receivedAnything() &&
                    r.error.domain() == kHTTPStreamPOSIXErrorDomain && r.error.code() == ECONNRESET;
        fail(lost ? connectionLost() : r.error);
        return false;
      }
    }
    base::Status s = parser_.parse();
    if (!s.ok()) {
      fail(s.error());
      return false;
    }
    if (parser_.headComplete() && !headNotified_) {
      headNotified_ = true;
      headPending_ = true;
    }
    // Read on while reads come back full (the socket may hold more); a short read means it is
    // empty for now, and the watch tells when more comes. The end is judged on the next step,
    // which a read that completed the response without leaving body bytes for the client takes
    // at once: no event of the client's would lead to it.
    return eofSeen_ || r.count == asked || responseEnded();
  }

  void finish() {
    if (state_ != State::kSending && state_ != State::kReceiving) return;
    state_ = State::kDone;
    watch_.reset();
    if (persistent_ && tag_ != 0 && parser_.keepAliveAllowed() && parser_.bufferedBytes() == 0 &&
        bodySent() && connection_) {
      if (std::shared_ptr<ConnectionPool> pool = pool_.lock()) {
        pool->park(key_, serial_, std::move(connection_));
        parked_ = true;
      }
    }
    connection_.reset();
    endPending_ = true;
  }

  bool bodySent() const { return !body_ || bodyEnded_; }

  // True once the response is complete and its body read out: the exchange ends on the turn that
  // sees this. Whatever piece of the response came last (a body byte for the client, or only the
  // end of a chunked body or a trailer line), the turn that received or read it judges it, since
  // nothing else would come to: a kept-alive server sends no more, and no watch is left.
  bool responseEnded() const {
    return (state_ == State::kSending || state_ == State::kReceiving) &&
           parser_.messageComplete() && parser_.bodyBytesAvailable() == 0;
  }

  void updateWatch() {
    bool active = state_ == State::kConnecting || state_ == State::kProxyConnect ||
                  state_ == State::kSocks || state_ == State::kHandshaking ||
                  state_ == State::kSending || state_ == State::kReceiving;
    // A response received whole needs nothing more of the socket: the client's reading, or the
    // turn that ends the exchange, goes on without it. (A watch would be set up only to be taken
    // down again in the same turn.)
    const bool answered = state_ == State::kReceiving && parser_.messageReceived();
    if (!active || !connection_ || answered) {
      watch_.reset();
      return;
    }
    unsigned events = 0;
    if (wantWrite_) events |= kWritable;
    bool wantsRead = state_ != State::kConnecting && !wantWrite_;
    if (state_ == State::kReceiving || state_ == State::kSending) {
      wantsRead = !eofSeen_ && parser_.bufferedBytes() < kMaxBuffered;
    }
    if (wantsRead) events |= kReadable;
    if (connection_->hasPendingBytes() && wantsRead) {
      kick();
    }
    if (!watch_ || watchFd_ != connection_->fd()) {
      watch_.reset();
      std::weak_ptr<Liveness> alive = alive_;
      watchFd_ = connection_->fd();
      watch_ = loop_->watchFd(connection_->fd(), events, [this, alive](unsigned ev) {
        if (alive.expired()) return;
        advance(ev);
      });
      watchEvents_ = events;
    } else if (events != watchEvents_) {
      watch_->setEvents(events);
      watchEvents_ = events;
    }
  }

  // Tells the client what happened; the client may close or destroy the stream meanwhile.
  void notifyClient() {
    if (errorPending_) {
      errorPending_ = false;
      deliver(kHTTPStreamEventErrorOccurred);
      return;
    }
    if (headPending_ || parser_.bodyBytesAvailable() > 0) {
      headPending_ = false;
      if (!deliver(kHTTPStreamEventHasBytesAvailable)) return;
      if (state_ == State::kClosed || !loop_) return;
      if (!eofSeen_ && responseEnded()) {
        finish();  // the client read the last bytes: the end follows in the same turn
      } else {
        // Bytes the client left unread, or an end that follows them, need another turn; more
        // bytes from the socket come through the watch.
        if (parser_.bodyBytesAvailable() > 0 || endPending_ || eofSeen_) {
          kick();
        } else {
          updateWatch();
        }
        return;
      }
    }
    if (endPending_) {
      endPending_ = false;
      deliver(kHTTPStreamEventEndEncountered);
    }
  }

  HTTPRequestMessage message_;
  std::unique_ptr<HTTPBodySource> body_;
  HTTPResponseParser parser_;
  const uint64_t serial_;
  HTTPStreamTLSSettings tls_;
  std::optional<HTTPStreamProxySettings> proxy_;
  bool persistent_ = false;
  int64_t tag_ = 0;
  std::weak_ptr<ConnectionPool> pool_;
  PoolKey key_;
  bool https_ = false;

  std::function<void(HTTPStreamEvent)> client_;
  unsigned clientEvents_ = 0;
  RunLoop* loop_ = nullptr;
  bool kickPending_ = false;
  std::unique_ptr<FdWatch> watch_;
  int watchFd_ = -1;
  unsigned watchEvents_ = 0;
  std::unique_ptr<Resolver::Request> resolving_;
  std::shared_ptr<Liveness> alive_ = std::make_shared<Liveness>();

  State state_ = State::kIdle;
  bool opened_ = false;
  bool reused_ = false;
  bool parked_ = false;
  bool wantWrite_ = false;
  std::vector<SocketAddress> addresses_;
  size_t nextAddress_ = 0;
  int lastConnectError_ = 0;
  std::unique_ptr<Connection> connection_;

  std::string proxyRequest_;
  size_t proxyWritten_ = 0;
  std::unique_ptr<HTTPResponseParser> proxyParser_;
  std::string proxyBytes_;  // what the proxy sent during CONNECT or the SOCKS exchange
  int socksStage_ = 0;      // 0: method selection sent, 1: CONNECT sent

  std::string head_;
  size_t headWritten_ = 0;
  std::vector<uint8_t> chunk_;
  size_t chunkOffset_ = 0;
  bool bodyEnded_ = false;
  bool bodyPaused_ = false;  // the body said "not now"; the next schedule() asks again
  uint64_t bodyBytesWritten_ = 0;

  size_t readSize_ = kFirstReadSize;
  // Counts the reads that took anything from the connection (bytes, its end, an error), so that
  // readWaitingInput() tells whether it took anything in.
  uint64_t received_ = 0;
  bool eofSeen_ = false;
  bool headNotified_ = false;
  bool headPending_ = false;
  bool endPending_ = false;
  bool errorPending_ = false;
  std::optional<base::Error> error_;
};

}  // namespace

std::unique_ptr<HTTPStream> createSocketHTTPStream(HTTPRequestMessage message,
                                                   std::unique_ptr<HTTPBodySource> body) {
  return std::make_unique<SocketHTTPStream>(std::move(message), std::move(body));
}

}  // namespace portico::platform::net::httpstream
