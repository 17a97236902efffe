#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/Value.h"
#include "platform/runloop/RunLoop.h"
#include "platform/runloop/WeakFactory.h"

namespace portico::platform::net {
class Socket;
}

namespace portico::sdk::push {

class RPReceivedPacket;

// The push session's TCP connection: an IPv4 stream to the push server that writes whole packets
// from a queue, reads what has arrived and cuts it into packets by their lengths. What it holds is
// bounded: it stops reading while kReadAhead bytes wait to be cut into packets or kMaxUnsent
// packets wait to be written, and while its owner has paused receiving, so that a server sending
// faster than the owner takes packets waits in its own buffers. Every report to the delegate comes
// from a later turn of the loop, never from inside a call on the socket. Thread rule: the loop's
// thread (the push worker) only.
class RPTcpSocket {
 public:
  enum class State { kClosed = 0, kConnecting = 1, kConnected = 2 };

  // Received bytes not yet reported as packets past which nothing more is read.
  static constexpr size_t kReadAhead = 64 * 1024;
  // Packets waiting to be written past which nothing more is read or reported.
  static constexpr size_t kMaxUnsent = 64;

  // The delegate's operations; each gets the socket that reports.
  struct Delegate {
    std::function<void(RPTcpSocket&)> connectionDidSetup;
    std::function<void(RPTcpSocket&)> connectionDidClose;
    std::function<void(RPTcpSocket&, std::shared_ptr<RPReceivedPacket>)> didReceiveElement;
    std::function<void(RPTcpSocket&, const base::Bytes&)> didSendData;
    // A packet was written completely and nothing else waits, or the owner asked to hear when
    // the queue is empty (setCareAllDataSent(true)).
    std::function<void(RPTcpSocket&)> connectionSendQueueEmpty;
  };

  // A socket for `host` (dotted IPv4, "localhost" or "loopback") and `port`; nothing is opened
  // until setup(). A connection not made within `connectTimeout` is closed.
  RPTcpSocket(platform::RunLoop& loop, std::string host, uint16_t port, Delegate delegate,
              platform::Duration connectTimeout);
  ~RPTcpSocket();
  RPTcpSocket(const RPTcpSocket&) = delete;
  RPTcpSocket& operator=(const RPTcpSocket&) = delete;

  // Opens the socket and starts connecting. True when connecting or connected already; false
  // when the socket cannot be made, the host is not an address or the connect is refused at once
  // (nothing is reported then), or after close().
  bool setup();
  // Closes everything; reports connectionDidClose when a connection had been started.
  void close();
  // Queues `packet` when connected and answers whether the socket is connected; no packet while
  // connected queues nothing and still answers true.
  bool sendData(const std::optional<base::Bytes>& packet);
  // Forgets the delegate: nothing is reported afterwards, also what was already on its way. For an
  // owner that lets go of the socket.
  void clearDelegate() { delegate_ = Delegate{}; }
  // With true, the delegate hears connectionSendQueueEmpty whenever the queue runs empty.
  void setCareAllDataSent(bool care);
  bool careAllDataSent() const { return careAllDataSent_; }
  // With true, no packet is reported (also none of those already read, from the next one on) and
  // nothing more is read; with false, what waits is reported on a later turn and reading goes on.
  void setReceivePaused(bool paused);
  bool receivePaused() const { return receivePaused_; }
  // Whether the connection is being read now.
  bool isReading() const;
  // Packets waiting to be written.
  size_t unsentCount() const { return sending_.size(); }

  bool isConnected() const { return state_ == State::kConnected; }
  State connectionState() const { return state_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // The receive buffer's capacity: at least 1024 and the largest packet received so far; bounded,
  // as reading stops while kReadAhead bytes wait.
  size_t receiveBufferCapacity() const { return received_.capacity(); }

 private:
  void report(std::function<void(Delegate&, RPTcpSocket&)> call);
  void onReceived(std::span<const uint8_t> bytes);
  void onSent(uint64_t id);
  void scheduleDelivery();
  void deliverPackets();
  void updateReading();

  platform::RunLoop& loop_;
  std::string host_;
  uint16_t port_;
  Delegate delegate_;
  platform::Duration connectTimeout_;
  std::unique_ptr<platform::net::Socket> socket_;
  State state_ = State::kClosed;
  bool isSetuped_ = false;
  bool closedOnce_ = false;
  bool careAllDataSent_ = false;
  bool receivePaused_ = false;
  bool deliveryScheduled_ = false;
  base::Bytes received_;
  size_t consumed_ = 0;  // bytes at the front of received_ already reported as packets
  std::deque<std::pair<uint64_t, base::Bytes>> sending_;
  platform::WeakFactory<RPTcpSocket> alive_{this};  // ends the callbacks handed out
};

}  // namespace portico::sdk::push
