#include "sdk/push/RPUdpSocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/LoopbackUdpPeer.h"
#include "tests/support/PlatformFixture.h"

namespace portico::sdk::push {
namespace {

using namespace std::chrono_literals;

base::Bytes bytesOf(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// What the delegate heard, in order: "sent a", "not sent b", "received c", "not received
// <domain> <code>".
struct Journal {
  RPUdpSocket::Delegate delegate() {
    RPUdpSocket::Delegate d;
    auto text = [](const base::Bytes& b) { return std::string(b.begin(), b.end()); };
    d.didSendData = [this, text](RPUdpSocket&, const base::Bytes& b) {
      events.push_back("sent " + text(b));
    };
    d.didNotSendData = [this, text](RPUdpSocket&, const base::Bytes& b) {
      events.push_back("not sent " + text(b));
    };
    d.didReceivedData = [this, text](RPUdpSocket&, const base::Bytes& b) {
      events.push_back("received " + text(b));
    };
    d.didNotReceivedData = [this](RPUdpSocket&, const base::Error& e) {
      events.push_back("not received " + e.domain() + " " + std::to_string(e.code()));
    };
    return d;
  }
  bool failed() const {
    for (const std::string& e : events) {
      if (e.starts_with("not ")) return true;
    }
    return false;
  }
  std::vector<std::string> events;
};

// A loopback port nobody listens on: datagrams sent there are refused by the system.
uint16_t closedPort() {
  testing::LoopbackUdpPeer peer;
  return peer.port();
}

class RPUdpSocketTest : public testing::PlatformFixture {};

// A connected socket whose peer refuses its datagrams: the refusal closes it. When datagrams are
// waiting, only the one that failed is reported (and those before it as sent); when none is
// waiting, the refusal comes as a receive error. A closed socket refuses every later datagram.
TEST_F(RPUdpSocketTest, ARefusalClosesTheSocketAndReportsOnlyTheFailingDatagram) {
  struct Case {
    const char* name;
    std::vector<std::string> datagrams;
  };
  const Case cases[] = {
      {"three queued at once", {"a", "b", "c"}},
      {"one, then nothing waiting", {"a"}},
  };
  const std::string refused =
      "not received " + std::string(kRPUdpSysErrorDomain) + " " + std::to_string(ECONNREFUSED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    RPUdpSocket socket(loop(), journal.delegate());
    ASSERT_TRUE(socket.connectToHost("127.0.0.1", closedPort()));
    for (const std::string& d : c.datagrams) ASSERT_TRUE(socket.sendData(bytesOf(d), "", 0, 10s));
    ASSERT_TRUE(spinUntil([&] { return journal.failed(); }, 5s, "the refusal"));

    // Every datagram before the failing one went out; the failing one is the last report, and
    // nothing is heard of the ones behind it.
    const std::string& last = journal.events.back();
    size_t failing = c.datagrams.size();
    for (size_t i = 0; i < c.datagrams.size(); ++i) {
      if (last == "not sent " + c.datagrams[i]) failing = i;
    }
    if (failing == c.datagrams.size()) {
      EXPECT_EQ(last, refused);
      failing = c.datagrams.size() - 1;
      EXPECT_EQ(journal.events.size(), c.datagrams.size() + 1);
    } else {
      EXPECT_EQ(journal.events.size(), failing + 1);
    }
    for (size_t i = 0; i < failing && i < journal.events.size(); ++i) {
      EXPECT_EQ(journal.events[i], "sent " + c.datagrams[i]);
    }
    if (c.datagrams.size() > 1) {
      EXPECT_EQ(last, "not sent b");  // "a" drew the refusal
    }

    EXPECT_EQ(socket.sendQueueCount(), 0u);
    EXPECT_FALSE(socket.sendData(bytesOf("late"), "", 0, 10s));
    EXPECT_FALSE(socket.sendData(bytesOf("late"), "127.0.0.1", closedPort(), 10s));
    EXPECT_EQ(socket.sendQueueCount(), 0u);
    const size_t heard = journal.events.size();
    loop().advance(30s);
    EXPECT_EQ(journal.events.size(), heard);
  }
}

// The receive timer reports "udp time out" (code 0) when it fires, whether or not a datagram came
// meanwhile and whether or not the socket was closed; only stopping it (or starting a new one)
// keeps it quiet.
TEST_F(RPUdpSocketTest, TheReceiveTimerFiresUnlessStopped) {
  enum class Then { kNothing, kClose, kStop, kRestart };
  struct Case {
    const char* name;
    Then then;
    std::vector<std::string> expected;
  };
  const std::string timeOut = "not received " + std::string(kRPUdpTimeOutDomain) + " 0";
  const Case cases[] = {
      {"left running", Then::kNothing, {"sent ping", "received ping", timeOut}},
      {"socket closed", Then::kClose, {"sent ping", "received ping", timeOut}},
      {"timer stopped", Then::kStop, {"sent ping", "received ping"}},
      {"timer restarted", Then::kRestart, {"sent ping", "received ping", timeOut}},
  };
  testing::LoopbackUdpPeer echo(&loop());
  echo.setEcho(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    RPUdpSocket socket(loop(), journal.delegate());
    ASSERT_TRUE(socket.connectToHost("localhost", echo.port()));
    socket.receiveDataWithTimeout(20s);
    ASSERT_TRUE(socket.sendData(bytesOf("ping"), "", 0, 10s));
    // A limit well short of the timer: the loop waits for the echo in real time.
    ASSERT_TRUE(spinUntil([&] { return journal.events.size() == 2; }, 5s, "the echo"));
    switch (c.then) {
      case Then::kNothing:
        break;
      case Then::kClose:
        socket.close();
        break;
      case Then::kStop:
        socket.stopReceiveTimeoutTimer();
        break;
      case Then::kRestart:
        socket.receiveDataWithTimeout(40s);
        break;
    }
    loop().advance(30s);
    if (c.then == Then::kRestart) {
      // The first timer was replaced: nothing at 20 s, the new one at 40 s after the restart.
      EXPECT_EQ(journal.events.size(), 2u);
      loop().advance(30s);
    }
    EXPECT_EQ(journal.events, c.expected);
  }
}

}  // namespace
}  // namespace portico::sdk::push
