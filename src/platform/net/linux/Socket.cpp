#include "platform/net/Socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/net/linux/Sockaddr.h"

namespace portico::platform::net {

using linux_impl::fromSockaddr;
using linux_impl::toSockaddr;

namespace {
// Large enough for any UDP datagram; TCP reads take up to this much per readiness event.
constexpr size_t kReceiveBufferSize = 65536;
// Reads per readable event in pull mode.
constexpr int kPullReadsPerEvent = 64;
}  // namespace

base::Error posixError(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return base::Error::withDescription(kPOSIXErrorDomain, code, text);
}

base::Result<std::unique_ptr<Socket>> Socket::create(RunLoop& loop, Kind kind,
                                                     SocketAddress::Family family) {
  int domain = family == SocketAddress::Family::kIPv4 ? AF_INET : AF_INET6;
  int type = (kind == Kind::kTcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = ::socket(domain, type, 0);
  if (fd < 0) return posixError(errno);
  if (kind == Kind::kTcp) {
    // Messages are small and interactive (push packets, probes): send them without delay.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::unique_ptr<Socket> socket(new Socket(loop, kind, fd));
  // A UDP socket can receive as soon as it has a local port; watch it from the start.
  if (kind == Kind::kUdp) socket->ensureWatch(kReadable);
  return socket;
}

Socket::Socket(RunLoop& loop, Kind kind, int fd) : loop_(loop), kind_(kind), fd_(fd) {}

Socket::~Socket() { close(); }

void Socket::setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

void Socket::close() {
  watch_.reset();
  if (connectTimer_) {
    // close() may run inside the timer's own call (a connect time-out); release it later.
    connectTimer_->cancel();
    loop_.deleteSoon(std::move(connectTimer_));
  }
  queue_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  state_ = State::kClosed;
}

base::Status Socket::bind(const SocketAddress& address) {
  if (fd_ < 0) return posixError(EBADF);
  sockaddr_storage storage;
  socklen_t length = toSockaddr(address, storage);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) return posixError(errno);
  return base::Status::success();
}

base::Status Socket::connect(const SocketAddress& remote, Duration timeout) {
  if (fd_ < 0) return posixError(EBADF);
  if (state_ != State::kIdle) return posixError(EISCONN);
  sockaddr_storage storage;
  socklen_t length = toSockaddr(remote, storage);
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length);
  } while (rc != 0 && errno == EINTR);
  if (kind_ == Kind::kUdp) {
    if (rc != 0) return posixError(errno);
    state_ = State::kConnected;
    return base::Status::success();
  }
  if (rc != 0 && errno != EINPROGRESS) return posixError(errno);
  // Even an immediate success is reported from the loop: the first writable event finishes it.
  state_ = State::kConnecting;
  ensureWatch(kWritable);
  if (timeout > Duration::zero()) {
    connectTimer_ = loop_.postDelayed(timeout, [this] { fail(posixError(ETIMEDOUT)); });
  }
  return base::Status::success();
}

base::Result<uint64_t> Socket::send(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return posixError(EBADF);
  uint64_t id = nextId_++;
  queue_.push_back(Message{id, base::Bytes(bytes.begin(), bytes.end()), std::nullopt});
  updateEvents();
  return id;
}

base::Result<uint64_t> Socket::sendTo(std::span<const uint8_t> bytes, const SocketAddress& to) {
  if (fd_ < 0) return posixError(EBADF);
  if (kind_ != Kind::kUdp) return posixError(EOPNOTSUPP);
  uint64_t id = nextId_++;
  queue_.push_back(Message{id, base::Bytes(bytes.begin(), bytes.end()), to});
  updateEvents();
  return id;
}

