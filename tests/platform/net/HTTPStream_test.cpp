#include "platform/net/HTTPStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "platform/net/URL.h"
#include "platform/net/httpstream/HTTPResponseParser.h"
#include "platform/runloop/RunLoopThread.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/Assertions.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsTestCertificate.h"

namespace portico::platform::net {
namespace {

using testing::LoopbackHttpServer;
using testing::ScriptedResponse;

// --- The response parser, fed in every possible split. ---

struct ParserCase {
  const char* name;
  std::string wire;
  bool head;  // request was HEAD
  int status;
  std::string body;
  bool keepAlive;
};

std::string parseAll(httpstream::HTTPResponseParser& p, const std::string& wire, size_t split,
                     bool* complete) {
  std::string body;
  auto feed = [&](std::string_view part) {
    p.append(reinterpret_cast<const uint8_t*>(part.data()), part.size());
    EXPECT_OK(p.parse());
    uint8_t buf[7];
    for (;;) {
      auto n = p.readBody(buf, sizeof buf);
      EXPECT_OK(n);
      if (!n.ok() || *n == 0) break;
      body.append(reinterpret_cast<char*>(buf), *n);
    }
  };
  feed(std::string_view(wire).substr(0, split));
  feed(std::string_view(wire).substr(split));
  *complete = p.messageComplete();
  return body;
}

TEST(HTTPResponseParserTest, FramingsInEverySplit) {
  const std::vector<ParserCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n"
       "Trailer: t\r\n\r\n",
       false, 200, "abcde", true},
      {"interim 100 then 204", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
       false, 204, "", true},
      {"HEAD ignores length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, 200, "", true},
      {"1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, 200, "hi",
       false},
      {"1.0 with keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi", false, 200, "hi",
       true},
      {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", false, 200,
       "hi", false},
  };
  for (const auto& c : cases) {
    for (size_t split = 0; split <= c.wire.size(); ++split) {
      httpstream::HTTPResponseParser p(c.head);
      bool complete = false;
      std::string body = parseAll(p, c.wire, split, &complete);
      ASSERT_TRUE(p.headComplete()) << c.name << " split " << split;
      EXPECT_EQ(p.head().statusCode, c.status) << c.name;
      EXPECT_EQ(body, c.body) << c.name << " split " << split;
      EXPECT_TRUE(complete) << c.name << " split " << split;
      EXPECT_EQ(p.keepAliveAllowed(), c.keepAlive) << c.name;
    }
  }
}

TEST(HTTPResponseParserTest, LargeHeadsDribbledByteByByte) {
  // A server may send its head a byte at a time and with many fields: each byte is parsed once
  // more, not the whole head again (the dribbled 200 KB head below would take ages otherwise),
  // and fields named alike join under the first spelling in order of first appearance.
  struct Case {
    const char* name;
    std::string eol;
    bool interim;
  };
  for (const Case& c : {Case{"crlf", "\r\n", false}, Case{"lf", "\n", false},
                        Case{"crlf after 100", "\r\n", true}}) {
    std::string wire;
    if (c.interim) wire += "HTTP/1.1 100 Continue" + c.eol + c.eol;
    wire += "HTTP/1.1 200 OK" + c.eol;
    constexpr int kFields = 12000;
    for (int i = 0; i < kFields; ++i) wire += "X-Field-" + std::to_string(i) + ": v" + c.eol;
    for (int i = 0; i < 3; ++i)
      wire += std::string(i % 2 ? "x-same" : "X-Same") + ": " + std::to_string(i) + c.eol;
    wire += "Content-Length: 2" + c.eol + c.eol + "ok";
    ASSERT_LT(wire.size(), 256u * 1024) << c.name;

    httpstream::HTTPResponseParser p;
    for (size_t i = 0; i < wire.size() && !p.headComplete(); ++i) {
      p.append(reinterpret_cast<const uint8_t*>(wire.data()) + i, 1);
      ASSERT_OK(p.parse());
      if (p.headComplete()) {
        std::string_view rest = std::string_view(wire).substr(i + 1);
        p.append(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      }
    }
    ASSERT_TRUE(p.headComplete()) << c.name;
    EXPECT_EQ(p.head().statusCode, 200) << c.name;
    ASSERT_EQ(p.head().headers.size(), kFields + 2u) << c.name;
    EXPECT_EQ(p.head().headers[kFields - 1].first, "X-Field-" + std::to_string(kFields - 1));
    EXPECT_EQ(p.head().headers[kFields].first, "X-Same") << c.name;
    EXPECT_EQ(p.head().headers[kFields].second, "0, 1, 2") << c.name;
    uint8_t buf[8];
    EXPECT_EQ(p.readBody(buf, sizeof buf).value(), 2u) << c.name;
    EXPECT_TRUE(p.messageComplete()) << c.name;
  }

  // A head that never ends is refused once it passes the limit, however it arrives.
  httpstream::HTTPResponseParser endless;
  const std::string start = "HTTP/1.1 200 OK\r\n";
  endless.append(reinterpret_cast<const uint8_t*>(start.data()), start.size());
  const std::string field = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  base::Status s = base::Status::success();
  for (int i = 0; i < 1000 && s.ok(); ++i) {
    endless.append(reinterpret_cast<const uint8_t*>(field.data()), field.size());
    s = endless.parse();
  }
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), kHTTPStreamErrorBadServerResponse);
  EXPECT_FALSE(endless.headComplete());
}

