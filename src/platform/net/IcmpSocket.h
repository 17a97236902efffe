#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "base/Result.h"
#include "base/Value.h"
#include "platform/net/SocketAddress.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform::net {

// An IPv4 ICMP socket on a run loop, for echo requests (ping).
//
// Two kinds exist. A datagram ICMP socket (SOCK_DGRAM, IPPROTO_ICMP) needs no privilege where
// the system allows it to the process's group (net.ipv4.ping_group_range); the kernel delivers it
// only the replies to its own echoes and stamps its own identifier on them. A raw socket needs
// CAP_NET_RAW and hears every ICMP packet of the host. Either way, packets reach the owner in one
// shape: an IPv4 header followed by the ICMP message, with echo replies carrying this socket's
// identifier(). For a datagram socket the header is made up from what the kernel reports (sender,
// receiving address, TTL).
//
// Callbacks come from the loop, never from inside a call. Thread rule: the loop's thread only.
class IcmpSocket {
 public:
  enum class Kind { kDatagram, kRaw };
  // Which kinds open() may use: kAny tries the datagram kind, then the raw one.
  enum class Mode { kAny, kDatagram, kRaw };

  struct Callbacks {
    // Any ICMP packet that arrived, as an IPv4 header followed by the ICMP message.
    std::function<void(std::span<const uint8_t> packet, const SocketAddress& from)> received;
    // Reading failed; the socket is closed and nothing follows.
    std::function<void(const base::Error& error)> failed;
  };

  // The outcome of sendEcho().
  struct EchoReply {
    SocketAddress from;
    uint16_t sequence = 0;
    base::Bytes payload;  // the reply's data after the 8-byte ICMP header
    uint8_t ttl = 0;
    Duration roundTrip{};  // measured with the loop's clock
  };
  using EchoCallback = std::function<void(base::Result<EchoReply> reply)>;

  // A pending echo; destroying it cancels the answer.
  class EchoRequest {
   public:
    virtual ~EchoRequest() = default;
  };

  // Opens a socket whose echoes use `identifier`. Fails with the system's error of the last kind
  // tried (EACCES / EPERM when the process may use neither). The loop must outlive the socket.
  static base::Result<std::unique_ptr<IcmpSocket>> open(RunLoop& loop, uint16_t identifier,
                                                        Mode mode = Mode::kAny);

  ~IcmpSocket();
  IcmpSocket(const IcmpSocket&) = delete;
  IcmpSocket& operator=(const IcmpSocket&) = delete;

  void setCallbacks(Callbacks callbacks);

  Kind kind() const { return kind_; }
  uint16_t identifier() const { return identifier_; }

  // Sends one ICMP message (header and data, checksum filled in by the caller) to the IPv4
  // address `to` now. Returns the number of bytes the system took; kPOSIXErrorDomain errors
  // (EBADF when closed, EAFNOSUPPORT for IPv6).
  base::Result<size_t> sendTo(std::span<const uint8_t> message, const SocketAddress& to);

  // Sends an echo request with `sequence` and `payload` to `to` and calls `callback` once, from
  // the loop: with the first matching echo reply (same sender, this identifier, this sequence,
  // valid checksum), with ETIMEDOUT after `timeout`, or with the send's error.
  [[nodiscard]] std::unique_ptr<EchoRequest> sendEcho(const SocketAddress& to, uint16_t sequence,
                                                      std::span<const uint8_t> payload,
                                                      Duration timeout, EchoCallback callback);

  // Closes the socket; no callback follows, pending echoes are dropped silently. Idempotent.
  void close();

  // The Internet checksum (RFC 1071) of `bytes`, as the 16-bit value to store big-endian.
  static uint16_t checksum(std::span<const uint8_t> bytes);
  // An ICMP echo request (type 8, code 0) with the checksum filled in.
  static base::Bytes makeEchoRequest(uint16_t identifier, uint16_t sequence,
                                     std::span<const uint8_t> payload);

 private:
  struct Pending;
  class PendingHandle;

  IcmpSocket(RunLoop& loop, int fd, Kind kind, uint16_t identifier, uint16_t kernelIdentifier);
  void onReadable();
  void matchEcho(std::span<const uint8_t> packet, const SocketAddress& from);

  RunLoop& loop_;
  int fd_;
  Kind kind_;
  uint16_t identifier_;
  uint16_t kernelIdentifier_;  // datagram sockets: the identifier the kernel puts on the wire
  Callbacks callbacks_;
  std::unique_ptr<FdWatch> watch_;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  uint64_t nextPending_ = 1;
  WeakFactory<IcmpSocket> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::platform::net
