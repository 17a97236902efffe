/*
 * Drives real sockets against loopback peers and checks what they report through callbacks. A test
 * installs a Recorder's callbacks, starts an operation, and turns the fixture's loop until the
 * recorded state shows the outcome or 10 seconds pass. Immediate misuse comes back as a failed
 * result, whereas refusals, time-outs and resets arrive later through the closed callback. TCP
 * tests cover ordering, read limits, pausing, queued writes and closing; UDP tests cover datagram
 * boundaries, sender addresses and ICMP errors. Since callbacks run while the loop turns, checks
 * made before a spin see the state before any of them.
 */
#include "platform/net/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ByteView.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/Assertions.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/LoopbackUdpPeer.h"

namespace portico::platform::net {
namespace {

using testing::LoopbackTcpPeer;
using testing::LoopbackUdpPeer;

using base::bytesOf;

// Records everything a socket reports.
struct Recorder {
  bool connected = false;
  std::string received;
  // One entry per received callback, so it shows where reads were split; `received` joins the same
  // bytes and hides the splits.
  std::vector<std::string> chunks;
  // Parallel to `chunks`: entry i is the sender of chunk i.
  std::vector<SocketAddress> senders;
  std::vector<uint64_t> sent;
  int drained = 0;
  bool closed = false;
  // Stays empty after an orderly close, so it must be read together with `closed`, which tells
  // whether a close happened at all.
  std::optional<base::Error> closeError;

  // The callbacks hold a pointer to this recorder, so it must outlive the socket using them. The
  // tests declare the recorder before the socket, which makes the socket go first.
  Socket::Callbacks callbacks() {
    Socket::Callbacks c;
    c.connected = [this] { connected = true; };
    c.received = [this](std::span<const uint8_t> bytes, const SocketAddress& from) {
      chunks.emplace_back(bytes.begin(), bytes.end());
      received.append(bytes.begin(), bytes.end());
      senders.push_back(from);
    };
    c.sent = [this](uint64_t id) { sent.push_back(id); };
    c.drained = [this] { ++drained; };
    c.closed = [this](const std::optional<base::Error>& error) {
      closed = true;
      closeError = error;
    };
    return c;
  }
};

// A TCP socket bound to 127.0.0.1 on a port of the system's choice; `address` receives it.
int boundLoopbackTcp(sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing leaves sin_port at 0, which asks the kernel to choose a port; getsockname below then
  // overwrites the address with the port chosen, in network byte order.
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // This records a failure without ending the test, and the descriptor is still returned. The
    // caller closes it.
    ADD_FAILURE() << "cannot bind a loopback socket";
  }
  return fd;
}

class SocketTest : public ::testing::Test {
 protected:
  // Returns false when 10 seconds pass before the predicate holds, so a missing callback fails the
  // test instead of hanging it.
  bool spin(const std::function<bool()>& predicate) {
    return loop_->runUntil(predicate, seconds(10));
  }

  // Returns null only when the socket cannot be created. A failed connect is recorded as a test
  // failure but still yields the socket. Callbacks are installed before connecting so that the
  // report cannot be missed.
  std::unique_ptr<Socket> connectedTcp(uint16_t port, Recorder& recorder) {
    auto socket = Socket::create(*loop_, Socket::Kind::kTcp);
    EXPECT_OK(socket);
    if (!socket.ok()) return nullptr;
    (*socket)->setCallbacks(recorder.callbacks());
    EXPECT_OK((*socket)->connect(SocketAddress::loopback(port), seconds(5)));
    // Waiting for a close as well makes a refused connection fail at once rather than after the
    // full 10 seconds.
    EXPECT_TRUE(spin([&] { return recorder.connected || recorder.closed; }));
    EXPECT_TRUE(recorder.connected);
    return std::move(*socket);
  }

  std::unique_ptr<GlibRunLoop> loop_ = GlibRunLoop::createForMainThread();
};

TEST_F(SocketTest, TcpReaderGetsDribbledBytesAndBackToBackMessagesInOrder) {
  LoopbackTcpPeer peer(loop_.get());
  Recorder r;
  auto socket = connectedTcp(peer.port(), r);
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->state(), Socket::State::kConnected);
  auto remote = socket->remoteAddress();
  ASSERT_OK(remote);
  EXPECT_EQ(*remote, SocketAddress::loopback(peer.port()));

