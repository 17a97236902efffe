/*
 * Checks the bytes the push client sends and how it reads the bytes it gets, without a connection
 * or a run loop. Outgoing requests are built from one fixed context and compared as hex, so a
 * changed field, order or width shows as a text difference. Incoming buffers go through
 * RPReceivedPacket::packetWithBuffer, which picks the packet's class from the command byte, and a
 * dynamic_cast then checks that choice. Later tests cover the read-length rule, the low-level
 * readers, message JSON, small utilities and the UDP reports. No state passes from one test to the
 * next.
 */
#include "sdk/push/RPPacket.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Hex.h"
#include "sdk/push/RPUDPReport.h"
#include "sdk/push/RPUtilities.h"

namespace portico::sdk::push {
namespace {

// Takes ints so that characters and values such as 0xFF can stand in one list without narrowing
// errors.
base::Bytes bytesOf(std::initializer_list<int> values) {
  base::Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::string hex(const base::Bytes& bytes) { return base::toHex(bytes); }

// A string field as the protocol writes it.
std::string field(std::string_view text) {
  // Uses the SDK's own string writer, so a change there moves both sides of a comparison. The
  // token report's "0004" and "30616666" below spell the form out by hand: a two-byte length, then
  // the text.
  base::Bytes out;
  RPAppendString(out, text);
  return hex(out);
}

// The session and uid have four different bytes each, so a swapped byte order would show in the
// hex. The -1 must come out as the single byte "ff".
RPPacketContext context() {
  RPPacketContext c;
  c.sessionID = 0x01020304;
  c.uid = 0x0A0B0C0D;
  c.sharedUdid = "iPhone0123456789abcdef01";
  c.bundleIdentifier = "com.example.app";
  c.bundleVersion = 7;
  c.systemVersion = "8.4";
  c.modelName = "iPhone";
  c.applicationKey = "ABCDEFGHIJKLMNOPQRSTUVWX";
  c.pushChannel = "store";
  c.configApsEnvironment = 2;
  c.apsEnvironment = -1;
  return c;
}

// The header is length (2 bytes), version (1), command (1), request id (2) and session (4). The
// uid (4) follows in the login, heartbeat and token report, but not in the registration.
TEST(RPPacketTest, RequestsHaveTheirGoldenBytes) {
  RPPacketContext c = context();

  RPRegistrationRequest registration(0x1234);
  auto packet = registration.packetData(c);
  ASSERT_TRUE(packet);
  std::string body =
      field("iPhone0123456789abcdef01$$ $$com.example.app$$ABCDEFGHIJKLMNOPQRSTUVWX") + field("7") +
      field("8.4$$iPhone$$ $$ $$store$$1.6.3") + field(" ") +
      "02"
      "ff"
      "01"
      "0000";
  std::string expected =
      "0000"
      "08"
      "00"
      "1234"
      "01020304" +
      body;  // the length is set below
  // Two hex digits make one byte, and the length counts its own two bytes. Here 10 header bytes
  // and 116 body bytes give 126, written as "007e" over the four leading zeros.
  size_t length = expected.size() / 2;
  char len[17];
  std::snprintf(len, sizeof len, "%04zx", length);
  expected.replace(0, 4, len);
  EXPECT_EQ(hex(*packet), expected);

  // A login with no password carries the MD5 of nothing, in upper case.
  RPLoginRequest login(7);
  // 0x38 is 56: 14 header bytes, 4 more, a 34-byte string field (2 + 32) and the last 4.
  packet = login.packetData(c);
  ASSERT_TRUE(packet);
  EXPECT_EQ(hex(*packet),
            "0038"
            "00"
            "01"
            "0007"
            "01020304"
            "0a0b0c0d"
            "69000000" +
                field("D41D8CD98F00B204E9800998ECF8427E") + "00000007");

  // A heartbeat is the header alone: 2 + 1 + 1 + 2 + 4 + 4 = 14, or 0x0e.
  RPHeartbeatRequest heartbeat(8);
  EXPECT_EQ(hex(*heartbeat.packetData(c)),
            "000e"
            "02"
            "02"
            "0008"
            "01020304"
            "0a0b0c0d");
  EXPECT_EQ(heartbeat.controlFlag(), 41);

  // The token report sends the stored token as it is, the empty one included.
  RPDeviceTokenReportRequest report(9);
  EXPECT_EQ(hex(*report.packetData(c)),
            "0012"
            "02"
            "0d"
            "0009"
            "01020304"
            "0a0b0c0d"
            "0000"
            "02"
            "ff");
  // The same request object is written again: the token is taken from the context at each
  // packetData call, not when the request is made. Its four characters raise the length from 18 to
  // 22.
  c.currentDeviceToken = "0aff";
  EXPECT_EQ(hex(*report.packetData(c)),
            "0016"
            "02"
            "0d"
            "0009"
            "01020304"
            "0a0b0c0d"
            "0004"
            "30616666"
            "02"
            "ff");
}

TEST(RPPacketTest, ReceiptEchoesTheDispatch) {
  base::Bytes dispatchBytes =
      bytesOf({0x00, 0x14, 0x05, 0x03, 0x02, 0xBC,  // len 20, v5, cmd 3, rid 700
               0x00, 0x00, 0x00, 0x09,              // from uid
               0x01,                                // type
               0x00, 0x00, 0x01, 0x00,              // id 256
               0x00, 0x03, 'a',  '\n', 'b'});
  auto packet = RPReceivedPacket::packetWithBuffer(dispatchBytes, 20);
  auto* dispatch = dynamic_cast<RPMessageDispatch*>(packet.get());
  ASSERT_NE(dispatch, nullptr);
  EXPECT_EQ(dispatch->messageContent(), "b");
  // Version 5, request id 700 (0x02bc), type and message id come from the dispatch, and the
  // session from the context. The 42 passed here is written as 0000002a; the context's own uid
  // does not appear.
  RPMessageReceipt receipt(*dispatch, 42);
  RPPacketContext c = context();
  EXPECT_EQ(hex(*receipt.packetData(c)),
            "0015"
            "05"
            "04"
            "02bc"
            "01020304"
            "0000"
            "0000002a"
            "01"
            "00000100");
  EXPECT_EQ(receipt.controlFlag(), 17);
}

TEST(RPPacketTest, IncomingPacketsParseByTheirRules) {
  // Acks of 17, 12 and 13 bytes.
  base::Bytes ack =
      bytesOf({0, 17, 1, 19, 0, 5, 1, 2, 3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  auto full = RPReceivedPacket::packetWithBuffer(ack, 17);
  auto* a = dynamic_cast<RPAck*>(full.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->rid(), 5);
  EXPECT_EQ(a->reqCmd(), 1);
  EXPECT_EQ(a->stepCode(), 2);
  EXPECT_EQ(a->statusCode(), 3);
  EXPECT_EQ(a->timestamp(), 0x1122334455667788u);
  // The length byte must shrink with the buffer, since a packet shorter than its length field is
  // rejected. Twelve bytes leave only three of the timestamp, too few for its first half, so it
  // reads as 0.
  base::Bytes shortAck(ack.begin(), ack.begin() + 12);
  shortAck[1] = 12;
  // release() keeps the packet alive past the temporary pointer that held it, so the test owns it
  // and deletes it below.
  a = dynamic_cast<RPAck*>(RPReceivedPacket::packetWithBuffer(shortAck, 12).release());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->statusCode(), 3);
  EXPECT_EQ(a->timestamp(), 0u);
  delete a;
  // The timestamp is read as two 32-bit halves: thirteen bytes hold the upper one, 0x11223344, and
  // the missing lower one reads as 0.
  base::Bytes midAck(ack.begin(), ack.begin() + 13);
  midAck[1] = 13;
  a = dynamic_cast<RPAck*>(RPReceivedPacket::packetWithBuffer(midAck, 13).release());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->timestamp(), 0x1122334400000000u);
  delete a;

  // A refused login carries only the description; a successful one its session.
  base::Bytes refused = bytesOf({0, 13, 0, 1, 0, 9, 0, 2, 0, 3, 'b', 'a', 'd'});
  auto r = RPReceivedPacket::packetWithBuffer(refused, 13);
  auto* login = dynamic_cast<RPLoginResponse*>(r.get());
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->statusCode(), 2);
  EXPECT_EQ(login->errorDescription(), "bad");
  EXPECT_EQ(login->sessionID(), 0u);
  base::Bytes accepted = bytesOf({0, 14, 0, 1, 0, 9, 0, 0, 0, 0, 0, 77, 0, 1});
  // Assigning r destroys the refused packet that login still points into, so login must be set
  // again before use.
  r = RPReceivedPacket::packetWithBuffer(accepted, 14);
  login = dynamic_cast<RPLoginResponse*>(r.get());
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->sessionID(), 77u);
  EXPECT_EQ(login->serverVersion(), 1);