TEST(HTTPResponseParserTest, FoldedLinesJoinTheFieldTheyContinue) {
  // A server folding one field over 60,000 lines: each continuation joins the field in place.
  std::string wire = "HTTP/1.1 200 OK\r\nX-Long: start";
  for (int i = 0; i < 60000; ++i) wire += "\r\n x";
  // A continuation after a repeated field continues that field, not the one listed last.
  wire += "\r\nA: 1\r\nB: 2\r\nA: 3\r\n\tmore\r\nContent-Length: 0\r\n\r\n";
  ASSERT_LT(wire.size(), 256u * 1024);
  httpstream::HTTPResponseParser p;
  p.append(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  ASSERT_OK(p.parse());
  ASSERT_TRUE(p.headComplete());
  std::string expected = "start";
  for (int i = 0; i < 60000; ++i) expected += " x";
  EXPECT_EQ(p.head().headerFieldValue("X-Long"), expected);
  EXPECT_EQ(p.head().headerFieldValue("A"), "1, 3 more");
  EXPECT_EQ(p.head().headerFieldValue("B"), "2");
}

TEST(HTTPResponseParserTest, CloseDelimitedBodyAndMalformedInput) {
  httpstream::HTTPResponseParser p;
  std::string wire = "HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\n\r\nrest";
  p.append(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  ASSERT_OK(p.parse());
  EXPECT_EQ(p.head().headerFieldValue("a"), "1, 2");
  EXPECT_TRUE(p.closeDelimited());
  uint8_t buf[16];
  EXPECT_EQ(p.readBody(buf, sizeof buf).value(), 4u);
  EXPECT_FALSE(p.messageComplete());
  p.connectionClosed();
  EXPECT_TRUE(p.messageComplete());

  for (std::string bad :
       {"HTTP/2 200 OK\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/1.1 020 OK\r\n\r\n",
        "HTTP/1.1 0200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    httpstream::HTTPResponseParser q;
    q.append(reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
    EXPECT_FALSE(q.parse().ok()) << bad;
  }
}

// --- Streams against a loopback server. ---

class HTTPStreamTest : public ::testing::Test {
 protected:
  HTTPStreamTest() : loop_(GlibRunLoop::createForMainThread()) {}

  HTTPRequestMessage message(const LoopbackHttpServer& server, std::string path,
                             std::string method = "GET") {
    URL url = *URL::parse(server.url(path));
    HTTPRequestMessage m;
    m.method = std::move(method);
    m.scheme = url.scheme();
    m.host = url.host();
    m.port = url.effectivePort();
    m.target = url.requestTarget();
    m.hostHeader = url.hostHeader();
    return m;
  }

  struct Outcome {
    const HTTPResponseHead* head = nullptr;
    std::string body;
    std::optional<base::Error> error;
    bool ended = false;

    bool done() const { return ended || error.has_value(); }
  };

  // Makes `stream` report into `out`: the body bytes, read as each event brings them, then the
  // error or the end.
  static void recordInto(HTTPStream& stream, Outcome& out) {
    stream.setClient(kHTTPStreamEventHasBytesAvailable | kHTTPStreamEventErrorOccurred |
                         kHTTPStreamEventEndEncountered,
                     [&stream, &out](HTTPStreamEvent e) {
                       if (e == kHTTPStreamEventHasBytesAvailable) {
                         uint8_t buf[1000];
                         auto n = stream.read(buf, sizeof buf);
                         if (n.ok()) out.body.append(reinterpret_cast<char*>(buf), *n);
                       } else if (e == kHTTPStreamEventErrorOccurred) {
                         out.error = stream.error();
                       } else {
                         out.ended = true;
                       }
                     });
  }

  // Opens `stream`, reads it to its end or error, and returns what came.
  Outcome run(HTTPStream& stream) {
    Outcome out;
    recordInto(stream, out);
    stream.schedule(*loop_);
    EXPECT_OK(stream.open());
    // A loaded machine (a TLS handshake under the sanitizers) can take seconds.
    EXPECT_TRUE(loop_->runUntil([&] { return out.done(); }, seconds(30)));
    // Events after this frame has returned (a stream that did not end in time) must not reach it.
    stream.setClient(0, nullptr);
    out.head = stream.responseHead();
    return out;
  }

  // A stream for `path` that attempts a persistent connection in `pool` (the fixture's by
  // default) under `tag`.
  std::unique_ptr<HTTPStream> kept(const LoopbackHttpServer& server, std::string path, int64_t tag,
                                   const std::shared_ptr<HTTPConnectionPool>* pool = nullptr) {
    auto s = HTTPStream::create(message(server, std::move(path)));
    s->setAttemptPersistentConnection(true);
    s->setConnectionTag(tag);
    s->setConnectionPool(pool ? *pool : pool_);
    return s;
  }

  std::unique_ptr<GlibRunLoop> loop_;
  std::shared_ptr<HTTPConnectionPool> pool_ = HTTPConnectionPool::create();
};

TEST_F(HTTPStreamTest, SendsBodyAndReadsChunkedResponse) {
  LoopbackHttpServer server;
  ScriptedResponse r = ScriptedResponse::ok(std::string(100000, 'x'));
  r.framing = ScriptedResponse::Framing::kChunked;
  r.chunkSize = 777;
  server.route("/c", r);
  HTTPRequestMessage m = message(server, "/c?q=1", "POST");
  m.setHeaderFieldValue("Content-Length", "5");
  m.setHeaderFieldValue("X-Test", "yes");
  auto body = std::make_shared<const base::Bytes>(base::Bytes{'h', 'e', 'l', 'l', 'o'});
  auto stream = HTTPStream::create(m, makeMemoryBodySource(body));
  Outcome out = run(*stream);
  ASSERT_FALSE(out.error) << out.error->localizedDescription();
  ASSERT_TRUE(out.head);
  EXPECT_EQ(out.head->statusCode, 200);
  EXPECT_EQ(out.body, std::string(100000, 'x'));
  EXPECT_EQ(stream->bytesWritten(), 5u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/c?q=1");
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[0].header("X-Test"), "yes");
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(HTTPStreamTest, ConnectionsAreSharedOnlyBetweenStreamsWithTheSameTag) {
  LoopbackHttpServer server;
  server.route("/a", ScriptedResponse::ok("one"));
  auto runTagged = [&](int64_t tag) {
    auto s = kept(server, "/a", tag);
    Outcome out = run(*s);
    EXPECT_FALSE(out.error) << out.error->localizedDescription();
    EXPECT_EQ(out.body, "one");
    return s;
  };
  auto first = runTagged(1);
  auto second = runTagged(1);  // takes the connection the first parked
  EXPECT_TRUE(second->reusedConnection());
  first->close();  // no longer owns it: closing must not hurt the second's
  auto third = runTagged(1);
  EXPECT_EQ(server.acceptedConnections(), 1);
  auto other = runTagged(2);
  EXPECT_FALSE(other->reusedConnection());
  EXPECT_EQ(server.acceptedConnections(), 2);

  // Closing the stream that parked the connection closes it: the next stream connects anew.
  third->close();
  auto fourth = runTagged(1);
  EXPECT_FALSE(fourth->reusedConnection());
  EXPECT_EQ(server.acceptedConnections(), 3);
}

TEST_F(HTTPStreamTest, PoolsKeepTheirConnectionsApartAndCloseThemWhenLetGo) {
  LoopbackHttpServer server;
  server.route("/a", ScriptedResponse::ok("one"));
  auto other = HTTPConnectionPool::create();
  auto first = kept(server, "/a", 1, &other);
  EXPECT_EQ(run(*first).body, "one");
  EXPECT_EQ(other->parkedCount(), 1u);
  // Same tag, scheme, host and port, another pool: a connection of its own.
  auto second = kept(server, "/a", 1);
  EXPECT_EQ(run(*second).body, "one");
  EXPECT_FALSE(second->reusedConnection());
  EXPECT_EQ(server.acceptedConnections(), 2);
  EXPECT_EQ(pool_->parkedCount(), 1u);

  // Letting the pool go closes what is parked there at once (the server keeps its ends until it
  // goes); the stream that parked it finds nothing to withdraw, and a stream whose pool is gone
  // parks nothing.
  const int descriptors = testing::openFileDescriptorCount();
  auto late = kept(server, "/a", 1, &other);
  other.reset();
  EXPECT_EQ(testing::openFileDescriptorCount(), descriptors - 1);
  first->close();
  EXPECT_EQ(run(*late).body, "one");
  EXPECT_FALSE(late->reusedConnection());
  EXPECT_EQ(server.acceptedConnections(), 3);
  late->close();
  EXPECT_EQ(pool_->parkedCount(), 1u);
}

TEST_F(HTTPStreamTest, APausedBodyWaitsUntilTheStreamIsScheduledAgain) {
  // A body that hands over "hello", then asks to wait until `resume` is set.
  struct PausingBody : HTTPBodySource {
    std::string rest = "hello world";
    bool resume = false;
    int reads = 0;
    base::Result<size_t> read(uint8_t* buffer, size_t capacity) override {
      ++reads;
      if (rest.size() == 6 && !resume) return kHTTPBodyPaused;
      size_t n = std::min({capacity, rest.size(), rest.size() == 11 ? size_t{5} : rest.size()});
      std::memcpy(buffer, rest.data(), n);
      rest.erase(0, n);
      return n;
    }
  };
  LoopbackHttpServer server;
  server.setHandler([](const testing::RecordedRequest& r) { return ScriptedResponse::ok(r.body); });
  HTTPRequestMessage m = message(server, "/p", "POST");
  m.setHeaderFieldValue("Content-Length", "11");
  auto source = std::make_unique<PausingBody>();
  PausingBody* body = source.get();
  auto stream = HTTPStream::create(m, std::move(source));
  Outcome out;
  recordInto(*stream, out);
  stream->schedule(*loop_);
  ASSERT_OK(stream->open());
  // The paused body is asked once, not again and again, and the server waits for the rest.
  EXPECT_TRUE(loop_->runUntil([&] { return stream->bytesWritten() == 5 && body->reads == 2; },
                              seconds(10)));
  loop_->runUntil([] { return false; }, seconds(0.2));
  EXPECT_EQ(body->reads, 2);
  EXPECT_EQ(server.requestCount(), 0u);

  body->resume = true;
  stream->schedule(*loop_);
  ASSERT_TRUE(loop_->runUntil([&] { return out.done(); }, seconds(10)));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.body, "hello world");
  EXPECT_EQ(stream->bytesWritten(), 11u);
}

TEST_F(HTTPStreamTest, ServerClosingConnectionIsNeverParked) {
  LoopbackHttpServer server;
  ScriptedResponse r = ScriptedResponse::ok("bye");
  r.keepAlive = false;
  server.route("/c", r);
  for (int i = 0; i < 2; ++i) {
    auto s = kept(server, "/c", 7);
    EXPECT_EQ(run(*s).body, "bye");
    EXPECT_FALSE(s->reusedConnection());
  }
  EXPECT_EQ(server.acceptedConnections(), 2);
}

TEST_F(HTTPStreamTest, DroppedAndDeadConnectionsReportConnectionLost) {
  LoopbackHttpServer server;
  server.route("/drop", ScriptedResponse::drop());
  auto s = HTTPStream::create(message(server, "/drop"));
  Outcome out = run(*s);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->domain(), kHTTPStreamNetworkErrorDomain);
  EXPECT_EQ(out.error->code(), kHTTPStreamErrorNetworkConnectionLost);
  EXPECT_FALSE(s->reusedConnection());

  ScriptedResponse mid = ScriptedResponse::ok(std::string(1000, 'm'));
  mid.action = ScriptedResponse::Action::kDropMidBody;
  server.route("/mid", mid);
  auto m = HTTPStream::create(message(server, "/mid"));
  out = run(*m);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code(), kHTTPStreamErrorNetworkConnectionLost);
}

TEST_F(HTTPStreamTest, ParkedConnectionTheServerClosedFailsAsLostOnReuse) {
  LoopbackHttpServer server;
  ScriptedResponse r;
  r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";  // then the server closes
  r.keepAlive = false;
  server.route("/k", r);
  auto first = kept(server, "/k", 11);
  EXPECT_EQ(run(*first).body, "ok");
  auto second = kept(server, "/k", 11);
  Outcome out = run(*second);
  EXPECT_TRUE(second->reusedConnection());
  ASSERT_TRUE(out.error);
  bool lost = (out.error->domain() == kHTTPStreamNetworkErrorDomain &&
               out.error->code() == kHTTPStreamErrorNetworkConnectionLost) ||
              (out.error->domain() == kHTTPStreamPOSIXErrorDomain && out.error->code() == EPIPE);
  EXPECT_TRUE(lost) << out.error->domain() << " " << out.error->code();
}

TEST_F(HTTPStreamTest, RefusedConnectionIsAPosixError) {
  HTTPRequestMessage m;
  m.scheme = "http";
  m.host = "127.0.0.1";
  m.port = testing::unusedLoopbackPort();
  m.target = "/";
  m.hostHeader = "127.0.0.1";
  auto s = HTTPStream::create(m);
  Outcome out = run(*s);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->domain(), kHTTPStreamPOSIXErrorDomain);
}

TEST_F(HTTPStreamTest, RefusesHeaderTextWithLineBreaksOrNul) {
  LoopbackHttpServer server;
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "a\r\nInjected: 1"}, {"X-B\n", "b"}, {"X-C", std::string("c\0d", 3)}}) {
    HTTPRequestMessage m = message(server, "/");
    m.setHeaderFieldValue(name, value);
    auto s = HTTPStream::create(m);
    EXPECT_FALSE(s->open().ok()) << name;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HTTPStreamTest, TlsValidatesUnlessTurnedOff) {
  testing::TempDir dir;
  testing::TlsTestCertificate cert(dir.path());
  LoopbackHttpServer server({cert.certificateFile(), cert.privateKeyFile()});
  server.route("/s", ScriptedResponse::ok("secret"));

  auto untrusted = HTTPStream::create(message(server, "/s"));
  Outcome out = run(*untrusted);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->domain(), kHTTPStreamTLSErrorDomain);
  EXPECT_GE(out.error->code(), kTLSErrorFirst);
  EXPECT_LE(out.error->code(), kTLSErrorLast);

  auto trusted = HTTPStream::create(message(server, "/s"));
  HTTPStreamTLSSettings tls;
  tls.extraTrustedCertificatesPath = cert.caFile();
  trusted->setTLSSettings(tls);
  EXPECT_EQ(run(*trusted).body, "secret");

  auto unchecked = HTTPStream::create(message(server, "/s"));
  HTTPStreamTLSSettings off;
  off.validatesCertificateChain = false;
  unchecked->setTLSSettings(off);
  EXPECT_EQ(run(*unchecked).body, "secret");
}