  // Paced: each byte is sent only after the previous one arrived, so every read sees one byte.
  const std::string paced = "abc";
  for (size_t i = 0; i < paced.size(); ++i) {
    peer.send(paced.substr(i, 1));
    ASSERT_TRUE(spin([&] { return r.received.size() == i + 1; }));
  }
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"a", "b", "c"}));

  // Unpaced: a byte-at-a-time writer followed by two messages written back to back.
  peer.dribble("-dribbled-");
  peer.send("first message|");
  peer.send("second message|");
  const std::string expected = "abc-dribbled-first message|second message|";
  // Only the joined text is compared from here on: TCP keeps the order of bytes but not the
  // boundaries between writes, so the chunks may vary from run to run.
  ASSERT_TRUE(spin([&] { return r.received.size() >= expected.size(); }));
  EXPECT_EQ(r.received, expected);
  for (const auto& from : r.senders) EXPECT_EQ(from, SocketAddress::loopback(peer.port()));
  EXPECT_FALSE(r.closed);
}

TEST_F(SocketTest, TcpPullModeReadsNoMoreThanTheOwnerAsksFor) {
  LoopbackTcpPeer peer(loop_.get());
  Recorder r;
  auto socket = connectedTcp(peer.port(), r);
  ASSERT_TRUE(socket);
  // The owner asks for 3 bytes, then 1, then 4 at a time: two messages sent in one write are
  // still taken piece by piece, and the bytes of the second are never read with the first.
  std::vector<size_t> limits = {3, 1, 4};
  size_t next = 0;
  Socket::Callbacks callbacks = r.callbacks();
  // Each call takes the next limit and the last one repeats: the calls give 3, 1, 4, 4, which add
  // up to the 12 bytes sent. The expected chunks hold only if the limit is asked for once per
  // read.
  callbacks.readLimit = [&] { return limits[std::min(next++, limits.size() - 1)]; };
  socket->setCallbacks(callbacks);
  peer.send("abcdefghijkl");
  ASSERT_TRUE(spin([&] { return r.received.size() == 12; }));
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"abc", "d", "efgh", "ijkl"}));
}

TEST_F(SocketTest, TcpSendQueueKeepsWhatTheKernelDoesNotTakeAndReportsEachMessage) {
  LoopbackTcpPeer peer(loop_.get());
  Recorder r;
  auto created = Socket::create(*loop_, Socket::Kind::kTcp);
  ASSERT_OK(created);
  auto& socket = *created;
  socket->setCallbacks(r.callbacks());
  ASSERT_OK(socket->connect(SocketAddress::loopback(peer.port()), seconds(5)));

  // Queued while connecting; the large message is far bigger than the socket buffers, so it
  // goes out in many partial writes.
  std::string big(8 * 1024 * 1024, '\0');
  // The repeating alphabet makes a dropped byte shift everything after it, which a run of equal
  // bytes would not show beyond the length.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto first = socket->send(bytesOf("hello "));
  auto second = socket->send(bytesOf(big));
  auto third = socket->send(bytesOf(" bye"));
  ASSERT_OK(first);
  ASSERT_OK(second);
  ASSERT_OK(third);
  // The loop has not turned since connect(), so nothing has been written and all three messages
  // still count as queued.
  EXPECT_EQ(socket->queuedCount(), 3u);

  ASSERT_TRUE(spin([&] { return r.sent.size() == 3 || r.closed; }));
  EXPECT_EQ(r.sent, (std::vector<uint64_t>{*first, *second, *third}));
  // Drained is reported when the whole queue empties, not after each message: three sent reports,
  // one drained report.
  EXPECT_EQ(r.drained, 1);
  EXPECT_EQ(socket->queuedCount(), 0u);
  const std::string expected = "hello " + big + " bye";
  // A sent report does not mean that the peer has read the bytes, so its side needs a wait of its
  // own.
  ASSERT_TRUE(spin([&] { return peer.received().size() >= expected.size(); }));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 8 MiB each.
  EXPECT_TRUE(peer.received() == expected);
}

