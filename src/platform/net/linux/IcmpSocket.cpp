/*
 * Sends IPv4 ICMP echoes and matches replies to them, over a datagram ICMP socket or a raw one.
 * Both kinds hand packets on in one form, an IPv4 header followed by the ICMP message; for
 * datagram sockets the header is rebuilt here. Each echo waits in pending_ under its own id until
 * a reply, time-out, send failure, dropped handle or close() removes it. Whichever comes first
 * takes the entry out, so a callback runs at most once.
 */
#include "platform/net/IcmpSocket.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/net/Socket.h"
#include "platform/net/linux/Sockaddr.h"

namespace portico::platform::net {
namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr size_t kIpHeaderLength = 20;
constexpr size_t kIcmpHeaderLength = 8;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

int openSocket(int type) {
  return ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
}

}  // namespace

// One echo awaiting its end. Shared ownership lets the code that ends it erase the map entry first
// and still use the callback and timer.
struct IcmpSocket::Pending {
  SocketAddress to;
  uint16_t sequence = 0;
  TimePoint sentAt;
  EchoCallback callback;
  std::unique_ptr<Timer> timer;
};

// Destroying the handle cancels the echo without running its callback. It holds the id, not the
// entry, so a handle that outlives its echo finds nothing and does nothing.
class IcmpSocket::PendingHandle : public IcmpSocket::EchoRequest {
 public:
  PendingHandle(IcmpSocket* socket, uint64_t id)
      : socket_(socket), alive_(socket->alive_.weak()), id_(id) {}
  ~PendingHandle() override {
    // socket_ is a plain pointer, so this check must come before it is used.
    if (alive_.expired()) return;
    auto it = socket_->pending_.find(id_);
    if (it == socket_->pending_.end()) return;
    auto pending = it->second;
    socket_->pending_.erase(it);
    if (pending->timer) pending->timer->cancel();
  }

 private:
  IcmpSocket* socket_;
  std::weak_ptr<IcmpSocket> alive_;
  uint64_t id_;
};

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in, and the
// result is inverted. The words 0800, 0000, 1234 and 0001 add up to 1A35, giving E5CA. Run over
// data that already holds its correct checksum, it returns 0, which is how matchEcho() verifies a
// message.
uint16_t IcmpSocket::checksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += read16(&bytes[i]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
  sum = (sum >> 16) + (sum & 0xFFFF);
  // The first fold can carry again: 1FFFF becomes 10000, and this step brings the 1 back into the
  // low 16 bits.
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

base::Bytes IcmpSocket::makeEchoRequest(uint16_t identifier, uint16_t sequence,
                                        std::span<const uint8_t> payload) {
  base::Bytes packet(kIcmpHeaderLength + payload.size(), 0);
  packet[0] = kEchoRequest;
  write16(&packet[4], identifier);
  write16(&packet[6], sequence);
  std::copy(payload.begin(), payload.end(), packet.begin() + kIcmpHeaderLength);
  // Must come last, while the checksum field is still zero, because the sum covers the whole
  // message.
  write16(&packet[2], checksum(packet));
  return packet;
}

// With Mode::kAny the datagram socket is tried first and the raw one only if that fails. When both
// fail, the caller gets the error of the raw attempt.
base::Result<std::unique_ptr<IcmpSocket>> IcmpSocket::open(RunLoop& loop, uint16_t identifier,
                                                           Mode mode) {
  int error = EPERM;
  if (mode == Mode::kAny || mode == Mode::kDatagram) {
    int fd = openSocket(SOCK_DGRAM);
    if (fd >= 0) {
      // The kernel gives the socket an identifier of its own, unique among its ping sockets
      // (asking for ours would let two sockets share one, and replies reach only one of them);
      // replies are translated back to ours.
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = errno;
        ::close(fd);
        fd = -1;
      }
      if (fd >= 0) {
        // The bind left the port at zero, so the kernel chose the identifier; it is read back from
        // the port field, in network order.
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        int one = 1;
        // A datagram socket delivers no IP header, so the TTL and destination are requested as
        // control messages for onReadable() to put into the rebuilt one.
        setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        return std::unique_ptr<IcmpSocket>(
            new IcmpSocket(loop, fd, Kind::kDatagram, identifier, ntohs(bound.sin_port)));
      }
    } else {
      error = errno;
    }
  }
  if (mode == Mode::kAny || mode == Mode::kRaw) {
    int fd = openSocket(SOCK_RAW);
    if (fd >= 0) {
      // Raw sockets send the identifier as given, so both identifiers are equal and nothing needs
      // translating.
      return std::unique_ptr<IcmpSocket>(
          new IcmpSocket(loop, fd, Kind::kRaw, identifier, identifier));
    }
    error = errno;
  }
  return posixError(error);
}

