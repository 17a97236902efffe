// Responses from servers that trickle them a byte at a time end as soon as their last byte is in,
// whatever that byte frames.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/WireHTTPRequest.h"
#include "tests/http/WireHTTPRequestFixture.h"

namespace portico::http {
namespace {

using testing::LoopbackHttpServer;
using testing::ScriptedResponse;

// Every framing a server may end a body with, sent one byte per write with a pause after each, so
// that most reads bring a single byte and the last ones bring no body byte at all (the end of a
// chunked body, its trailers). Each request must finish with its body, on a connection the server
// keeps, which the next request then reuses. The request's own idle time-out is set far beyond the
// spin's limit: a response whose end goes unnoticed fails the spin rather than timing out.
TEST_F(WireHTTPRequestTest, TrickledResponsesEndWithTheirLastByteInEveryFraming) {
  struct Case {
    const char* name;
    std::string raw;
    bool serverKeeps;
  };
  const std::vector<Case> cases = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       true},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;a=b\r\nhel\r\n2\r\nlo\r\n0;last\r\nX-Trailer: one\r\nX-Other: two\r\n\r\n",
       true},
      {"chunked, bare line feeds",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n", true},
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", false},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server;
    ScriptedResponse trickled;
    trickled.raw = c.raw;
    trickled.keepAlive = c.serverKeeps;
    trickled.trickle = std::chrono::milliseconds(1);
    server.route("/t", trickled);
    server.route("/next", ScriptedResponse::ok("next"));

    auto r = request(server.url("/t"));
    r->setTimeOutSeconds(600);
    ASSERT_TRUE(runToEnd(r, 20)) << c.name << ": the end was never reported";
    EXPECT_FALSE(r->error()) << c.name << ": " << r->error()->localizedDescription();
    EXPECT_EQ(r->responseStatusCode(), 200) << c.name;
    EXPECT_EQ(bodyText(r->responseData()), "hello") << c.name;

    auto next = request(server.url("/next"));
    ASSERT_TRUE(runToEnd(next)) << c.name;
    EXPECT_EQ(bodyText(next->responseData()), "next") << c.name;
    EXPECT_EQ(server.acceptedConnections(), c.serverKeeps ? 1 : 2) << c.name;
  }
}

}  // namespace
}  // namespace portico::http