TEST_F(SocketTest, TcpReadingPausedLeavesBytesAndTheCloseForLaterAndStillWrites) {
  LoopbackTcpPeer peer(loop_.get());
  Recorder r;
  auto socket = connectedTcp(peer.port(), r);
  ASSERT_TRUE(socket);
  socket->setReadPaused(true);
  ASSERT_OK(socket->send(bytesOf("still written")));
  ASSERT_TRUE(spin([&] { return peer.received() == "still written"; }));
  peer.send("held back");
  peer.close();
  ASSERT_TRUE(spin([&] { return peer.idle(); }));
  // A few more turns of the loop: nothing is read meanwhile.
  int turns = 0;
  // The task posts itself again until the fifth run, which posts nothing. Waiting for that run
  // matters, since the closure refers to locals of this test.
  std::function<void()> turn = [&] {
    if (++turns < 5) loop_->post(turn);
  };
  loop_->post(turn);
  ASSERT_TRUE(spin([&] { return turns == 5; }));
  EXPECT_EQ(r.received, "");
  EXPECT_FALSE(r.closed);

  // Resuming must deliver the held bytes before the close, and the close must still count as
  // orderly, without an error.
  socket->setReadPaused(false);
  ASSERT_TRUE(spin([&] { return r.closed; }));
  EXPECT_EQ(r.received, "held back");
  EXPECT_FALSE(r.closeError.has_value());
}

TEST_F(SocketTest, TcpPeerCloseAndResetAreReported) {
  struct Case {
    const char* name;
    bool reset;
    std::optional<int> error;
  };
  for (const Case& c : {Case{"close", false, std::nullopt}, Case{"reset", true, ECONNRESET}}) {
    SCOPED_TRACE(c.name);
    LoopbackTcpPeer peer(loop_.get());
    Recorder r;
    auto socket = connectedTcp(peer.port(), r);
    ASSERT_TRUE(socket);
    peer.send("last words");
    if (c.reset) {
      // Let the bytes arrive first: a reset discards what the reader has not taken.
      ASSERT_TRUE(spin([&] { return r.received == "last words"; }));
      peer.reset();
    } else {
      peer.close();
    }
    ASSERT_TRUE(spin([&] { return r.closed; }));
    EXPECT_EQ(r.received, "last words");
    // Asserted rather than expected, because the checks below dereference closeError whenever the
    // case names an error.
    ASSERT_EQ(r.closeError.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.closeError->domain(), kPOSIXErrorDomain);
      EXPECT_EQ(r.closeError->code(), *c.error);
    }
    EXPECT_EQ(socket->state(), Socket::State::kClosed);
    // Sending on a closed socket fails in the call itself instead of queueing a message that could
    // never leave.
    auto after = socket->send(bytesOf("x"));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().code(), EBADF);
  }
}

TEST_F(SocketTest, ConnectToPortWithoutListenerIsRefused) {
  // A bound socket that never listens holds the port, so nothing else can answer on it.
  sockaddr_in address;
  int holder = boundLoopbackTcp(address);

  Recorder r;
  auto socket = Socket::create(*loop_, Socket::Kind::kTcp);
  ASSERT_OK(socket);
  (*socket)->setCallbacks(r.callbacks());
  // The call itself succeeds even though nobody listens; the refusal arrives through the closed
  // callback. The port is converted because sockaddr_in holds it in network order.
  ASSERT_OK((*socket)->connect(SocketAddress::loopback(ntohs(address.sin_port)), seconds(5)));
  ASSERT_TRUE(spin([&] { return r.closed || r.connected; }));
  EXPECT_FALSE(r.connected);
  ASSERT_TRUE(r.closeError.has_value());
  EXPECT_EQ(r.closeError->domain(), kPOSIXErrorDomain);
  EXPECT_EQ(r.closeError->code(), ECONNREFUSED);
  ::close(holder);
}

