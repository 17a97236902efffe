#include "sdk/push/RPTcpSocket.h"

#include <algorithm>
#include <cstring>

#include "platform/net/Socket.h"
#include "sdk/push/RPPacket.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {

namespace net = platform::net;

RPTcpSocket::RPTcpSocket(platform::RunLoop& loop, std::string host, uint16_t port,
                         Delegate delegate, platform::Duration connectTimeout)
    : loop_(loop),
      host_(std::move(host)),
      port_(port),
      delegate_(std::move(delegate)),
      connectTimeout_(connectTimeout) {
  received_.reserve(1024);
}

RPTcpSocket::~RPTcpSocket() {
  alive_.invalidate();
  if (socket_) socket_->close();
}

void RPTcpSocket::report(std::function<void(Delegate&, RPTcpSocket&)> call) {
  std::weak_ptr<RPTcpSocket> alive = alive_.weak();
  loop_.post([this, alive, call = std::move(call)] {
    if (alive.lock()) call(delegate_, *this);
  });
}

bool RPTcpSocket::setup() {
  if (state_ != State::kClosed) return true;
  if (isSetuped_ || closedOnce_) return false;
  std::optional<RPSockAddr> raw = RPSocketAddress(host_, port_);
  if (!raw) return false;
  uint32_t hostOrder = static_cast<uint32_t>((*raw)[4]) << 24 |
                       static_cast<uint32_t>((*raw)[5]) << 16 |
                       static_cast<uint32_t>((*raw)[6]) << 8 | (*raw)[7];
  base::Result<std::unique_ptr<net::Socket>> made =
      net::Socket::create(loop_, net::Socket::Kind::kTcp);
  if (!made.ok()) return false;
  socket_ = std::move(*made);
  net::Socket::Callbacks callbacks;
  callbacks.connected = [this] {
    if (state_ != State::kConnecting) return;
    state_ = State::kConnected;
    report([](Delegate& d, RPTcpSocket& s) {
      if (d.connectionDidSetup) d.connectionDidSetup(s);
    });
  };
  callbacks.received = [this](std::span<const uint8_t> bytes, const net::SocketAddress&) {
    onReceived(bytes);
  };
  callbacks.sent = [this](uint64_t id) { onSent(id); };
  callbacks.closed = [this](const std::optional<base::Error>&) { close(); };
  socket_->setCallbacks(std::move(callbacks));
  updateReading();
  if (!socket_->connect(net::SocketAddress::ipv4(hostOrder, port_), connectTimeout_).ok()) {
    socket_.reset();
    return false;
  }
  isSetuped_ = true;
  state_ = State::kConnecting;
  return true;
}

void RPTcpSocket::close() {
  if (!isSetuped_) return;
  isSetuped_ = false;
  closedOnce_ = true;
  if (socket_) {
    socket_->close();
    // close() may run inside the socket's own callback: release it after this turn.
    loop_.deleteSoon(std::move(socket_));
  }
  received_.clear();
  consumed_ = 0;
  sending_.clear();
  if (state_ != State::kClosed) {
    state_ = State::kClosed;
    report([](Delegate& d, RPTcpSocket& s) {
      if (d.connectionDidClose) d.connectionDidClose(s);
    });
  }
}

bool RPTcpSocket::sendData(const std::optional<base::Bytes>& packet) {
  if (state_ != State::kConnected) return false;
  if (!packet || packet->empty()) return true;
  base::Result<uint64_t> id = socket_->send(*packet);
  if (!id.ok()) return false;
  sending_.emplace_back(*id, *packet);
  updateReading();
  return true;
}

void RPTcpSocket::setCareAllDataSent(bool care) {
  careAllDataSent_ = care;
  if (care && state_ == State::kConnected && sending_.empty()) {
    report([](Delegate& d, RPTcpSocket& s) {
      // Asked again later only while the owner still cares and nothing was queued meanwhile.
      if (s.careAllDataSent_ && s.sending_.empty() && s.isConnected() &&
          d.connectionSendQueueEmpty) {
        d.connectionSendQueueEmpty(s);
      }
    });
  }
}

void RPTcpSocket::onReceived(std::span<const uint8_t> bytes) {
  // A read takes whatever has arrived; the packets in it are cut off and reported on a later turn.
  received_.insert(received_.end(), bytes.begin(), bytes.end());
  scheduleDelivery();
  updateReading();
}

void RPTcpSocket::setReceivePaused(bool paused) {
  if (receivePaused_ == paused) return;
  receivePaused_ = paused;
  if (!paused) scheduleDelivery();
  updateReading();
}

bool RPTcpSocket::isReading() const { return socket_ && !socket_->readPaused(); }

void RPTcpSocket::updateReading() {
  if (!socket_) return;
  socket_->setReadPaused(receivePaused_ || received_.size() - consumed_ >= kReadAhead ||
                         sending_.size() >= kMaxUnsent);
}

void RPTcpSocket::scheduleDelivery() {
  if (deliveryScheduled_) return;
  deliveryScheduled_ = true;
  loop_.post([this, alive = alive_.weak()] {
    if (alive.lock()) deliverPackets();
  });
}

void RPTcpSocket::deliverPackets() {
  deliveryScheduled_ = false;
  std::weak_ptr<RPTcpSocket> alive = alive_.weak();
  // Every whole packet is cut off by its length (at least the six bytes of a header) and reported
  // in order, until the owner pauses or the answers to write pile up; the rest waits. The
  // delegate may close or release the socket at any one of them, which ends the rest.
  while (!receivePaused_ && isSetuped_ && sending_.size() < kMaxUnsent &&
         received_.size() - consumed_ >= 6) {
    std::span<const uint8_t> rest(received_.data() + consumed_, received_.size() - consumed_);
    size_t length = std::max<size_t>(6, static_cast<size_t>(rest[0] << 8 | rest[1]));
    if (rest.size() < length) break;
    consumed_ += length;
    std::shared_ptr<RPReceivedPacket> packet =
        RPReceivedPacket::packetWithBuffer(rest.first(length), static_cast<uint16_t>(length));
    if (!packet || !delegate_.didReceiveElement) continue;
    delegate_.didReceiveElement(*this, std::move(packet));
    if (!alive.lock()) return;
  }
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
  updateReading();
}

void RPTcpSocket::onSent(uint64_t id) {
  if (sending_.empty() || sending_.front().first != id) return;
  base::Bytes packet = std::move(sending_.front().second);
  sending_.pop_front();
  // Below the bound again: the packets read meanwhile go on.
  if (sending_.size() + 1 == kMaxUnsent) scheduleDelivery();
  updateReading();
  report([packet = std::move(packet), alive = alive_.weak()](Delegate& d, RPTcpSocket& s) {
    if (d.didSendData) d.didSendData(s, packet);
    // The delegate may have closed or released the socket meanwhile.
    if (!alive.lock()) return;
    if (s.sending_.empty() && s.isConnected() && s.delegate_.connectionSendQueueEmpty) {
      s.delegate_.connectionSendQueueEmpty(s);
    }
  });
}

}  // namespace portico::sdk::push