IcmpSocket::IcmpSocket(RunLoop& loop, int fd, Kind kind, uint16_t identifier,
                       uint16_t kernelIdentifier)
    : loop_(loop),
      fd_(fd),
      kind_(kind),
      identifier_(identifier),
      kernelIdentifier_(kernelIdentifier) {
  watch_ = loop_.watchFd(fd_, kReadable, [this](unsigned) { onReadable(); });
}

IcmpSocket::~IcmpSocket() { close(); }

void IcmpSocket::setCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }

// Drops the waiting echoes without calling their callbacks. The watch goes before the descriptor
// is closed, so the loop does not watch a number the system may reuse. A second call finds nothing
// left to do.
void IcmpSocket::close() {
  watch_.reset();
  for (auto& [id, pending] : pending_) {
    if (pending->timer) {
      pending->timer->cancel();
      loop_.deleteSoon(std::move(pending->timer));
    }
  }
  pending_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// The socket is non-blocking, so a full send buffer comes back as an error instead of a wait.
base::Result<size_t> IcmpSocket::sendTo(std::span<const uint8_t> message, const SocketAddress& to) {
  if (fd_ < 0) return posixError(EBADF);
  if (!to.isIPv4()) return posixError(EAFNOSUPPORT);
  sockaddr_storage storage;
  socklen_t length = linux_impl::toSockaddr(to, storage);
  ssize_t n;
  do {
    n = ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&storage),
                 length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return posixError(errno);
  return static_cast<size_t>(n);
}

// The caller must keep the returned handle for as long as it wants the answer, since dropping it
// cancels the echo.
std::unique_ptr<IcmpSocket::EchoRequest> IcmpSocket::sendEcho(const SocketAddress& to,
                                                              uint16_t sequence,
                                                              std::span<const uint8_t> payload,
                                                              Duration timeout,
                                                              EchoCallback callback) {
  uint64_t id = nextPending_++;
  auto pending = std::make_shared<Pending>();
  pending->to = to;
  pending->sequence = sequence;
  pending->sentAt = loop_.now();
  pending->callback = std::move(callback);
  pending_[id] = pending;
  auto handle = std::make_unique<PendingHandle>(this, id);

  // Both the failure and the time-out end the echo from the loop, never inside this call.
  auto finishWith = [this, id](base::Error error) {
    auto it = pending_.find(id);
    // The echo has already ended or been cancelled, so its callback must not run.
    if (it == pending_.end()) return;
    auto done = it->second;
    // Erased before the callback, which may then send another echo or destroy the socket; nothing
    // here touches the socket afterwards.
    pending_.erase(it);
    if (done->timer) {
      done->timer->cancel();
      // This may be running inside that very timer's callback, so its deletion is left to the
      // loop.
      loop_.deleteSoon(std::move(done->timer));
    }
    done->callback(std::move(error));
  };
  base::Bytes packet = makeEchoRequest(identifier_, sequence, payload);
  auto sent = sendTo(packet, to);
  if (!sent.ok() || *sent != packet.size()) {
    // A partly sent packet counts as a failure too, reported as EMSGSIZE.
    base::Error error = sent.ok() ? posixError(EMSGSIZE) : sent.error();
    std::weak_ptr<IcmpSocket> alive = alive_.weak();
    // The socket may be gone when the posted task runs, so the task checks before using it.
    loop_.post([alive, finishWith, error] {
      if (!alive.expired()) finishWith(error);
    });
    return handle;
  }
  // Needs no such check: the timer belongs to the entry, and close() cancels it.
  pending->timer = loop_.postDelayed(timeout, [finishWith] { finishWith(posixError(ETIMEDOUT)); });
  return handle;
}

// Reads one packet per call, brings it into the common form, offers it to the received callback
// and then looks for a waiting echo.
void IcmpSocket::onReadable() {
  uint8_t buffer[65536];
  uint8_t* data = buffer + kIpHeaderLength;  // room to put a header in front (datagram kind)
  size_t room = sizeof buffer - kIpHeaderLength;
  sockaddr_in from{};
  alignas(cmsghdr) uint8_t control[256];
  // A raw socket delivers the IP header itself and fills the buffer from the start; a datagram
  // socket's data begins 20 bytes in.
  iovec iov{kind_ == Kind::kRaw ? buffer : data, kind_ == Kind::kRaw ? sizeof buffer : room};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    base::Error error = posixError(errno);
    // Any other error ends the socket. It is closed before the owner is told, and waiting echoes
    // are dropped without their own callbacks.
    close();
    if (callbacks_.failed) callbacks_.failed(error);
    return;
  }
  auto sender = linux_impl::fromSockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen)
                    .value_or(SocketAddress());
  std::span<const uint8_t> packet;
  if (kind_ == Kind::kRaw) {
    packet = std::span<const uint8_t>(buffer, static_cast<size_t>(n));
  } else {
    // Used when the control messages are absent; the destination then stays all zero.
    uint8_t ttl = 64;
    in_addr destination{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP) continue;
      if (c->cmsg_type == IP_TTL) {
        int value;
        std::memcpy(&value, CMSG_DATA(c), sizeof value);
        ttl = static_cast<uint8_t>(value);
      } else if (c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        destination = info.ipi_addr;
      }
    }
    // The kernel answers echoes with its own identifier; give the owner back the one it sent,
    // adjusting the checksum by the difference (RFC 1624) so a good packet stays good.
    if (n >= static_cast<ssize_t>(kIcmpHeaderLength) && data[0] == kEchoReply &&
        read16(&data[4]) == kernelIdentifier_ && kernelIdentifier_ != identifier_) {
      // With kernel identifier 0005, ours 1234 and checksum FFF9: 0006 + FFFA + 1234 = 11234,
      // which folds to 1235 and inverts to EDCA. That equals a fresh checksum over the changed
      // message.
      uint32_t sum = static_cast<uint16_t>(~read16(&data[2]));
      sum += static_cast<uint16_t>(~kernelIdentifier_);
      sum += identifier_;
      sum = (sum >> 16) + (sum & 0xFFFF);
      sum += sum >> 16;
      write16(&data[2], static_cast<uint16_t>(~sum));
      write16(&data[4], identifier_);
    }
    size_t total = kIpHeaderLength + static_cast<size_t>(n);
    uint8_t* ip = buffer;
    std::memset(ip, 0, kIpHeaderLength);
    // Version 4 in the high half and a header length of five 4-byte words, 20 bytes, in the low
    // half.
    ip[0] = 0x45;
    write16(&ip[2], static_cast<uint16_t>(total));
    ip[8] = ttl;
    ip[9] = IPPROTO_ICMP;
    std::memcpy(&ip[12], &from.sin_addr, 4);
    std::memcpy(&ip[16], &destination, 4);
    // Computed after the other fields are set and while its own field is still zero.
    write16(&ip[10], checksum(std::span<const uint8_t>(ip, kIpHeaderLength)));
    packet = std::span<const uint8_t>(buffer, total);
  }
  // The received callback may close or even destroy the socket, so the weak pointer is tested
  // before any member is read.
  std::weak_ptr<IcmpSocket> alive = alive_.weak();
  if (callbacks_.received) {
    callbacks_.received(packet, sender);
    if (alive.expired() || fd_ < 0) return;
  }
  matchEcho(packet, sender);
}