TEST_F(HTTPStreamTest, UncheckedTlsSessionIsNotReusedByAStreamThatValidates) {
  testing::TempDir dir;
  testing::TlsTestCertificate cert(dir.path());
  LoopbackHttpServer server({cert.certificateFile(), cert.privateKeyFile()});
  server.route("/s", ScriptedResponse::ok("secret"));
  auto stream = [&](bool validates) {
    auto s = kept(server, "/s", 21);
    HTTPStreamTLSSettings tls;
    tls.validatesCertificateChain = validates;
    s->setTLSSettings(tls);
    return s;
  };

  auto unchecked = stream(false);
  EXPECT_EQ(run(*unchecked).body, "secret");
  ASSERT_EQ(pool_->parkedCount(), 1u);

  // Same tag, host and port, but this one checks the certificate: it gets a session of its own,
  // whose check fails, and never the one nobody checked.
  auto checked = stream(true);
  Outcome out = run(*checked);
  EXPECT_FALSE(checked->reusedConnection());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->domain(), kHTTPStreamTLSErrorDomain);
  EXPECT_EQ(out.body, "");

  // A stream with the first one's settings still takes the parked session.
  auto again = stream(false);
  EXPECT_EQ(run(*again).body, "secret");
  EXPECT_TRUE(again->reusedConnection());
  again->close();
}

