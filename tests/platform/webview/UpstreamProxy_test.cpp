/*
 * Checks the text side of tunnelling through an upstream proxy: parsing its address, writing the
 * CONNECT request and reading the answer. Strings go in and values come out, so the test opens no
 * connection.
 */
#include "platform/webview/webkitgtk/UpstreamProxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::platform {
namespace {

TEST(UpstreamProxyTest, ProxiesAndTheirAnswers) {
  std::optional<UpstreamProxy> http = UpstreamProxy::parse("http://u%40x:p%3Aw@[::1]:3128");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->kind, UpstreamProxy::Kind::kHTTP);
  EXPECT_EQ(http->name(), "[::1]:3128");
  // The escapes are decoded before encoding: %40 and %3A keep the '@' and ':' inside the
  // credentials from being taken for separators.
  EXPECT_EQ(http->authorization, "Basic dUB4OnA6dw==");  // "u@x:p:w"
  EXPECT_EQ(UpstreamProxy::parse("direct://")->kind, UpstreamProxy::Kind::kDirect);
  // An unsupported scheme still parses, unlike malformed text, which gives no value.
  EXPECT_EQ(UpstreamProxy::parse("socks5://s.test:1080")->kind, UpstreamProxy::Kind::kOther);
  EXPECT_FALSE(UpstreamProxy::parse("not a proxy"));
  // The host goes in bare; an IPv6 address gains its brackets in both places.
  EXPECT_EQ(
      connectRequest("::1", 443, "Basic x"),
      "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic x\r\n\r\n");

  struct Case {
    std::string bytes;
    ProxyAnswer::Reading reading;
    int status;
    std::string reason;
    // Counts through the blank line: 35 + 4 = 39 in the first case, leaving "TLS" unconsumed.
    // Stays 0 unless the answer is complete.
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
    // Only the run of 100 x's is longer than 64 bytes.
    ProxyAnswer answer = ProxyAnswer::read(c.bytes, 64);
    EXPECT_EQ(answer.reading, c.reading);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.reason, c.reason);
    EXPECT_EQ(answer.length, c.length);
  }
}

}  // namespace
}  // namespace portico::platform