TEST_F(SocketTest, ConnectTimesOutWhenTheListenerQueueIsFull) {
  // A listener with a backlog of 0 holds one finished handshake; the kernel then drops further
  // SYNs, so the next connect neither succeeds nor fails until our time-out ends it.
  sockaddr_in address;
  int listener = boundLoopbackTcp(address);
  ASSERT_EQ(::listen(listener, 0), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This blocking connect finishes its handshake, and as nobody calls accept(), it goes on
  // occupying the listener's queue until the end of the test.
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  Recorder r;
  auto socket = Socket::create(*loop_, Socket::Kind::kTcp);
  ASSERT_OK(socket);
  (*socket)->setCallbacks(r.callbacks());
  // The 0.2 second limit is far below the 10 seconds of spin(), so the socket's own time-out is
  // what ends the wait.
  ASSERT_OK((*socket)->connect(SocketAddress::loopback(ntohs(address.sin_port)), seconds(0.2)));
  EXPECT_EQ((*socket)->state(), Socket::State::kConnecting);
  ASSERT_TRUE(spin([&] { return r.closed || r.connected; }));
  EXPECT_FALSE(r.connected);
  ASSERT_TRUE(r.closeError.has_value());
  EXPECT_EQ(r.closeError->code(), ETIMEDOUT);
  EXPECT_EQ((*socket)->state(), Socket::State::kClosed);
  ::close(filler);
  ::close(listener);
}

TEST_F(SocketTest, OwnerMayDestroyTheSocketInsideItsCallback) {
  LoopbackTcpPeer peer(loop_.get());
  Recorder r;
  std::unique_ptr<Socket> socket = connectedTcp(peer.port(), r);
  ASSERT_TRUE(socket);
  int calls = 0;
  auto callbacks = r.callbacks();
  callbacks.received = [&](std::span<const uint8_t>, const SocketAddress&) {
    ++calls;
    // Destroys the socket while it is still running this callback. The count is raised first,
    // because the closure's captures should not be relied on after the socket is gone.
    socket.reset();
  };
  socket->setCallbacks(callbacks);
  peer.send("one");
  ASSERT_TRUE(spin([&] { return socket == nullptr; }));
  peer.send("two");
  peer.close();
  ASSERT_TRUE(spin([&] { return peer.idle(); }));
  // The bytes of "two" and the peer's close reach no callback; a second call would raise the count
  // to 2.
  EXPECT_EQ(calls, 1);
}

// No callbacks are installed here, so each error has to come back from the offending call.
TEST_F(SocketTest, MisuseFailsWithoutCallbacks) {
  auto tcp = Socket::create(*loop_, Socket::Kind::kTcp);
  ASSERT_OK(tcp);
  auto wrongKind = (*tcp)->sendTo(bytesOf("x"), SocketAddress::loopback(9));
  ASSERT_FALSE(wrongKind.ok());
  EXPECT_EQ(wrongKind.error().code(), EOPNOTSUPP);

  LoopbackTcpPeer peer(loop_.get());
  ASSERT_OK((*tcp)->connect(SocketAddress::loopback(peer.port()), seconds(5)));
  // The loop has not turned since the first connect(), so a second one is refused with EISCONN
  // even before the connection has been reported.
  auto again = (*tcp)->connect(SocketAddress::loopback(peer.port()), seconds(5));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), EISCONN);

  (*tcp)->close();
  (*tcp)->close();
  // Closing is final: the same object cannot connect again, and the code is now EBADF instead of
  // EISCONN.
  auto closed = (*tcp)->connect(SocketAddress::loopback(peer.port()), seconds(5));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code(), EBADF);
}