  // Unknown commands, packets shorter than their length field and short headers give nothing.
  EXPECT_EQ(RPReceivedPacket::packetWithBuffer(bytesOf({0, 6, 0, 2, 0, 0}), 6), nullptr);
  EXPECT_EQ(RPReceivedPacket::packetWithBuffer(bytesOf({0, 9, 0, 19, 0, 0}), 6), nullptr);
  EXPECT_EQ(RPReceivedPacket::packetWithBuffer(bytesOf({0, 4, 0, 19}), 4), nullptr);
  // A header whose length is below 6 is complete at 6 bytes.
  EXPECT_NE(RPReceivedPacket::packetWithBuffer(bytesOf({0, 2, 0, 19, 0, 0}), 6), nullptr);
}

// The result is how many bytes to read next, given how many are already held: first up to the 6
// header bytes, then the rest of the stated length, here 30 - 6 = 24.
TEST(RPPacketTest, CuttingRuleAsksForHeaderThenBody) {
  base::Bytes header = bytesOf({0, 30, 0, 3, 0, 0});
  EXPECT_EQ(RPReceivedPacket::expectedBufferLen(header, 0), 6);
  EXPECT_EQ(RPReceivedPacket::expectedBufferLen(header, 4), 2);
  EXPECT_EQ(RPReceivedPacket::expectedBufferLen(header, 6), 24);
  // A stated length of 3 is less than the header already read; the answer must be 0, not 3 - 6.
  base::Bytes tiny = bytesOf({0, 3, 0, 3, 0, 0});
  EXPECT_EQ(RPReceivedPacket::expectedBufferLen(tiny, 6), 0);
}

TEST(RPPacketTest, ReadersStopAtThePacketsEnd) {
  base::Bytes bytes = bytesOf({0, 5, 'a', 'b', 'c', 0xFF, 0xFE});
  uint16_t position = 0;
  EXPECT_EQ(RPReadString(bytes, position, 7), std::nullopt);  // 5 bytes do not fit
  position = 0;
  bytes[1] = 3;
  EXPECT_EQ(RPReadString(bytes, position, 7), "abc");
  // Each read moves the position on: the string ended at 5, and these two bytes bring it to 7, the
  // limit.
  EXPECT_EQ(RPReadUInt16(bytes, position, 7), 0xFFFE);
  EXPECT_EQ(RPReadUInt8(bytes, position, 7), 0);  // past the end
  bytes[1] = 4;                                   // "abc\xFF" is not UTF-8
  position = 0;
  EXPECT_EQ(RPReadString(bytes, position, 7), std::nullopt);
  // The position moves on even when nothing is read, and wraps in 16 bits: 65535 + 2 becomes 1.
  // The bounds check must not use that wrapped sum, because 1 would seem to lie within the 7
  // bytes.
  uint16_t wrap = 65535;
  EXPECT_EQ(RPReadUInt16(bytes, wrap, 7), 0);
  EXPECT_EQ(wrap, 1);
}

TEST(RPPacketTest, TooLongPacketsAreNotProduced) {
  // One byte more than the two-byte length field can state, whose largest value is 65535.
  base::Bytes packet(65536, 0);
  EXPECT_FALSE(RPSetPacketLen(packet));
  // One byte has no room for the length field itself.
  packet.resize(1);
  EXPECT_FALSE(RPSetPacketLen(packet));
}

TEST(RPPacketTest, DispatchMessageUserInfoTable) {
  struct Case {
    std::string content;
    std::string json;
  };
  // The first row shows m_content winning over the outer title, and its extras string parsed into
  // an object. In the second, extras hold an array rather than an object and are left out. Results
  // are compared as text, so key order counts too.
  const Case cases[] = {
      {R"({"m_content":{"n_title":"T","n_content":"C","n_extras":"{\"k\":1}"},"title":"x"})",
       R"({"title":"T","content":"C","extras":{"k":1}})"},
      {R"({"title":"T","message":"M","content_type":"text","extras":"[1]"})",
       R"({"title":"T","content":"M","content_type":"text"})"},
      {"not json", "{}"},
  };
  for (const Case& c : cases) {
    base::Bytes bytes = bytesOf({0, 0, 1, 3, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 9});
    // The 15 bytes above end with the message id. The length can be set only after the content is
    // appended.
    RPAppendString(bytes, c.content);
    ASSERT_TRUE(RPSetPacketLen(bytes));
    auto packet = RPReceivedPacket::packetWithBuffer(bytes, static_cast<uint16_t>(bytes.size()));
    auto* dispatch = dynamic_cast<RPMessageDispatch*>(packet.get());
    ASSERT_NE(dispatch, nullptr);
    EXPECT_EQ(RPJSONDataFromObject(base::Value(dispatch->getDispatchMessageUserInfo())), c.json)
        << c.content;
  }
}

