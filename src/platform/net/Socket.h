#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/Error.h"
#include "base/Result.h"
#include "base/Value.h"
#include "platform/net/SocketAddress.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform::net {

// The platform's error domain for operating-system error numbers. Codes are this system's errno
// values (ECONNREFUSED, ETIMEDOUT, ...); compare them with the <cerrno> names.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// An error of kPOSIXErrorDomain with `code` and the system's text for it as description.
base::Error posixError(int code);

// A non-blocking TCP or UDP socket driven by a run loop.
//
// TCP: connect() starts the connection; connected() reports it, closed() reports failure, the
// peer's close (no error) or a broken connection (error). UDP: bind() and/or connect() right after
// create(); every datagram is reported with its sender.
//
// Writing: send()/sendTo() append to a first-in first-out queue and return at once. The queue is
// written when the socket is writable: as many bytes as the kernel takes, the rest stays queued
// (TCP), or whole datagrams in order (UDP). sent() reports each message once all of its bytes are
// handed to the kernel. A hard send or receive error closes the socket and reports closed(error);
// the messages still queued are dropped, the first of them is the one that failed.
//
// Callbacks always come from the loop, never from inside a call on the socket. close() and
// destruction stop every callback; the socket may be destroyed from inside its own callback.
// Errors are kPOSIXErrorDomain errors. Thread rule: the loop's thread only.
class Socket {
 public:
  enum class Kind { kTcp, kUdp };
  enum class State { kIdle, kConnecting, kConnected, kClosed };

  struct Callbacks {
    // TCP: the connection is established.
    std::function<void()> connected;
    // Bytes that arrived (TCP: the next bytes of the stream; UDP: one datagram) and their sender.
    std::function<void(std::span<const uint8_t> bytes, const SocketAddress& from)> received;
    // Every byte of the message with this id (from send()/sendTo()) has been handed to the kernel.
    std::function<void(uint64_t id)> sent;
    // The send queue became empty.
    std::function<void()> drained;
    // The socket has closed by itself: no error when the peer closed a TCP connection, otherwise
    // the failure (connect time-out ETIMEDOUT, ECONNREFUSED, ECONNRESET, ...). Nothing follows.
    std::function<void(const std::optional<base::Error>& error)> closed;
    // TCP pull mode: when set, every read takes at most readLimit() bytes (at least one), so an
    // owner that frames the stream itself takes no byte of a following message early. A readable
    // event reads again while each read got all it asked for (a bounded number of times); the
    // bytes left in the system's buffer raise the next readable event.
    std::function<size_t()> readLimit;
  };

  // Creates an unconnected socket of `kind` for `family` whose events run on `loop`. The loop
  // must outlive the socket. Fails with the system's error when no socket can be opened.
  static base::Result<std::unique_ptr<Socket>> create(
      RunLoop& loop, Kind kind, SocketAddress::Family family = SocketAddress::Family::kIPv4);

  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Replaces the callbacks; empty members are events the owner does not want.
  void setCallbacks(Callbacks callbacks);

  // Binds to a local address (port 0: the system picks one). Before connect().
  base::Status bind(const SocketAddress& address);

  // TCP: starts connecting to `remote`; connected() or closed(error) follow. When the connection
  // is not made within `timeout` the attempt ends with closed(ETIMEDOUT); a timeout of zero or
  // less waits for the system alone. Fails at once (no callback) for an address the system
  // rejects immediately (ENETUNREACH, ...), a closed socket (EBADF) or a second connect (EISCONN).
  // UDP: fixes the peer at once (no callback; `timeout` unused): send() goes there and only its
  // datagrams are received.
  base::Status connect(const SocketAddress& remote, Duration timeout);

  // Queues `bytes` for the connected peer (TCP may queue while connecting). Returns the
  // message's id for sent(). Fails with EBADF on a closed socket.
  base::Result<uint64_t> send(std::span<const uint8_t> bytes);
  // UDP: queues one datagram for `to`. Fails with EBADF on a closed socket, EOPNOTSUPP for TCP.
  base::Result<uint64_t> sendTo(std::span<const uint8_t> bytes, const SocketAddress& to);

  // TCP: with true, nothing more is read until reading is resumed: the bytes wait in the system's
  // buffer and, once it is full, the peer's sends wait too. A close by the peer is noticed only
  // after resuming. Writing goes on meanwhile.
  void setReadPaused(bool paused);
  bool readPaused() const { return readPaused_; }

  // Closes the socket and drops the queue; no callback follows. Idempotent.
  void close();

  Kind kind() const { return kind_; }
  State state() const { return state_; }
  // Messages still queued (partly written ones included).
  size_t queuedCount() const { return queue_.size(); }
  // The local address (after bind, connect or the first send); the system's error otherwise.
  base::Result<SocketAddress> localAddress() const;
  // The connected peer; ENOTCONN when there is none.
  base::Result<SocketAddress> remoteAddress() const;

 private:
  struct Message {
    uint64_t id;
    base::Bytes bytes;
    std::optional<SocketAddress> to;
    size_t written = 0;
  };

  Socket(RunLoop& loop, Kind kind, int fd);
  void ensureWatch(unsigned events);
  void updateEvents();
  void onEvents(unsigned events);
  void finishConnect();
  // Both return false when the socket closed or was destroyed during the call.
  // `more` (when given) is set when the read filled what was asked, so more may be waiting.
  bool readOnce(bool* more = nullptr);
  bool writeQueued();
  void fail(const std::optional<base::Error>& error);

  RunLoop& loop_;
  Kind kind_;
  int fd_;
  State state_ = State::kIdle;
  Callbacks callbacks_;
  std::unique_ptr<FdWatch> watch_;
  std::unique_ptr<Timer> connectTimer_;
  std::deque<Message> queue_;
  std::optional<SocketAddress> peer_;  // a TCP connection's peer, once connected
  bool readPaused_ = false;            // TCP: setReadPaused(true)
  uint64_t nextId_ = 1;
  WeakFactory<Socket> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::platform::net
