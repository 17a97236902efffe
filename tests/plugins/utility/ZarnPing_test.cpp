/*
 * Checks ping code in three stages: the echo request packets it builds, the replies it accepts,
 * and the outcome it reports for real probes. The first two need no network, since a failed send
 * hands the finished packet to the delegate and replies are built by hand. The probes run a GLib
 * loop inside a network namespace prepared by the fixture. One checksum function, kept apart from
 * the code under test, serves both to verify requests and to seal the handmade replies.
 */
#include "plugins/utility/ZarnPing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/net/Resolver.h"
#include "platform/net/Socket.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/NetNamespace.h"

namespace portico::plugins {
namespace {

using platform::net::SocketAddress;

// RFC 1071 written out independently: big-endian words, a final odd byte as a high byte,
// carries folded, complemented.
uint16_t referenceChecksum(const base::Bytes& bytes) {
  // The 64-bit sum holds all the carries until the folding loop. One fold may not be enough:
  // 0x2FFFF becomes 0x10001, then 0x0002, and the result is 0xFFFD.
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (bytes.size() % 2) sum += bytes.back() << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ZarnPingTest, RequestsCarryTheDefaultPayloadAndAdvanceTheSequenceEvenWhenSendingFails) {
  EXPECT_EQ(text(ZarnPing::defaultPayload(0)),
            "                          99 echoes left in the channel.");
  EXPECT_EQ(text(ZarnPing::defaultPayload(1)),
            "                          98 echoes left in the channel.");
  // The number in the text has come round to 99 again at sequence 100. The size check at 65535,
  // the highest 16-bit sequence, shows that the text still fills 56 bytes there.
  EXPECT_EQ(text(ZarnPing::defaultPayload(100)), text(ZarnPing::defaultPayload(0)));
  EXPECT_EQ(ZarnPing::defaultPayload(65535).size(), 56u);

  auto loop = platform::GlibRunLoop::createForMainThread();
  auto ping = ZarnPing::zarnPingWithHostAddress(*loop, SocketAddress::ipv4(10, 0, 0, 1));
  auto delegate = std::make_shared<ZarnPingDelegate>();
  std::vector<base::Bytes> failed;
  std::vector<int64_t> codes;
  delegate->didFailToSendPacket = [&](ZarnPing&, const base::Bytes& packet, const base::Error& e) {
    failed.push_back(packet);
    codes.push_back(e.code());
  };
  ping->setDelegate(delegate);
  // Not started: no socket, so every send fails with "bad descriptor".
  for (int i = 0; i < 3; ++i) ping->sendPingWithData();
  ping->sendPingWithData(base::Bytes{'h', 'i', '!'});
  // Three default sends and one with its own data used sequences 0 to 3, so 4 is next although
  // none of them left the machine.
  EXPECT_EQ(ping->nextSequenceNumber(), 4);
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(codes, (std::vector<int64_t>(4, kZarnPingErrorBadDescriptor)));
  for (uint16_t seq = 0; seq < 3; ++seq) {
    const base::Bytes& p = failed[seq];
    // 8 bytes of ICMP header plus the 56-byte default payload.
    ASSERT_EQ(p.size(), 64u);
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(p[1], 0);
    // Identifier and sequence are read high byte first, the network order.
    EXPECT_EQ((p[4] << 8) | p[5], ping->identifier());
    EXPECT_EQ((p[6] << 8) | p[7], seq);
    EXPECT_EQ(text(base::Bytes(p.begin() + 8, p.end())), text(ZarnPing::defaultPayload(seq)));
    // The checksum is computed with its own field as zero, so bytes 2 and 3 are cleared in a copy
    // before comparing.
    base::Bytes zeroed = p;
    zeroed[2] = zeroed[3] = 0;
    EXPECT_EQ((p[2] << 8) | p[3], referenceChecksum(zeroed));
  }
  // 8 header bytes and "hi!" make 11, so the last byte, 0x21, has no partner and is summed as
  // 0x2100.
  EXPECT_EQ(failed[3].size(), 11u);  // an odd length
  base::Bytes zeroed = failed[3];
  zeroed[2] = zeroed[3] = 0;
  EXPECT_EQ((failed[3][2] << 8) | failed[3][3], referenceChecksum(zeroed));
}

// An IPv4 header (no options) and an ICMP echo reply of `identifier` and `sequence`.
base::Bytes reply(uint16_t identifier, uint16_t sequence, uint8_t type = 0) {
  base::Bytes p(20, 0);
  // Version 4 and a header length of 5 words, which is 20 bytes. Protocol 1 below is ICMP; the
  // other header fields stay zero, so a reply must be accepted without them.
  p[0] = 0x45;
  p[9] = 1;
  base::Bytes icmp = {type,
                      0,
                      0,
                      0,
                      static_cast<uint8_t>(identifier >> 8),
                      static_cast<uint8_t>(identifier),
                      static_cast<uint8_t>(sequence >> 8),
                      static_cast<uint8_t>(sequence)};
  for (char c : std::string("payload!")) icmp.push_back(static_cast<uint8_t>(c));
  // Summed while bytes 2 and 3 are still zero. The type is included, so the cases of type 3 and
  // type 8 have a correct checksum and can only be rejected for their type.
  uint16_t sum = referenceChecksum(icmp);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

TEST(ZarnPingTest, OnlyAValidReplyToASentRequestIsAResponse) {
  constexpr uint16_t kId = 0x1234;
  // Sequences 0 to 4 count as sent, so 4 is the last acceptable one and 5 the first that is not.
  constexpr uint16_t kNext = 5;
  base::Bytes badChecksum = reply(kId, 4);
  // Byte 30 is the third payload byte, after 20 bytes of IP header and 8 of ICMP; changing it
  // leaves the stored checksum stale.
  badChecksum[30] ^= 0xFF;
  base::Bytes shortPacket = reply(kId, 4);
  // One byte short of the 28 that the two headers need.
  shortPacket.resize(27);
  base::Bytes longHeader = reply(kId, 4);
  longHeader[0] = 0x4F;  // 60 bytes of header: under 8 left for ICMP
  base::Bytes notIPv4 = reply(kId, 4);
  // Version 6 with the header length unchanged, so only the version is wrong.
  notIPv4[0] = 0x65;
  base::Bytes notICMP = reply(kId, 4);
  // Protocol 17 is UDP.
  notICMP[9] = 17;
  struct Case {
    const char* name;
    base::Bytes packet;
    bool response;
  } cases[] = {
      {"the valid reply", reply(kId, 4), true},
      {"the first sequence number", reply(kId, 0), true},
      {"another identifier", reply(kId + 1, 4), false},
      {"a sequence number not sent yet", reply(kId, kNext), false},
      {"a higher sequence number", reply(kId, kNext + 1), false},
      {"a bad checksum", badChecksum, false},
      {"type 3", reply(kId, 4, 3), false},
      {"an echo request", reply(kId, 4, 8), false},
      {"27 bytes", shortPacket, false},
      {"a header leaving under 8 bytes", longHeader, false},
      {"not IPv4", notIPv4, false},
      {"not ICMP", notICMP, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as the expectation is shared by the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZarnPing::isValidPingResponsePacket(c.packet, kId, kNext), c.response);
  }
  // The result is the offset of the ICMP header, here just past the 20-byte IP header.
  EXPECT_EQ(ZarnPing::icmpInPacket(reply(kId, 4)), 20u);
  EXPECT_FALSE(ZarnPing::icmpInPacket(longHeader));
}

// Probes run in a namespace of their own: loopback answers, the other addresses of a link whose
// far end has none stay silent, and no name server is reachable.
class ZarnPingHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine that does not allow
    // namespaces reports a skip, not a failure.
    if (!ns_.ok()) GTEST_SKIP() << "no network namespace: " << ns_.error();
    ASSERT_TRUE(ns_.setLoopbackUp(true));
    // Lets processes of these group ids open ICMP datagram sockets without raw socket privileges.
    ns_.writeSysctl("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
    if (!ns_.runCommand("ip link add quiet0 type veth peer name quiet1 && ip link set quiet1 up && "
                        "ip addr add 10.55.0.1/24 dev quiet0 && ip link set quiet0 up")) {
      GTEST_SKIP() << "cannot make a dummy link";
    }
  }

  // Probes `address` with time-out `timeOut` and returns the answers given until `spin` of the
  // loop's time after the first.
  std::vector<bool> probe(const std::string& address, double spin, double timeOut,
                          std::chrono::steady_clock::duration* firstAnswerAfter = nullptr) {
    std::vector<bool> answers;
    auto started = std::chrono::steady_clock::now();
    ZarnPingHelper::ping(
        *loop_, address,
        [&](bool replied) {
          if (answers.empty() && firstAnswerAfter) {
            *firstAnswerAfter = std::chrono::steady_clock::now() - started;
          }
          answers.push_back(replied);
        },
        timeOut);
    // The extra 30 seconds only bound a probe that never answers; the vector then comes back empty
    // and the caller's comparison fails.
    loop_->runUntil([&] { return !answers.empty(); }, platform::seconds(timeOut + 30));
    // The condition is never true, so the loop runs for the whole of spin and a wrong second
    // answer would be recorded too.
    loop_->runUntil([] { return false; }, platform::seconds(spin));
    return answers;
  }

  // Declared before loop_, so it is constructed first and destroyed last.
  portico::testing::NetNamespace ns_;
  std::unique_ptr<platform::GlibRunLoop> loop_ = platform::GlibRunLoop::createForMainThread();
};

TEST_F(ZarnPingHelperTest, AnAnsweringHostIsYesOnceASilentOneNoOnceAfterOneSecond) {
  // The reply crosses loopback at once, but a loaded machine may run this loop late: the answer
  // is awaited far longer than the application's second.
  EXPECT_EQ(probe("127.0.0.1", 0.2, 30), std::vector<bool>{true});

  std::chrono::steady_clock::duration after{};
  // Past the time-out the probe is stopped: nothing else arrives.
  EXPECT_EQ(probe("10.55.0.9", 0.3, ZarnPingHelper::kTimeOutSeconds, &after),
            std::vector<bool>{false});
  // The lower bound proves that the silence was waited out; the upper one leaves two seconds of
  // slack for a slow machine.
  EXPECT_GE(after, std::chrono::milliseconds(1000));
  EXPECT_LT(after, std::chrono::milliseconds(3000));

  // The .invalid domain is reserved and never resolves; a failed lookup must reach the caller as a
  // single false, just like silence.
  EXPECT_EQ(probe("no-such-host.invalid", 0.1, ZarnPingHelper::kTimeOutSeconds),
            std::vector<bool>{false});
}

TEST_F(ZarnPingHelperTest, ATargetThatIsNotIPv4FailsWithProtocolNotSupported) {
  auto ping = ZarnPing::zarnPingWithHostAddress(*loop_, SocketAddress::parse("::1").value());
  auto delegate = std::make_shared<ZarnPingDelegate>();
  std::optional<base::Error> error;
  delegate->didFailWithError = [&](ZarnPing&, const base::Error& e) { error = e; };
  ping->setDelegate(delegate);
  ping->start();
  // The loop has not been run since start, so the error must have been delivered during that call.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), platform::net::kPOSIXErrorDomain);
  EXPECT_EQ(error->code(), kZarnPingErrorProtocolNotSupported);

  // By name: the resolved address is forgotten on stop, so a later start resolves again.
  auto byName = ZarnPing::zarnPingWithHostName(*loop_, "127.0.0.1");
  std::optional<SocketAddress> startedWith;
  auto d2 = std::make_shared<ZarnPingDelegate>();
  // No failure handler is set here, so a failed start would show up as startedWith being empty.
  d2->didStartWithAddress = [&](ZarnPing&, const SocketAddress& a) { startedWith = a; };
  byName->setDelegate(d2);
  byName->start();
  ASSERT_TRUE(startedWith);
  EXPECT_EQ(*startedWith, SocketAddress::loopback());
  byName->stop();
  EXPECT_FALSE(byName->hostAddress());
}

}  // namespace
}  // namespace portico::plugins
