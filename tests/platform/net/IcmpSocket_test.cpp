#include "platform/net/IcmpSocket.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/ByteView.h"
#include "platform/net/Socket.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/Assertions.h"
#include "tests/support/NetNamespace.h"

namespace portico::platform::net {
namespace {

using Answer = base::Result<IcmpSocket::EchoReply>;

using base::bytesOf;

TEST(IcmpChecksumTest, MatchesTheInternetChecksum) {
  // The worked example of RFC 1071: the one's complement sum of these words is 0xddf2.
  const uint8_t even[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(IcmpSocket::checksum(even), 0x220d);
  // An odd final byte counts as the high byte of a last word.
  const uint8_t odd[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x01};
  EXPECT_EQ(IcmpSocket::checksum(odd), 0x210d);

  auto packet = IcmpSocket::makeEchoRequest(0xBEEF, 0x0102, bytesOf(std::string(56, 'p')));
  ASSERT_EQ(packet.size(), 64u);
  EXPECT_EQ(packet[0], 8);
  EXPECT_EQ(packet[1], 0);
  EXPECT_EQ(packet[4], 0xBE);
  EXPECT_EQ(packet[5], 0xEF);
  EXPECT_EQ(packet[6], 0x01);
  EXPECT_EQ(packet[7], 0x02);
  // A packet with its checksum in place sums to zero.
  EXPECT_EQ(IcmpSocket::checksum(packet), 0);
}

// Echo tests run in a network namespace of their own when the process may make one, so that no
// other ICMP traffic of the host reaches a raw socket; otherwise on the host's loopback.
class IcmpSocketTest : public ::testing::TestWithParam<IcmpSocket::Mode> {
 protected:
  void SetUp() override {
    if (ns_.ok()) {
      ASSERT_TRUE(ns_.setLoopbackUp(true));
      // Let every group use datagram ICMP sockets in this namespace.
      ns_.writeSysctl("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
    }
    auto socket = IcmpSocket::open(*loop_, 0x4242, GetParam());
    if (!socket.ok()) {
      GTEST_SKIP() << "ICMP socket of this kind not permitted here: "
                   << socket.error().localizedDescription();
    }
    socket_ = std::move(*socket);
    socket_->setCallbacks({.received =
                               [this](std::span<const uint8_t> packet, const SocketAddress&) {
                                 packets_.emplace_back(packet.begin(), packet.end());
                               },
                           .failed = {}});
  }

  std::optional<Answer> echo(IcmpSocket& socket, const SocketAddress& to, uint16_t sequence,
                             std::string_view payload, Duration timeout) {
    std::optional<Answer> answer;
    auto request = socket.sendEcho(to, sequence, bytesOf(payload), timeout,
                                   [&](Answer a) { answer.emplace(std::move(a)); });
    loop_->runUntil([&] { return answer.has_value(); }, seconds(10));
    return answer;
  }

  testing::NetNamespace ns_;
  std::unique_ptr<GlibRunLoop> loop_ = GlibRunLoop::createForMainThread();
  std::unique_ptr<IcmpSocket> socket_;
  std::vector<base::Bytes> packets_;
};

TEST_P(IcmpSocketTest, EchoToLoopbackIsAnsweredWithItsSequenceAndPayload) {
  EXPECT_EQ(socket_->kind(), GetParam() == IcmpSocket::Mode::kRaw ? IcmpSocket::Kind::kRaw
                                                                  : IcmpSocket::Kind::kDatagram);
  auto answer = echo(*socket_, SocketAddress::loopback(), 7, "are you there?", seconds(5));
  ASSERT_TRUE(answer.has_value());
  ASSERT_OK(*answer);
  EXPECT_EQ((*answer)->sequence, 7);
  EXPECT_EQ((*answer)->from, SocketAddress::loopback());
  EXPECT_EQ(std::string((*answer)->payload.begin(), (*answer)->payload.end()), "are you there?");
  EXPECT_GT((*answer)->ttl, 0);

  // Whatever the kind, the owner sees an IPv4 header, then the reply with our identifier.
  bool sawReply = false;
  for (const auto& p : packets_) {
    ASSERT_GE(p.size(), 28u);
    EXPECT_EQ(p[0] >> 4, 4);
    EXPECT_EQ(p[9], 1);
    size_t offset = (p[0] & 0x0F) * 4u;
    auto icmp = std::span<const uint8_t>(p).subspan(offset);
    EXPECT_EQ(IcmpSocket::checksum(std::span<const uint8_t>(p.data(), offset)), 0);
    EXPECT_EQ(IcmpSocket::checksum(icmp), 0);
    if (icmp[0] == 0) {
      sawReply = true;
      EXPECT_EQ((icmp[4] << 8) | icmp[5], 0x4242);
      EXPECT_EQ((icmp[6] << 8) | icmp[7], 7);
    }
  }
  EXPECT_TRUE(sawReply);
}

TEST_P(IcmpSocketTest, RepliesGoToTheSocketAndSequenceThatAskedForThem) {
  auto other = IcmpSocket::open(*loop_, 0x5151, GetParam());
  ASSERT_OK(other);
  // A second socket with our identifier: a datagram one cannot have it on the wire (the kernel
  // gives it another) and must still report replies under it.
  auto twin = IcmpSocket::open(*loop_, 0x4242, GetParam());
  ASSERT_OK(twin);
  std::optional<Answer> mine, theirs, twins, dropped;
  auto cancelled = socket_->sendEcho(SocketAddress::loopback(), 1, bytesOf("cancelled"), seconds(5),
                                     [&](Answer a) { dropped.emplace(std::move(a)); });
  cancelled.reset();
  auto a = socket_->sendEcho(SocketAddress::loopback(), 2, bytesOf("mine"), seconds(5),
                             [&](Answer r) { mine.emplace(std::move(r)); });
  auto b = (*other)->sendEcho(SocketAddress::loopback(), 2, bytesOf("theirs"), seconds(5),
                              [&](Answer r) { theirs.emplace(std::move(r)); });
  auto c = (*twin)->sendEcho(SocketAddress::loopback(), 3, bytesOf("twin's"), seconds(5),
                             [&](Answer r) { twins.emplace(std::move(r)); });
  ASSERT_TRUE(loop_->runUntil([&] { return mine && theirs && twins; }, seconds(10)));
  ASSERT_OK(*twins);
  EXPECT_EQ(std::string((*twins)->payload.begin(), (*twins)->payload.end()), "twin's");
  ASSERT_OK(*mine);
  ASSERT_OK(*theirs);
  EXPECT_EQ(std::string((*mine)->payload.begin(), (*mine)->payload.end()), "mine");
  EXPECT_EQ(std::string((*theirs)->payload.begin(), (*theirs)->payload.end()), "theirs");
  EXPECT_FALSE(dropped.has_value());
}

TEST_P(IcmpSocketTest, SilentHostTimesOutAndUnroutableHostFailsAtOnce) {
  if (!ns_.ok()) GTEST_SKIP() << "needs a network namespace: " << ns_.error();
  // A veth pair whose far end has no address: echoes to its network go unanswered.
  if (!ns_.runCommand("ip link add quiet0 type veth peer name quiet1 && "
                      "ip addr add 10.9.9.1/24 dev quiet0 && ip link set quiet1 up && "
                      "ip link set quiet0 up")) {
    GTEST_SKIP() << "the ip tool cannot make a veth pair here";
  }
  auto silent = echo(*socket_, SocketAddress::ipv4(10, 9, 9, 2), 1, "hello?", seconds(0.2));
  ASSERT_TRUE(silent.has_value());
  ASSERT_FALSE(silent->ok());
  EXPECT_EQ(silent->error().domain(), kPOSIXErrorDomain);
  EXPECT_EQ(silent->error().code(), ETIMEDOUT);

  auto unroutable = echo(*socket_, SocketAddress::ipv4(203, 0, 113, 9), 2, "hello?", seconds(5));
  ASSERT_TRUE(unroutable.has_value());
  ASSERT_FALSE(unroutable->ok());
  EXPECT_EQ(unroutable->error().code(), ENETUNREACH);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IcmpSocketTest,
                         ::testing::Values(IcmpSocket::Mode::kDatagram, IcmpSocket::Mode::kRaw),
                         [](const auto& info) {
                           return info.param == IcmpSocket::Mode::kRaw ? "Raw" : "Datagram";
                         });

TEST(IcmpSocketOpenTest, AnyModeOpensWhateverThisSystemPermits) {
  auto loop = GlibRunLoop::createForMainThread();
  auto socket = IcmpSocket::open(*loop, 1);
  if (!socket.ok()) {
    EXPECT_EQ(socket.error().domain(), kPOSIXErrorDomain);
    GTEST_SKIP() << "no ICMP socket kind permitted: " << socket.error().localizedDescription();
  }
  RecordProperty("kind", (*socket)->kind() == IcmpSocket::Kind::kRaw ? "raw" : "datagram");
  auto sent =
      (*socket)->sendTo(IcmpSocket::makeEchoRequest(1, 1, {}), SocketAddress::parse("::1").value());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().code(), EAFNOSUPPORT);
}

}  // namespace
}  // namespace portico::platform::net
