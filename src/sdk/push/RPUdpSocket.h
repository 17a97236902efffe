#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"
#include "base/Value.h"
#include "platform/net/SocketAddress.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform::net {
class Socket;
}

namespace portico::sdk::push {

// Error domains of the UDP transport's receive failures.
inline constexpr const char* kRPUdpSysErrorDomain = "udp sys error";
inline constexpr const char* kRPUdpTimeOutDomain = "udp time out";

// The push SDK's datagram transport: an IPv4 UDP socket with a first-in first-out send queue, a
// send time-out per datagram and a receive time-out. An unconnected socket (server discovery)
// takes datagrams only from the address and port it last sent to; anything else is dropped. A
// connected socket (reports) hears only its peer. Results reach the delegate from a later turn of
// the loop, except the time-outs, which are reported as they fire. Thread rule: the loop's thread
// (the push worker) only.
class RPUdpSocket {
 public:
  struct Delegate {
    std::function<void(RPUdpSocket&, const base::Bytes&)> didSendData;
    std::function<void(RPUdpSocket&, const base::Bytes&)> didNotSendData;
    std::function<void(RPUdpSocket&, const base::Bytes&)> didReceivedData;
    std::function<void(RPUdpSocket&, const base::Error&)> didNotReceivedData;
  };

  // Opens the socket; when it cannot be opened the object still exists and sends answer false.
  RPUdpSocket(platform::RunLoop& loop, Delegate delegate);
  ~RPUdpSocket();
  RPUdpSocket(const RPUdpSocket&) = delete;
  RPUdpSocket& operator=(const RPUdpSocket&) = delete;

  // Fixes the peer (dotted IPv4, "localhost" or "loopback"); false when there is no socket, it
  // is connected already or the host is not an address.
  bool connectToHost(std::string_view host, uint16_t port);
  // Queues a datagram, to `host`:`port` when both are given, else to the connected peer. A
  // time-out above 1 ms reports didNotSendData when the datagram has not gone out by then. True
  // means queued; false on a closed socket (nothing queued).
  bool sendData(const base::Bytes& data, std::string_view host, uint16_t port,
                platform::Duration timeout);
  // (Re)starts the receive timer: didNotReceivedData with kRPUdpTimeOutDomain when it fires. A
  // received datagram does not stop it.
  void receiveDataWithTimeout(platform::Duration timeout);
  void stopReceiveTimeoutTimer();
  // Forgets the delegate: nothing is reported afterwards, also what was already on its way.
  void clearDelegate() { delegate_ = Delegate{}; }
  // Closes once: queued datagrams are dropped without a report. The receive timer keeps running.
  void close();

  size_t sendQueueCount() const { return queue_.size(); }
  bool isConnected() const { return isConnected_; }

 private:
  struct Packet {
    uint64_t id = 0;
    base::Bytes buffer;
    std::unique_ptr<platform::Timer> timeoutTimer;
  };
  void post(std::function<void(Delegate&, RPUdpSocket&)> call);
  void onSent(uint64_t id);
  void onClosed(const std::optional<base::Error>& error);
  void timeoutWithUdpPacket(uint64_t id);

  platform::RunLoop& loop_;
  Delegate delegate_;
  std::unique_ptr<platform::net::Socket> socket_;
  bool isSetuped_ = true;
  bool isConnected_ = false;
  std::optional<platform::net::SocketAddress> lastDestination_;
  std::deque<Packet> queue_;
  std::unique_ptr<platform::Timer> recvTimeoutTimer_;
  platform::WeakFactory<RPUdpSocket> alive_{this};  // ends the callbacks handed out
};

// The platform address of an RPSocketAddress text (see there), or none.
std::optional<platform::net::SocketAddress> RPPlatformAddress(std::string_view host, uint16_t port);

}  // namespace portico::sdk::push
