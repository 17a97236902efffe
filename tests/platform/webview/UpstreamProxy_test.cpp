#include "platform/webview/webkitgtk/UpstreamProxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::platform {
namespace {

// What a client sends for one server reaches the proxy request by request in the form a proxy
// takes, whole and in order, however the bytes are cut.
TEST(RequestForwarderTest, RequestsReachTheProxyWithTheirWholeAddress) {
  const std::string origin = "http://partner.test:8080";
  struct Case {
    const char* name;
    std::string sent;
    std::string forwarded;  // empty: the bytes cannot be forwarded
    std::string authorization = "";
  } cases[] = {
      {"one request", "GET /a?b=1 HTTP/1.1\r\nHost: partner.test:8080\r\n\r\n",
       "GET http://partner.test:8080/a?b=1 HTTP/1.1\r\nHost: partner.test:8080\r\n\r\n"},
      {"two in a row, the first with a body",
       "POST /f HTTP/1.1\r\nContent-Length: 9\r\n\r\nGET / x=1GET /2 HTTP/1.1\r\n\r\n",
       "POST http://partner.test:8080/f HTTP/1.1\r\nContent-Length: 9\r\n\r\nGET / x=1"
       "GET http://partner.test:8080/2 HTTP/1.1\r\n\r\n"},
      {"a chunked body with a trailer",
       "PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nGET \r\n0\r\nT: 1\r\n\r\n"
       "GET /n HTTP/1.1\r\n\r\n",
       "PUT http://partner.test:8080/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\n"
       "GET \r\n0\r\nT: 1\r\n\r\nGET http://partner.test:8080/n HTTP/1.1\r\n\r\n"},
      {"empty lines before a request", "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "GET http://partner.test:8080/ HTTP/1.1\r\n\r\n"},
      {"OPTIONS * passes as it is", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n"},
      // Either would have the proxy open a connection the filter never let through.
      {"a whole address of another server", "GET http://other.test/ HTTP/1.1\r\n\r\n", ""},
      {"a tunnel", "CONNECT other.test:443 HTTP/1.1\r\n\r\n", ""},
      {"the proxy's credentials", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET http://partner.test:8080/ HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic "
       "dTpw\r\n\r\n",
       "Basic dTpw"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", ""},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ""},
      {"a coding that is not chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ""},
      {"a chunk size that is no number",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ""},
      {"a chunk that does not end its line",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxyz", ""},
      {"a head that never ends", "GET /" + std::string(RequestForwarder::kMaxHead, 'x'), ""},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time.
    for (size_t piece : {c.sent.size(), size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", a byte at a time" : ""));
      RequestForwarder forwarder(origin, c.authorization);
      std::string out;
      bool ok = true;
      for (size_t at = 0; at < c.sent.size() && ok; at += piece) {
        ok = forwarder.feed(std::string_view(c.sent).substr(at, piece), out);
      }
      if (c.forwarded.empty()) {
        EXPECT_FALSE(ok);
        // Nothing more passes once it has failed.
        std::string more;
        EXPECT_FALSE(forwarder.feed("GET / HTTP/1.1\r\n\r\n", more));
        EXPECT_EQ(more, "");
      } else {
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, c.forwarded);
      }
    }
  }
}

TEST(UpstreamProxyTest, ProxiesAndTheirAnswers) {
  std::optional<UpstreamProxy> http = UpstreamProxy::parse("http://u%40x:p%3Aw@[::1]:3128");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->kind, UpstreamProxy::Kind::kHTTP);
  EXPECT_EQ(http->name(), "[::1]:3128");
  EXPECT_EQ(http->authorization, "Basic dUB4OnA6dw==");  // "u@x:p:w"
  EXPECT_EQ(UpstreamProxy::parse("direct://")->kind, UpstreamProxy::Kind::kDirect);
  EXPECT_EQ(UpstreamProxy::parse("socks5://s.test:1080")->kind, UpstreamProxy::Kind::kOther);
  EXPECT_FALSE(UpstreamProxy::parse("not a proxy"));
  EXPECT_EQ(
      connectRequest("::1", 443, "Basic x"),
      "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic x\r\n\r\n");

  struct Case {
    std::string bytes;
    ProxyAnswer::Reading reading;
    int status;
    std::string reason;
    size_t length;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\nTLS", ProxyAnswer::Reading::kComplete, 200,
       "Connection established", 39},
      {"HTTP/1.0 403 Forbidden\r\nServer: squid\r\n\r\n", ProxyAnswer::Reading::kComplete, 403,
       "Forbidden", 41},
      {"HTTP/1.1 407\r\n\r\n", ProxyAnswer::Reading::kComplete, 407, "", 16},
      {"HTTP/1.1 200 OK\r\n", ProxyAnswer::Reading::kPartial, 0, "", 0},
      {"SSH-2.0-x\r\n\r\n", ProxyAnswer::Reading::kInvalid, 0, "", 0},
      {"HTTP/1.1 2x0 OK\r\n\r\n", ProxyAnswer::Reading::kInvalid, 0, "", 0},
      {std::string(100, 'x'), ProxyAnswer::Reading::kInvalid, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ProxyAnswer answer = ProxyAnswer::read(c.bytes, 64);
    EXPECT_EQ(answer.reading, c.reading);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.reason, c.reason);
    EXPECT_EQ(answer.length, c.length);
  }
}

}  // namespace
}  // namespace portico::platform