// A response whose last bytes carry no body byte for the client (the end of a chunked body, its
// trailers) ends the exchange on the read that brings them, whatever pieces they come in: a
// kept-alive server sends nothing more, so nothing else would. Each response reaches the stream in
// two writes, split at every byte from where its end starts; the stream has read the first piece
// before the second is sent. Each is also the early answer to a request whose body waits (a
// server refusing an upload before it has read it). No case waits for a time-out: the stream has
// none, and the spin's limit only stops a case that never ends.
TEST_F(HTTPStreamTest, AResponseEndsOnTheReadThatCompletesItWhereverItIsSplit) {
  // A request body that never goes on: the request is still being sent when the answer comes.
  struct WaitingBody : HTTPBodySource {
    base::Result<size_t> read(uint8_t*, size_t) override { return kHTTPBodyPaused; }
  };
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // as the wire carries it
    std::string tail;  // after the last body byte: the chunked end and trailers
    std::string decoded;
    bool serverCloses;  // after the second piece
  };
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"chunked", chunkedHead, "5\r\nhello", "\r\n0\r\n\r\n", "hello", false},
      {"chunked with trailers", chunkedHead, "3\r\nabc\r\n2;x=y\r\nde",
       "\r\n0;last\r\nX-Trailer: one\r\nX-Other: two\r\n\r\n", "abcde", false},
      {"chunked, bare line feeds", chunkedHead, "5\nhello", "\n0\nX-T: 1\n\n", "hello", false},
      {"chunked, then the server closes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", "5\r\nhello",
       "\r\n0\r\n\r\n", "hello", true},
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", "", "hello",
       false},
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "hello", "", "hello",
       true},
  };
  for (const bool early : {false, true}) {
    for (const Case& c : cases) {
      const std::string wire = c.head + c.body + c.tail;
      // Identity bodies split inside the body; chunked ones after their last body byte.
      const bool identity = c.tail.empty();
      const size_t from = identity ? c.head.size() : c.head.size() + c.body.size();
      for (size_t split = from; split < wire.size(); ++split) {
        const std::string label =
            std::string(early ? "early " : "") + c.name + " split at " + std::to_string(split);
        testing::LoopbackTcpPeer peer(loop_.get());
        HTTPRequestMessage m;
        m.method = early ? "POST" : "GET";
        m.scheme = "http";
        m.host = "127.0.0.1";
        m.port = peer.port();
        m.target = "/";
        m.hostHeader = "127.0.0.1:" + std::to_string(peer.port());
        if (early) m.setHeaderFieldValue("Content-Length", "5");
        auto stream = HTTPStream::create(
            m, early ? std::make_unique<WaitingBody>() : std::unique_ptr<HTTPBodySource>());
        auto pool = HTTPConnectionPool::create();
        stream->setAttemptPersistentConnection(true);
        stream->setConnectionTag(5);
        stream->setConnectionPool(pool);
        Outcome out;
        recordInto(*stream, out);
        stream->schedule(*loop_);
        ASSERT_OK(stream->open());
        peer.send(std::string_view(wire).substr(0, split));
        const std::string before =
            identity ? wire.substr(c.head.size(), split - c.head.size()) : c.decoded;
        ASSERT_TRUE(loop_->runUntil(
            [&] { return out.error || (stream->responseHead() && out.body == before); },
            seconds(10)))
            << label;
        ASSERT_FALSE(out.error) << label << ": " << out.error->localizedDescription();
        EXPECT_FALSE(out.ended) << label;
        peer.send(std::string_view(wire).substr(split));
        if (c.serverCloses) peer.close();
        EXPECT_TRUE(loop_->runUntil([&] { return out.done(); }, seconds(10)))
            << label << ": the end was never reported";
        EXPECT_FALSE(out.error) << label;
        EXPECT_EQ(out.body, c.decoded) << label;
        // A connection the server keeps is handed to the pool with the end, unless the request
        // on it was cut short.
        EXPECT_EQ(pool->parkedCount(), c.serverCloses || early ? 0u : 1u) << label;
        stream->close();
      }
    }
  }
}

