/*
 * Sends ICMP echo requests to one IPv4 host, checks what comes back, and builds a one-shot probe
 * on top. ZarnPing goes from start(), through name resolution if needed, to an open socket, then
 * waits for sendPingWithData(); incoming packets pass through received(), which sorts valid
 * replies from the rest. The identifier and the sequence counter tie a reply to this object's
 * requests. ZarnPingHelper sends one ping once started, and whichever of reply, failure or
 * time-out comes first settles the answer in deliver().
 */
#include "plugins/utility/ZarnPing.h"

#include <cstdio>

#include "platform/crypto/Random.h"
#include "platform/net/IcmpSocket.h"
#include "platform/net/Socket.h"
#include "platform/runloop/RunLoop.h"

namespace portico::plugins {

using platform::net::IcmpSocket;
using platform::net::SocketAddress;

namespace {

constexpr size_t kMinimumReplyLength = 28;  // an IPv4 header without options and an ICMP header
constexpr size_t kIcmpHeaderLength = 8;
constexpr uint8_t kProtocolICMP = 1;
constexpr uint8_t kEchoReply = 0;

// Reads a big-endian field whatever the host's byte order: the bytes 0x12 0x34 give 0x1234.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

base::Error posixError(int64_t code) { return base::Error(platform::net::kPOSIXErrorDomain, code); }

// A resolution failure as this class reports it: kNetworkErrorDomain with the resolver's code (1:
// no address, 2: anything else) and its getaddrinfo code when it gave one.
base::Error resolutionError(const base::Error& error) {
  if (error.domain() == platform::net::kNetworkErrorDomain) return error;
  return base::Error(platform::net::kNetworkErrorDomain, platform::net::kHostErrorUnknown,
                     error.userInfo());
}

}  // namespace

std::shared_ptr<ZarnPing> ZarnPing::zarnPingWithHostName(platform::RunLoop& loop,
                                                         std::string hostName) {
  // Plain new, because make_shared cannot reach the private constructor. The object must be owned
  // by a shared_ptr from the start, since its methods call shared_from_this().
  return std::shared_ptr<ZarnPing>(new ZarnPing(loop, std::move(hostName), std::nullopt));
}

std::shared_ptr<ZarnPing> ZarnPing::zarnPingWithHostAddress(platform::RunLoop& loop,
                                                            SocketAddress hostAddress) {
  return std::shared_ptr<ZarnPing>(new ZarnPing(loop, std::nullopt, std::move(hostAddress)));
}

// The factories give exactly one of name and address; start() relies on this when it dereferences
// hostName_ without an address.
ZarnPing::ZarnPing(platform::RunLoop& loop, std::optional<std::string> hostName,
                   std::optional<SocketAddress> hostAddress)
    : loop_(loop),
      hostName_(std::move(hostName)),
      hostAddress_(std::move(hostAddress)),
      identifier_(static_cast<uint16_t>(platform::crypto::randomUInt32() & 0xFFFF)) {}

// stop() makes no delegate call and takes no shared reference, so it can run here, where
// shared_from_this() would throw.
ZarnPing::~ZarnPing() { stop(); }

void ZarnPing::start() {
  if (hostAddress_) {
    startWithHostAddress();
    return;
  }
  // A sweep starts hundreds of probes at once: a numeric address needs no resolver thread.
  if (auto numeric = SocketAddress::parse(*hostName_); numeric && numeric->isIPv4()) {
    hostAddress_ = *numeric;
    startWithHostAddress();
    return;
  }
  // Held weakly, so a pending resolution does not keep an abandoned ping alive.
  std::weak_ptr<ZarnPing> weak = weak_from_this();
  resolution_ = platform::net::Resolver::resolve(
      loop_, *hostName_, 0, platform::net::Resolver::Family::kIPv4,
      [weak](base::Result<std::vector<SocketAddress>> addresses) {
        auto self = weak.lock();
        if (!self) return;
        self->resolution_.reset();  // answered: nothing left to cancel
        if (!addresses.ok()) {
          self->didFail(resolutionError(addresses.error()));
          return;
        }
        // The first IPv4 address wins and the others are not tried; a list without one is reported
        // as host not found.
        for (const SocketAddress& address : *addresses) {
          if (address.isIPv4()) {
            self->hostAddress_ = address;
            self->startWithHostAddress();
            return;
          }
        }
        self->didFail(
            base::Error(platform::net::kNetworkErrorDomain, platform::net::kHostErrorHostNotFound));
      });
}

void ZarnPing::startWithHostAddress() {
  // Only an address given at construction can fail this test, as both name paths have already
  // picked IPv4.
  if (!hostAddress_->isIPv4()) {
    didFail(posixError(kZarnPingErrorProtocolNotSupported));
    return;
  }
  auto socket = IcmpSocket::open(loop_, identifier_, IcmpSocket::Mode::kAny);
  if (!socket.ok()) {
    didFail(socket.error());
    return;
  }
  // The socket is stored and its callbacks are set before the delegate hears of the start, because
  // the delegate may send at once, as ZarnPingHelper does.
  socket_ = std::move(*socket);
  std::weak_ptr<ZarnPing> weak = weak_from_this();
  socket_->setCallbacks(
      {.received =
           [weak](std::span<const uint8_t> packet, const SocketAddress&) {
             if (auto self = weak.lock()) self->received(packet);
           },
       .failed =
           [weak](const base::Error& error) {
             if (auto self = weak.lock()) {
               // Code 0 names no cause, so it is reported as a broken pipe (32).
               self->didFail(error.code() == 0 ? posixError(kZarnPingErrorBrokenPipe) : error);
             }
           }});
  auto keep = shared_from_this();
  if (auto d = delegate(); d && d->didStartWithAddress)
    d->didStartWithAddress(*this, *hostAddress_);
}

void ZarnPing::didFail(const base::Error& error) {
  // Alive until the delegate call has returned, whoever drops the last reference meanwhile.
  auto keep = shared_from_this();
  // Stopping comes first, so that a start() made by the delegate from its callback is not undone
  // here.
  stop();
  if (auto d = delegate(); d && d->didFailWithError) d->didFailWithError(*this, error);
}

void ZarnPing::sendPingWithData(const std::optional<base::Bytes>& data) {
  auto keep = shared_from_this();
  // Data that is present but empty sends an empty payload; only absent data brings in the default.
  base::Bytes payload = data ? *data : defaultPayload(nextSequenceNumber_);
  base::Bytes packet = IcmpSocket::makeEchoRequest(identifier_, nextSequenceNumber_, payload);
  // Before the socket is open, or after stop(), this becomes a failed send with code 9 and takes
  // the same reporting path as a real one.
  base::Result<size_t> sent = socket_ && hostAddress_
                                  ? socket_->sendTo(packet, *hostAddress_)
                                  : base::Result<size_t>(posixError(kZarnPingErrorBadDescriptor));
  // Counted before the delegate is called, so a ping sent from inside that callback gets a number
  // of its own.
  ++nextSequenceNumber_;  // also after a failed send
  auto d = delegate();
  if (sent.ok() && *sent == packet.size()) {
    if (d && d->didSendPacket) d->didSendPacket(*this, packet);
    return;
  }
  base::Error error = sent.ok() ? posixError(kZarnPingErrorNoBufferSpace) : sent.error();
  if (d && d->didFailToSendPacket) d->didFailToSendPacket(*this, packet, error);
}

void ZarnPing::received(std::span<const uint8_t> packet) {
  auto keep = shared_from_this();
  auto d = delegate();
  if (!d) return;
  // An owned copy, since a delegate that stops the ping destroys the socket that handed over the
  // span.
  base::Bytes bytes(packet.begin(), packet.end());
  if (isValidPingResponsePacket(packet, identifier_, nextSequenceNumber_)) {
    if (d->didReceivePingResponsePacket) d->didReceivePingResponsePacket(*this, bytes);
  } else if (d->didReceiveUnexpectedPacket) {
    d->didReceiveUnexpectedPacket(*this, bytes);
  }
}

void ZarnPing::stop() {
  resolution_.reset();
  socket_.reset();  // also from inside its own callback
  // A named host is resolved again at the next start; an address given at construction stays, as
  // nothing could bring it back.
  if (hostName_) hostAddress_.reset();
}

base::Bytes ZarnPing::defaultPayload(uint16_t sequenceNumber) {
  char text[64];
  // Sequence 0 gives 99, 37 gives 62, and 100 gives 99 again. The 28-wide number and 28 characters
  // of text make 56 bytes, and n leaves out the terminating null.
  int n = std::snprintf(text, sizeof text, "%28d echoes left in the channel.",
                        99 - static_cast<int>(sequenceNumber % 100));
  return base::Bytes(text, text + n);
}

std::optional<size_t> ZarnPing::icmpInPacket(std::span<const uint8_t> packet) {
  // This length test must come first, because the next one reads bytes 0 and 9.
  if (packet.size() < kMinimumReplyLength) return std::nullopt;
  if ((packet[0] >> 4) != 4 || packet[9] != kProtocolICMP) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives offset 20, 0x46 gives 24. With 24 the packet
  // needs 32 bytes, so one of 28 passes the first test and is refused below.
  size_t offset = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (packet.size() < offset + kIcmpHeaderLength) return std::nullopt;
  return offset;
}

bool ZarnPing::isValidPingResponsePacket(std::span<const uint8_t> packet, uint16_t identifier,
                                         uint16_t nextSequenceNumber) {
  std::optional<size_t> offset = icmpInPacket(packet);
  if (!offset) return false;
  // A copy, because the checksum is computed with its own field set to zero and the packet is
  // read-only; the stored value is read before that.
  base::Bytes icmp(packet.begin() + static_cast<std::ptrdiff_t>(*offset), packet.end());
  uint16_t stored = read16(&icmp[2]);
  icmp[2] = icmp[3] = 0;
  if (stored != IcmpSocket::checksum(icmp)) return false;
  if (icmp[0] != kEchoReply || icmp[1] != 0) return false;
  if (read16(&icmp[4]) != identifier) return false;
  // With a next number of 3, replies 0, 1 and 2 pass; before the first send none does.
  return read16(&icmp[6]) < nextSequenceNumber;
}

// --- ZarnPingHelper ---

void ZarnPingHelper::ping(platform::RunLoop& loop, const std::string& address, Callback callback,
                          double timeOutSeconds) {
  auto helper = std::make_shared<ZarnPingHelper>(
      loop, ZarnPing::zarnPingWithHostName(loop, address), std::move(callback), timeOutSeconds);
  helper->go();
}

ZarnPingHelper::ZarnPingHelper(platform::RunLoop& loop, std::shared_ptr<ZarnPing> zarnPing,
                               Callback callback, double timeOutSeconds)
    : loop_(loop),
      zarnPing_(std::move(zarnPing)),
      callback_(std::move(callback)),
      delegate_(std::make_shared<ZarnPingDelegate>()),
      timeOutSeconds_(timeOutSeconds) {}

ZarnPingHelper::~ZarnPingHelper() {
  // Still set only when no answer was delivered, since deliver() takes the probe away.
  if (zarnPing_) zarnPing_->stop();
}

void ZarnPingHelper::go() {
  // The helper owns the delegate, so a strong reference in these handlers would form a cycle and
  // neither would be freed.
  std::weak_ptr<ZarnPingHelper> weak = weak_from_this();
  delegate_->didStartWithAddress = [](ZarnPing& ping, const SocketAddress&) {
    ping.sendPingWithData();
  };
  delegate_->didReceivePingResponsePacket = [weak](ZarnPing&, const base::Bytes&) {
    if (auto self = weak.lock()) self->deliver(true);
  };
  delegate_->didFailWithError = [weak](ZarnPing&, const base::Error&) {
    if (auto self = weak.lock()) self->deliver(false);
  };
  delegate_->didFailToSendPacket = [weak](ZarnPing&, const base::Bytes&, const base::Error&) {
    if (auto self = weak.lock()) self->deliver(false);
  };
  // The ping holds its delegate weakly; delegate_ is what keeps the handlers alive.
  zarnPing_->setDelegate(delegate_);
  // The scheduled call keeps the helper alive until it has run.
  endTimer_ = loop_.postDelayed(platform::seconds(timeOutSeconds_),
                                [self = shared_from_this()] { self->endTime(); });
  // With a numeric address, a socket that does not open is reported from inside this call, and
  // zarnPing_ is then already null on return. The time-out is therefore set up before it, and
  // nothing uses the probe after it.
  zarnPing_->start();
}

// An early answer does not cancel the timer: after a reply at 0.2 s this still runs at 1 s, finds
// no probe and only lets go of the helper.
void ZarnPingHelper::endTime() {
  if (zarnPing_) deliver(false);
}

void ZarnPingHelper::deliver(bool answer) {
  // A null probe marks the answer as given, so later events change nothing.
  if (!zarnPing_) return;
  auto keep = shared_from_this();
  // Taken out before the callback runs, so an event raised meanwhile finds null and cannot answer
  // twice.
  std::shared_ptr<ZarnPing> probe = std::move(zarnPing_);
  probe->stop();
  if (callback_) callback_(answer);
}

}  // namespace portico::plugins
