/*
 * Sends and receives UDP datagrams over a platform socket and passes the outcome to a delegate. An
 * accepted datagram enters queue_ under the id the platform socket gave it; it leaves when that id
 * is confirmed as sent, when its own timer fires or when the socket closes. post() carries sent,
 * received and closed reports into a later turn of the loop, while both time-outs call the
 * delegate directly. Closing is final: isSetuped_ is not set again, so connecting and sending are
 * refused from then on.
 */
#include "sdk/push/RPUdpSocket.h"

#include "platform/net/Socket.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {

namespace net = platform::net;

std::optional<net::SocketAddress> RPPlatformAddress(std::string_view host, uint16_t port) {
  std::optional<RPSockAddr> raw = RPSocketAddress(host, port);
  if (!raw) return std::nullopt;
  return net::SocketAddress::ipv4((*raw)[4], (*raw)[5], (*raw)[6], (*raw)[7], port);
}

RPUdpSocket::RPUdpSocket(platform::RunLoop& loop, Delegate delegate)
    : loop_(loop), delegate_(std::move(delegate)) {
  base::Result<std::unique_ptr<net::Socket>> made =
      net::Socket::create(loop_, net::Socket::Kind::kUdp);
  if (!made.ok()) return;
  socket_ = std::move(*made);
  net::Socket::Callbacks callbacks;
  callbacks.received = [this](std::span<const uint8_t> bytes, const net::SocketAddress& from) {
    // Discovery answers come from the server that was asked; any other sender is ignored.
    if (!isConnected_ && (!lastDestination_ || !(from == *lastDestination_))) return;
    base::Bytes copy(bytes.begin(), bytes.end());
    post([copy = std::move(copy)](Delegate& d, RPUdpSocket& s) {
      if (d.didReceivedData) d.didReceivedData(s, copy);
    });
  };
  callbacks.sent = [this](uint64_t id) { onSent(id); };
  callbacks.closed = [this](const std::optional<base::Error>& error) { onClosed(error); };
  socket_->setCallbacks(std::move(callbacks));
}

RPUdpSocket::~RPUdpSocket() {
  alive_.invalidate();
  close();
}

// The weak reference is tested before the socket is touched, so a call still waiting when the
// socket is destroyed does nothing. delegate_ is read when the call runs, which lets
// clearDelegate() silence reports already on their way.
void RPUdpSocket::post(std::function<void(Delegate&, RPUdpSocket&)> call) {
  std::weak_ptr<RPUdpSocket> alive = alive_.weak();
  loop_.post([this, alive, call = std::move(call)] {
    if (alive.lock()) call(delegate_, *this);
  });
}

bool RPUdpSocket::connectToHost(std::string_view host, uint16_t port) {
  if (!socket_ || !isSetuped_ || isConnected_) return false;
  std::optional<net::SocketAddress> address = RPPlatformAddress(host, port);
  if (!address) return false;
  if (!socket_->connect(*address, platform::seconds(1.0)).ok()) return false;
  isConnected_ = true;
  return true;
}

bool RPUdpSocket::sendData(const base::Bytes& data, std::string_view host, uint16_t port,
                           platform::Duration timeout) {
  if (!socket_ || !isSetuped_) return false;
  std::optional<net::SocketAddress> address;
  if (!host.empty() && port != 0) address = RPPlatformAddress(host, port);
  base::Result<uint64_t> id = base::Result<uint64_t>(uint64_t{0});
  if (address) {
    // Set before sending, so that the answer passes the sender check in the received callback. On
    // an unconnected socket, asking a second server shuts out a late answer from the first.
    lastDestination_ = address;
    id = socket_->sendTo(data, *address);
  } else if (isConnected_) {
    id = socket_->send(data);
  } else {
    // No destination: the datagram cannot go anywhere; it fails as a send error does.
    post([data](Delegate& d, RPUdpSocket& s) {
      s.close();
      if (d.didNotSendData) d.didNotSendData(s, data);
    });
    return true;
  }
  if (!id.ok()) return false;
  Packet packet;
  packet.id = *id;
  packet.buffer = data;
  if (timeout > platform::seconds(0.001)) {
    // The timer finds its entry by id, because positions in queue_ shift as earlier datagrams
    // leave.
    uint64_t packetId = *id;
    packet.timeoutTimer =
        loop_.postDelayed(timeout, [this, packetId] { timeoutWithUdpPacket(packetId); });
  }
  queue_.push_back(std::move(packet));
  return true;
}

void RPUdpSocket::receiveDataWithTimeout(platform::Duration timeout) {
  stopReceiveTimeoutTimer();
  recvTimeoutTimer_ = loop_.postDelayed(timeout, [this] {
    // Released after this call: the delegate may close or destroy the socket.
    loop_.deleteSoon(std::move(recvTimeoutTimer_));
    if (delegate_.didNotReceivedData) {
      delegate_.didNotReceivedData(*this, base::Error(kRPUdpTimeOutDomain, 0));
    }
  });
}

void RPUdpSocket::stopReceiveTimeoutTimer() {
  if (recvTimeoutTimer_) recvTimeoutTimer_->cancel();
  recvTimeoutTimer_.reset();
}

void RPUdpSocket::close() {
  if (!isSetuped_) return;
  isSetuped_ = false;
  queue_.clear();
  if (socket_) {
    socket_->close();
    // onClosed() calls close() from inside the socket's own callback, so the socket object must
    // outlive this call and is released later.
    loop_.deleteSoon(std::move(socket_));
  }
}

// Only the front entry is reported. With ids 7 and 8 queued, a confirmation of 8 removes that
// entry without didSendData, and 7 stays in front.
void RPUdpSocket::onSent(uint64_t id) {
  if (queue_.empty() || queue_.front().id != id) {
    // Its send time-out already reported it, or a later one went: forget it quietly.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id == id) {
        queue_.erase(it);
        break;
      }
    }
    return;
  }
  base::Bytes buffer = std::move(queue_.front().buffer);
  queue_.pop_front();
  post([buffer = std::move(buffer)](Delegate& d, RPUdpSocket& s) {
    if (d.didSendData) d.didSendData(s, buffer);
  });
}

void RPUdpSocket::onClosed(const std::optional<base::Error>& error) {
  int code = error ? static_cast<int>(error->code()) : 0;
  std::optional<base::Bytes> failed;
  // Taken before close() empties the queue. Only the oldest waiting datagram is reported as
  // failed, and any behind it go without a report; with none waiting, the delegate gets a receive
  // error instead.
  if (!queue_.empty()) failed = std::move(queue_.front().buffer);
  close();
  if (failed) {
    post([failed = std::move(*failed)](Delegate& d, RPUdpSocket& s) {
      if (d.didNotSendData) d.didNotSendData(s, failed);
    });
  } else {
    post([code](Delegate& d, RPUdpSocket& s) {
      if (d.didNotReceivedData) d.didNotReceivedData(s, base::Error(kRPUdpSysErrorDomain, code));
    });
  }
}

void RPUdpSocket::timeoutWithUdpPacket(uint64_t id) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->id != id) continue;
    base::Bytes buffer = std::move(it->buffer);
    // The timer is the one running now: release it after this call.
    loop_.deleteSoon(std::move(it->timeoutTimer));
    // The entry goes before the delegate is called, since the delegate may itself change the
    // queue. A later confirmation of this id then finds nothing in onSent().
    queue_.erase(it);
    if (delegate_.didNotSendData) delegate_.didNotSendData(*this, buffer);
    return;
  }
}

}  // namespace portico::sdk::push