namespace {

// The address a getsockname-style call reports for `fd`.
base::Result<SocketAddress> queryAddress(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
  if (fd < 0) return posixError(EBADF);
  sockaddr_storage storage;
  socklen_t length = sizeof storage;
  if (query(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return posixError(errno);
  auto address = fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  if (!address) return posixError(EAFNOSUPPORT);
  return *address;
}

}  // namespace

base::Result<SocketAddress> Socket::localAddress() const { return queryAddress(fd_, getsockname); }

base::Result<SocketAddress> Socket::remoteAddress() const { return queryAddress(fd_, getpeername); }

void Socket::ensureWatch(unsigned events) {
  if (watch_) {
    watch_->setEvents(events);
    return;
  }
  watch_ = loop_.watchFd(fd_, events, [this](unsigned ready) { onEvents(ready); });
}

void Socket::setReadPaused(bool paused) {
  if (kind_ != Kind::kTcp || readPaused_ == paused) return;
  readPaused_ = paused;
  updateEvents();
}

void Socket::updateEvents() {
  if (fd_ < 0) return;
  if (state_ == State::kConnecting) {
    ensureWatch(kWritable);
  } else if (kind_ == Kind::kUdp || state_ == State::kConnected) {
    unsigned events = (readPaused_ ? 0u : unsigned{kReadable}) | (queue_.empty() ? 0u : kWritable);
    if (events == 0) {
      // A paused connection with nothing to write is not watched: a hang-up would be reported
      // as readable on every turn, and is read once reading resumes.
      watch_.reset();
    } else {
      ensureWatch(events);
    }
  }
  // An idle TCP socket is not watched: it would only report a hang-up. Its queue waits for
  // connect().
}

void Socket::onEvents(unsigned events) {
  if (state_ == State::kConnecting) {
    if (events & (kWritable | kReadable)) finishConnect();
    return;
  }
  std::weak_ptr<Socket> alive = alive_.weak();
  if (events & kWritable) {
    if (!writeQueued()) return;
  }
  if ((events & kReadable) && readPaused_) {
    // Not asked for while paused: an error on the connection.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
      fail(posixError(error));
      return;
    }
  } else if (events & kReadable) {
    // In pull mode the owner takes small pieces: keep reading while it wants more and the
    // system has more, up to a bound that keeps the loop fair to other sources.
    int reads = kind_ == Kind::kTcp && callbacks_.readLimit ? kPullReadsPerEvent : 1;
    for (int i = 0; i < reads; ++i) {
      bool more = false;
      if (!readOnce(&more)) return;
      if (!more || readPaused_) break;
    }
  }
  if (!alive.expired() && fd_ >= 0) updateEvents();
}

void Socket::finishConnect() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    fail(posixError(error));
    return;
  }
  connectTimer_.reset();
  state_ = State::kConnected;
  // The peer of a TCP connection never changes: every read reports this one.
  if (auto peer = remoteAddress(); peer.ok()) peer_ = *peer;
  updateEvents();
  if (callbacks_.connected) callbacks_.connected();
}

bool Socket::readOnce(bool* more) {
  std::weak_ptr<Socket> alive = alive_.weak();
  uint8_t buffer[kReceiveBufferSize];
  sockaddr_storage storage;
  socklen_t length = sizeof storage;
  size_t wanted = sizeof buffer;
  if (kind_ == Kind::kTcp && callbacks_.readLimit) {
    wanted = std::clamp<size_t>(callbacks_.readLimit(), 1, sizeof buffer);
  }
  ssize_t n;
  do {
    n = ::recvfrom(fd_, buffer, wanted, 0, reinterpret_cast<sockaddr*>(&storage), &length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    fail(posixError(errno));
    return false;
  }
  // A full read may have left more behind; a short one emptied the system's buffer.
  if (more != nullptr) *more = n > 0 && static_cast<size_t>(n) == wanted;
  if (n == 0 && kind_ == Kind::kTcp) {
    fail(std::nullopt);
    return false;
  }
  SocketAddress from;
  if (kind_ == Kind::kUdp) {
    if (auto address = fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length)) from = *address;
  } else if (peer_) {
    from = *peer_;
  } else if (auto peer = remoteAddress(); peer.ok()) {
    from = *peer;
  }
  if (callbacks_.received) {
    callbacks_.received(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), from);
  }
  return !alive.expired() && fd_ >= 0;
}

bool Socket::writeQueued() {
  std::weak_ptr<Socket> alive = alive_.weak();
  bool finishedAny = false;
  while (!queue_.empty()) {
    Message& message = queue_.front();
    ssize_t n;
    do {
      if (message.to) {
        sockaddr_storage storage;
        socklen_t length = toSockaddr(*message.to, storage);
        n = ::sendto(fd_, message.bytes.data(), message.bytes.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&storage), length);
      } else {
        n = ::send(fd_, message.bytes.data() + message.written,
                   message.bytes.size() - message.written, MSG_NOSIGNAL);
      }
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      fail(posixError(errno));
      return false;
    }
    message.written += static_cast<size_t>(n);
    // A datagram goes out whole or not at all.
    if (kind_ == Kind::kTcp && message.written < message.bytes.size()) return true;
    uint64_t id = message.id;
    queue_.pop_front();
    finishedAny = true;
    if (callbacks_.sent) {
      callbacks_.sent(id);
      if (alive.expired() || fd_ < 0) return false;
    }
  }
  if (finishedAny && callbacks_.drained) {
    callbacks_.drained();
    if (alive.expired() || fd_ < 0) return false;
  }
  return true;
}

void Socket::fail(const std::optional<base::Error>& error) {
  close();
  // Take the callback out first: the owner may destroy the socket inside it.
  auto closed = callbacks_.closed;
  if (closed) closed(error);
}

}  // namespace portico::platform::net