TEST_F(SocketTest, UdpQueuedDatagramsArriveInOrderAndRepliesNameTheirSender) {
  LoopbackUdpPeer peer(loop_.get());
  peer.setEcho(true);
  Recorder r;
  auto created = Socket::create(*loop_, Socket::Kind::kUdp);
  ASSERT_OK(created);
  auto& socket = *created;
  socket->setCallbacks(r.callbacks());
  ASSERT_OK(socket->bind(SocketAddress::loopback(0)));
  // Binding to port 0 lets the system choose, so the real port is read back to compare with the
  // sender port the peer records.
  auto local = socket->localAddress();
  ASSERT_OK(local);

  // The empty datagram must arrive as a chunk of its own and not be taken for an end of stream.
  // The 60000-byte one stays below the 65507 bytes that a UDP datagram can carry over IPv4.
  std::vector<std::string> datagrams = {"one", "", "three", std::string(60000, 'x'), "five"};
  std::vector<uint64_t> ids;
  for (const auto& d : datagrams) {
    auto id = socket->sendTo(bytesOf(d), SocketAddress::loopback(peer.port()));
    ASSERT_OK(id);
    ids.push_back(*id);
  }
  // sendTo() only queues until the loop turns, so all five are still waiting here, the empty one
  // included.
  EXPECT_EQ(socket->queuedCount(), datagrams.size());
  ASSERT_TRUE(spin([&] { return r.chunks.size() == datagrams.size() || r.closed; }));

  auto got = peer.received();
  ASSERT_EQ(got.size(), datagrams.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes.size(), datagrams[i].size()) << i;
    EXPECT_TRUE(got[i].bytes == datagrams[i]) << i;
    EXPECT_EQ(got[i].fromPort, local->port());
  }
  EXPECT_EQ(r.sent, ids);
  EXPECT_TRUE(r.chunks == datagrams);
  for (const auto& from : r.senders) EXPECT_EQ(from, SocketAddress::loopback(peer.port()));
}

TEST_F(SocketTest, ConnectedUdpHearsOnlyItsPeerAndReportsAPortWithoutListener) {
  LoopbackUdpPeer peer(loop_.get());
  LoopbackUdpPeer stranger(loop_.get());
  Recorder r;
  auto created = Socket::create(*loop_, Socket::Kind::kUdp);
  ASSERT_OK(created);
  auto& socket = *created;
  socket->setCallbacks(r.callbacks());
  ASSERT_OK(socket->connect(SocketAddress::loopback(peer.port()), seconds(1)));
  // UDP has no handshake: connecting only fixes the peer, so the state changes without a turn of
  // the loop.
  EXPECT_EQ(socket->state(), Socket::State::kConnected);
  ASSERT_OK(socket->send(bytesOf("hello")));
  ASSERT_TRUE(spin([&] { return peer.receivedCount() == 1; }));
  // The socket was not bound explicitly, so its port is learned from the datagram the peer
  // received.
  uint16_t ourPort = peer.received()[0].fromPort;

  // The stranger sends first, so a datagram that got past the kernel's filter would be expected
  // ahead of "for you" and spoil the comparison.
  stranger.sendTo("not for you", ourPort);
  peer.sendTo("for you", ourPort);
  ASSERT_TRUE(spin([&] { return !r.chunks.empty(); }));
  EXPECT_EQ(r.chunks, std::vector<std::string>{"for you"});

  // A datagram to a port nobody holds draws an ICMP "port unreachable", which the kernel
  // reports on the connected socket.
  Recorder r2;
  auto lonely = Socket::create(*loop_, Socket::Kind::kUdp);
  ASSERT_OK(lonely);
  (*lonely)->setCallbacks(r2.callbacks());
  uint16_t freePort;
  {
    // The peer lives only in this block: it obtains a port from the system and releases it on
    // destruction, leaving a port without a listener.
    LoopbackUdpPeer gone;
    freePort = gone.port();
  }
  ASSERT_OK((*lonely)->connect(SocketAddress::loopback(freePort), seconds(1)));
  ASSERT_OK((*lonely)->send(bytesOf("anyone?")));
  // Both sends succeed as calls; the failure shows up afterwards, as a close with ECONNREFUSED.
  ASSERT_OK((*lonely)->send(bytesOf("anyone at all?")));
  ASSERT_TRUE(spin([&] { return r2.closed; }));
  ASSERT_TRUE(r2.closeError.has_value());
  EXPECT_EQ(r2.closeError->code(), ECONNREFUSED);
}

}  // namespace
}  // namespace portico::platform::net
