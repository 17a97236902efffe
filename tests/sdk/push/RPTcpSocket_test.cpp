#include "sdk/push/RPTcpSocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "sdk/push/RPPacket.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/PlatformFixture.h"

namespace portico::sdk::push {
namespace {

using namespace std::chrono_literals;

std::string packet(uint8_t command, uint16_t rid, const std::string& body) {
  std::string out;
  size_t length = body.size() + 6;
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xff);
  out += '\1';
  out += static_cast<char>(command);
  out += static_cast<char>(rid >> 8);
  out += static_cast<char>(rid & 0xff);
  return out + body;
}

class RPTcpSocketTest : public testing::PlatformFixture {};

// A socket to the loopback `port` whose delegate notes the connection and keeps every packet.
struct Client {
  Client(platform::RunLoop& loop, uint16_t port) {
    RPTcpSocket::Delegate delegate;
    delegate.connectionDidSetup = [this](RPTcpSocket&) { connected = true; };
    delegate.didReceiveElement = [this](RPTcpSocket&, std::shared_ptr<RPReceivedPacket> p) {
      received.push_back(std::move(p));
    };
    socket = std::make_unique<RPTcpSocket>(loop, "127.0.0.1", port, delegate, 10s);
  }

  std::vector<std::shared_ptr<RPReceivedPacket>> received;
  bool connected = false;
  std::unique_ptr<RPTcpSocket> socket;
};

TEST_F(RPTcpSocketTest, PacketsFedOneByteAtATimeAreCutByTheirLengths) {
  testing::LoopbackTcpPeer peer(&loop());
  Client client(loop(), peer.port());
  RPTcpSocket& socket = *client.socket;
  std::vector<std::shared_ptr<RPReceivedPacket>>& received = client.received;
  const bool& connected = client.connected;
  ASSERT_TRUE(socket.setup());
  EXPECT_TRUE(socket.setup());                    // already connecting: no second socket
  EXPECT_FALSE(socket.sendData(base::Bytes{1}));  // not connected yet
  // A limit short of the connect time-out: the loop waits for the connection in real time instead
  // of jumping its clock to the time-out.
  ASSERT_TRUE(spinUntil([&] { return connected; }, 5s));
  // The peer accepts on its own thread, possibly after the client saw the connection.
  ASSERT_TRUE(spinUntil([&] { return peer.connectionCount() == 1; }));

  // No timer is pending from here on, so each wait below is a real-time wait for the peer's bytes:
  // the default limits leave a loaded machine room to deliver them one segment at a time.
  // A dispatch longer than the first buffer, an unknown command and an ack, one byte per write.
  std::string content(1500, 'x');
  std::string dispatch = std::string("\0\0\0\7\1\0\0\0\5", 9) +
                         std::string{static_cast<char>(content.size() >> 8),
                                     static_cast<char>(content.size() & 0xff)} +
                         content;
  std::string stream =
      packet(3, 10, dispatch) + packet(77, 11, "zz") + packet(19, 12, std::string("\1\2\3", 3));
  peer.dribble(stream);
  ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
  auto* first = dynamic_cast<RPMessageDispatch*>(received[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->messageID(), 5u);
  EXPECT_EQ(first->messageContent(), content);
  EXPECT_EQ(received[1]->rid(), 12);
  EXPECT_GE(socket.receiveBufferCapacity(), 1506u);

  // Written packets reach the peer whole.
  EXPECT_TRUE(socket.sendData(base::Bytes{0, 3, 9}));
  ASSERT_TRUE(spinUntil([&] { return peer.received().size() == 3; }));
  EXPECT_EQ(peer.received(), std::string("\0\3\x09", 3));
}

TEST_F(RPTcpSocketTest, PacketsArrivingTogetherAreCutApartAndAPartStaysForTheNext) {
  testing::LoopbackTcpPeer peer(&loop());
  Client client(loop(), peer.port());
  RPTcpSocket& socket = *client.socket;
  std::vector<std::shared_ptr<RPReceivedPacket>>& received = client.received;
  const bool& connected = client.connected;
  ASSERT_TRUE(socket.setup());
  ASSERT_TRUE(spinUntil([&] { return connected; }, 5s));
  ASSERT_TRUE(spinUntil([&] { return peer.connectionCount() == 1; }));

  // In one write: two acks, a header that declares fewer than its own six bytes (taken as a
  // six-byte packet of an unknown command) and the first half of a third ack; the rest follows.
  std::string stream = packet(19, 1, std::string("\1\2\3", 3)) +
                       packet(19, 2, std::string("\7\7\7", 3)) + std::string("\0\2\1\x4D\0\3", 6);
  std::string last = packet(19, 4, std::string("\4\5\6", 3));
  peer.send(stream + last.substr(0, 4));
  ASSERT_TRUE(spinUntil([&] { return received.size() == 2; }));
  peer.send(last.substr(4));
  ASSERT_TRUE(spinUntil([&] { return received.size() == 3; }));
  EXPECT_EQ(received[0]->rid(), 1);
  EXPECT_EQ(received[1]->rid(), 2);
  EXPECT_EQ(received[2]->rid(), 4);
}

TEST_F(RPTcpSocketTest, AnOwnerThatPausesHearsOfNoFurtherPacketUntilItResumes) {
  testing::LoopbackTcpPeer peer(&loop());
  std::vector<uint16_t> rids;
  bool connected = false;
  RPTcpSocket::Delegate delegate;
  delegate.connectionDidSetup = [&](RPTcpSocket&) { connected = true; };
  delegate.didReceiveElement = [&](RPTcpSocket& s, std::shared_ptr<RPReceivedPacket> p) {
    rids.push_back(p->rid());
    if (rids.size() == 1) s.setReceivePaused(true);
  };
  RPTcpSocket socket(loop(), "127.0.0.1", peer.port(), delegate, 10s);
  ASSERT_TRUE(socket.setup());
  ASSERT_TRUE(spinUntil([&] { return connected; }, 5s));
  ASSERT_TRUE(spinUntil([&] { return peer.connectionCount() == 1; }));

  // Three packets in one write: the owner pauses at the first; the others wait, and so does what
  // the peer sends meanwhile.
  std::string ack = std::string("\1\2\3", 3);
  peer.send(packet(19, 1, ack) + packet(19, 2, ack) + packet(19, 3, ack));
  ASSERT_TRUE(spinUntil([&] { return !rids.empty(); }));
  peer.send(packet(19, 4, ack));
  ASSERT_TRUE(spinUntil([&] { return peer.idle(); }));
  loop().runUntilIdle();
  EXPECT_EQ(rids, std::vector<uint16_t>{1});
  EXPECT_FALSE(socket.isReading());

  socket.setReceivePaused(false);
  ASSERT_TRUE(spinUntil([&] { return rids.size() == 4; }));
  EXPECT_EQ(rids, (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_TRUE(socket.isReading());
}

}  // namespace
}  // namespace portico::sdk::push
