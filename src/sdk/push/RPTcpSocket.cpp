#include "sdk/push/RPTcpSocket.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
  // A read takes whatever has arrived: every whole packet in it is cut off by its length (at least
  // the six bytes of a header) and the rest waits for more.
  received_.insert(received_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  std::vector<std::shared_ptr<RPReceivedPacket>> packets;
  while (received_.size() - at >= 6) {
    std::span<const uint8_t> rest(received_.data() + at, received_.size() - at);
    size_t length = std::max<size_t>(6, static_cast<size_t>(rest[0] << 8 | rest[1]));
    if (rest.size() < length) break;
    at += length;
    std::shared_ptr<RPReceivedPacket> packet =
        RPReceivedPacket::packetWithBuffer(rest.first(length), static_cast<uint16_t>(length));
    if (packet) packets.push_back(std::move(packet));
  }
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(at));
  if (packets.empty()) return;
  // The packets of one read go in one report, in order; the delegate may close or release the
  // socket at any one of them, which ends the rest.
  report([packets = std::move(packets), alive = alive_.weak()](Delegate& d, RPTcpSocket& s) {
    for (const auto& packet : packets) {
      if (!alive.lock() || !d.didReceiveElement) return;
      d.didReceiveElement(s, packet);
    }
  });
}

void RPTcpSocket::onSent(uint64_t id) {
  if (sending_.empty() || sending_.front().first != id) return;
  base::Bytes packet = std::move(sending_.front().second);
  sending_.pop_front();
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
