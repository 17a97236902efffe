#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/Error.h"
#include "base/Value.h"
#include "platform/net/Resolver.h"
#include "platform/net/SocketAddress.h"

namespace portico::platform {
class RunLoop;
class Timer;
}  // namespace portico::platform

namespace portico::platform::net {
class IcmpSocket;
}  // namespace portico::platform::net

namespace portico::plugins {

// Codes of kPOSIXErrorDomain errors ZarnPing reports in its own right (the numbers of the system
// it was written for, which callers compare against); failures the system reports keep its own.
inline constexpr int64_t kZarnPingErrorBadDescriptor = 9;          // sending while not started
inline constexpr int64_t kZarnPingErrorBrokenPipe = 32;            // reading ended
inline constexpr int64_t kZarnPingErrorProtocolNotSupported = 43;  // a target that is not IPv4
inline constexpr int64_t kZarnPingErrorNoBufferSpace = 55;         // a short send without an error

class ZarnPing;

// What a ZarnPing reports. Every member is optional: an empty one is a callback the delegate does
// not take.
struct ZarnPingDelegate {
  // The socket is open; `address` is the target.
  std::function<void(ZarnPing& ping, const platform::net::SocketAddress& address)>
      didStartWithAddress;
  // Resolution or the socket failed; the ping has already stopped.
  std::function<void(ZarnPing& ping, const base::Error& error)> didFailWithError;
  std::function<void(ZarnPing& ping, const base::Bytes& packet)> didSendPacket;
  std::function<void(ZarnPing& ping, const base::Bytes& packet, const base::Error& error)>
      didFailToSendPacket;
  // A valid reply to one of this object's requests (the packet with its IPv4 header).
  std::function<void(ZarnPing& ping, const base::Bytes& packet)> didReceivePingResponsePacket;
  // Any other ICMP packet the socket received.
  std::function<void(ZarnPing& ping, const base::Bytes& packet)> didReceiveUnexpectedPacket;
};

// Sends ICMP echo requests to one IPv4 host and reports what comes back, on an ICMP socket of the
// loop it is made with (the datagram kind where the system allows it, else raw). A host is given
// by name (resolved at start; a numeric IPv4 text is taken as it stands) or by address. Delegate
// calls come from the loop, never from inside start() or sendPingWithData() except the send
// results. Thread rule: the loop's thread only. Stop it before releasing it.
class ZarnPing : public std::enable_shared_from_this<ZarnPing> {
 public:
  static std::shared_ptr<ZarnPing> zarnPingWithHostName(platform::RunLoop& loop,
                                                        std::string hostName);
  static std::shared_ptr<ZarnPing> zarnPingWithHostAddress(
      platform::RunLoop& loop, platform::net::SocketAddress hostAddress);
  ~ZarnPing();
  ZarnPing(const ZarnPing&) = delete;
  ZarnPing& operator=(const ZarnPing&) = delete;

  const std::optional<std::string>& hostName() const { return hostName_; }
  const std::optional<platform::net::SocketAddress>& hostAddress() const { return hostAddress_; }
  std::shared_ptr<ZarnPingDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ZarnPingDelegate> delegate) { delegate_ = std::move(delegate); }
  uint16_t identifier() const { return identifier_; }
  uint16_t nextSequenceNumber() const { return nextSequenceNumber_; }

  // Resolves the name if needed, then opens the socket; answers through the delegate.
  void start();
  // Sends one echo request with `data` as payload, or the default payload when absent.
  void sendPingWithData(const std::optional<base::Bytes>& data = std::nullopt);
  // Ends resolution and closes the socket; forgets an address resolved from the name.
  void stop();

  // The default payload for `sequenceNumber`: "%28zd echoes left in the channel." filled with
  // 99 − (sequenceNumber mod 100), 56 bytes.
  static base::Bytes defaultPayload(uint16_t sequenceNumber);
  // The offset of the ICMP message in a received packet (an IPv4 header of protocol ICMP leaving
  // at least 8 bytes, in at least 28 bytes), or nothing.
  static std::optional<size_t> icmpInPacket(std::span<const uint8_t> packet);
  // True when `packet` is a valid echo reply to a request of `identifier` sent before
  // `nextSequenceNumber`: ICMP as above, correct checksum, type 0 code 0, the identifier, a lower
  // sequence number.
  static bool isValidPingResponsePacket(std::span<const uint8_t> packet, uint16_t identifier,
                                        uint16_t nextSequenceNumber);

 private:
  ZarnPing(platform::RunLoop& loop, std::optional<std::string> hostName,
           std::optional<platform::net::SocketAddress> hostAddress);
  void startWithHostAddress();
  void didFail(const base::Error& error);
  void received(std::span<const uint8_t> packet);

  platform::RunLoop& loop_;
  std::optional<std::string> hostName_;
  std::optional<platform::net::SocketAddress> hostAddress_;
  std::weak_ptr<ZarnPingDelegate> delegate_;
  uint16_t identifier_;
  uint16_t nextSequenceNumber_ = 0;
  std::unique_ptr<platform::net::Resolver::Request> resolution_;  // while a name resolves
  std::unique_ptr<platform::net::IcmpSocket> socket_;
};

// A one-shot probe: answers once whether a host replied to one echo request within 1 second
// (true), or not, failed or did not resolve (false). It keeps itself alive until its time-out has
// run. Thread rule: the loop's thread only.
class ZarnPingHelper : public std::enable_shared_from_this<ZarnPingHelper> {
 public:
  using Callback = std::function<void(bool replied)>;

  static constexpr double kTimeOutSeconds = 1.0;

  // Probes `address` (a name or a numeric IPv4 text) and calls `callback` with the answer, given
  // up after `timeOutSeconds` (a test's own; kTimeOutSeconds otherwise).
  static void ping(platform::RunLoop& loop, const std::string& address, Callback callback,
                   double timeOutSeconds = kTimeOutSeconds);
  // The target form: calls `(target->*sel)(answer)` when the target still exists.
  template <typename T>
  static void ping(platform::RunLoop& loop, const std::string& address, std::weak_ptr<T> target,
                   void (T::*sel)(bool)) {
    ping(loop, address, [target = std::move(target), sel](bool answer) {
      if (auto t = target.lock()) ((*t).*sel)(answer);
    });
  }

  ZarnPingHelper(platform::RunLoop& loop, std::shared_ptr<ZarnPing> zarnPing, Callback callback,
                 double timeOutSeconds = kTimeOutSeconds);
  ~ZarnPingHelper();

  // The probe; null once the answer is delivered.
  const std::shared_ptr<ZarnPing>& zarnPing() const { return zarnPing_; }

 private:
  void go();
  void endTime();
  void deliver(bool answer);

  platform::RunLoop& loop_;
  std::shared_ptr<ZarnPing> zarnPing_;
  Callback callback_;
  std::shared_ptr<ZarnPingDelegate> delegate_;
  std::unique_ptr<platform::Timer> endTimer_;
  double timeOutSeconds_;
};

}  // namespace portico::plugins