TEST_F(HTTPStreamTest, IdleStreamMayBeClosedAndDestroyedOnAnotherThread) {
  // An engine runs its streams on a network thread and may expire an idle kept-alive stream from
  // another one. Work the stream left queued on the network loop must then not touch it, and
  // closing it there withdraws the connection it parked.
  LoopbackHttpServer server;
  server.route("/idle", ScriptedResponse::ok("idle"));
  RunLoopThread network("http-test-net");
  for (int round = 0; round < 20; ++round) {
    std::promise<std::unique_ptr<HTTPStream>> handedOver;
    std::unique_ptr<HTTPStream> holder = HTTPStream::create(message(server, "/idle"));
    HTTPStream* stream = holder.get();
    network.loop().post([&, stream] {
      RunLoop& loop = network.loop();
      stream->setAttemptPersistentConnection(true);
      stream->setConnectionTag(41);
      stream->setConnectionPool(pool_);
      stream->setClient(kHTTPStreamEventHasBytesAvailable | kHTTPStreamEventEndEncountered |
                            kHTTPStreamEventErrorOccurred,
                        [&, stream](HTTPStreamEvent e) {
                          if (e == kHTTPStreamEventHasBytesAvailable) {
                            uint8_t buf[64];
                            (void)stream->read(buf, sizeof buf);
                            return;
                          }
                          EXPECT_EQ(e, kHTTPStreamEventEndEncountered);
                          // Idle now: leaves a turn queued on the loop, as an engine that
                          // reschedules and unschedules does, and hands the stream on.
                          stream->setClient(0, nullptr);
                          stream->unschedule();
                          stream->schedule(loop);
                          stream->unschedule();
                          handedOver.set_value(std::move(holder));
                        });
      stream->schedule(loop);
      EXPECT_OK(stream->open());
    });
    std::future<std::unique_ptr<HTTPStream>> idle = handedOver.get_future();
    ASSERT_EQ(idle.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::unique_ptr<HTTPStream> taken = idle.get();
    EXPECT_EQ(pool_->parkedCount(), 1u);
    taken->close();
    taken.reset();
    EXPECT_EQ(pool_->parkedCount(), 0u);
    std::promise<void> drained;
    network.loop().post([&] { drained.set_value(); });
    drained.get_future().wait();
  }
  EXPECT_EQ(server.acceptedConnections(), 20);
}

}  // namespace
}  // namespace portico::platform::net