// Ends the waiting echo that this packet answers. Anything that is not an intact echo reply with
// our identifier is ignored, as is a reply that no entry waits for.
void IcmpSocket::matchEcho(std::span<const uint8_t> packet, const SocketAddress& from) {
  if (pending_.empty() || packet.size() < kIpHeaderLength) return;
  if ((packet[0] >> 4) != 4 || packet[9] != IPPROTO_ICMP) return;
  // The low half of the first byte counts 4-byte words, so 5 means 20 bytes and 15 means 60; this
  // steps over any IP options.
  size_t offset = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (offset < kIpHeaderLength || packet.size() < offset + kIcmpHeaderLength) return;
  std::span<const uint8_t> icmp = packet.subspan(offset);
  if (icmp[0] != kEchoReply || icmp[1] != 0 || checksum(icmp) != 0) return;
  if (read16(&icmp[4]) != identifier_) return;
  uint16_t sequence = read16(&icmp[6]);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    auto pending = it->second;
    // The sequence alone is not enough, because echoes to different hosts may share one.
    if (pending->sequence != sequence || pending->to.ipv4HostOrder() != from.ipv4HostOrder()) {
      continue;
    }
    // Erased before the callback, which may change pending_; the loop returns without using the
    // iterator again.
    pending_.erase(it);
    if (pending->timer) {
      pending->timer->cancel();
      loop_.deleteSoon(std::move(pending->timer));
    }
    EchoReply reply;
    reply.from = from;
    reply.sequence = sequence;
    reply.payload.assign(icmp.begin() + kIcmpHeaderLength, icmp.end());
    reply.ttl = packet[8];
    reply.roundTrip = loop_.now() - pending->sentAt;
    pending->callback(std::move(reply));
    return;
  }
}

}  // namespace portico::platform::net