TEST(RPPacketTest, UtilitiesTable) {
  auto address = RPSocketAddress("loopback", 3000);
  ASSERT_TRUE(address);
  EXPECT_EQ(base::toHex(*address), "10020bb87f0000010000000000000000");
  EXPECT_FALSE(RPSocketAddress("", 80));
  EXPECT_FALSE(RPSocketAddress("255.255.255.255", 80));
  EXPECT_FALSE(RPSocketAddress("push.example", 80));
  EXPECT_EQ(RPNetworkType(1, std::string("Carrovia")), 4);
  EXPECT_EQ(RPNetworkType(2, std::string("Carrovia")), 3);
  EXPECT_EQ(RPNetworkType(2, std::string("Other")), 0);
  // Only 18 of the 40 characters are kept, which makes 24 with the prefix.
  EXPECT_EQ(RPDeviceIdentifier(std::string(40, 'a')), "iPhone" + std::string(18, 'a'));
  EXPECT_FALSE(RPJSONObjectFromData(std::string_view("{nope")));
}

TEST(RPPacketTest, ReportDatagrams) {
  RPUDPBecomeActiveReport active(1400000000.75);
  // Must come before packetData, or the uid and sender would be missing from the JSON checked
  // below.
  active.updateClientInfo(5, "KEY");
  const base::Bytes& datagram = active.packetData();
  std::string json(datagram.begin() + 4, datagram.end());
  EXPECT_EQ(
      json,
      R"({"sdk_ver":"1.6.3","platform":"iOS","user_active":{"active":1,"timestamp":1400000000},"uid":5,"senderid":"KEY"})");
  // The length covers the two letters and the JSON but not itself: 111 + 2 = 113 here, in a
  // datagram of 115 bytes.
  EXPECT_EQ(datagram[0] << 8 | datagram[1], static_cast<int>(json.size() + 2));
  EXPECT_EQ(datagram[2], 'U');
  EXPECT_EQ(datagram[3], 'C');

  // The time in use is cut to whole seconds after subtracting: 160.2 - 100.9 = 59.3 gives 59,
  // while cutting each time first would give 60.
  RPUDPResignActiveReport resign(100.9, 160.2);
  EXPECT_EQ(RPJSONDataFromObject(resign.reportBody()->get("user_active")),
            R"({"active":0,"timestamp":160,"use_time":59})");
  // An end before its start counts as 0 seconds, not -100.
  RPUDPResignActiveReport backwards(200, 100);
  EXPECT_EQ(resign.reportBody()->get("user_active").asDictionary()->get("use_time").intValue(), 59);
  EXPECT_EQ(backwards.reportBody()->get("user_active").asDictionary()->get("use_time").intValue(),
            0);
}

}  // namespace
}  // namespace portico::sdk::push
