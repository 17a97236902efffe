#include "platform/webview/webkitgtk/RequestForwarder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portico::platform {
namespace {

// What a client sends for one server reaches the proxy request by request in the form a proxy
// takes, whole and in order, however the bytes are cut, each with one framing the proxy cannot
// read otherwise. What cannot be forwarded stops the forwarding; the client is told why when it
// was its first request, before anything went to the proxy.
TEST(RequestForwarderTest, RequestsReachTheProxyWithTheirWholeAddress) {
  const std::string origin = "http://partner.test:8080";
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n";
  const std::string unknown = "HTTP/1.1 501 Not Implemented\r\n";
  const std::string tooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  struct Case {
    const char* name;
    std::string sent;
    std::string forwarded;     // empty: the bytes cannot be forwarded
    std::string refusal = "";  // how the client's answer starts then; empty: none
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
      // A proxy that took the length would read "GET /x ..." inside the chunks as a request.
      {"chunked and a length: the length goes",
       "POST /u HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\nX: 1\r\n\r\n"
       "19\r\nGET /x HTTP/1.1\r\nH: y\r\n\r\n\r\n0\r\n\r\n",
       "POST http://partner.test:8080/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX: 1\r\n\r\n"
       "19\r\nGET /x HTTP/1.1\r\nH: y\r\n\r\n\r\n0\r\n\r\n"},
      {"codings in any case, over two lines, chunked last",
       "POST /u HTTP/1.1\r\ntransfer-encoding: GZIP,\r\nTransfer-Encoding: , Chunked \r\n"
       "content-length: 2\r\n\r\n0\r\n\r\n",
       "POST http://partner.test:8080/u HTTP/1.1\r\ntransfer-encoding: GZIP,\r\n"
       "Transfer-Encoding: , Chunked \r\n\r\n0\r\n\r\n"},
      {"empty lines before a request", "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "GET http://partner.test:8080/ HTTP/1.1\r\n\r\n"},
      // The whole address with an empty path: the last proxy asks the server for "*".
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: partner.test:8080\r\n\r\n",
       "OPTIONS http://partner.test:8080 HTTP/1.1\r\nHost: partner.test:8080\r\n\r\n"},
      {"a head of 60 KiB", "GET / HTTP/1.1\r\nCookie: " + std::string(60 * 1024, 'c') + "\r\n\r\n",
       "GET http://partner.test:8080/ HTTP/1.1\r\nCookie: " + std::string(60 * 1024, 'c') +
           "\r\n\r\n"},
      // Either would have the proxy open a connection the filter never let through.
      {"a whole address of another server", "GET http://other.test/ HTTP/1.1\r\n\r\n", "", bad},
      {"a tunnel", "CONNECT other.test:443 HTTP/1.1\r\n\r\n", "", bad},
      {"the proxy's credentials", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET http://partner.test:8080/ HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic "
       "dTpw\r\n\r\n",
       "", "Basic dTpw"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "",
       bad},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "", bad},
      // Codings that do not end in chunked leave the body's end to a guess.
      {"a coding that is not chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "",
       bad},
      {"chunked, then another coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 0\r\n\r\n", "", bad},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", "", bad},
      {"no coding at all", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", "", bad},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "",
       bad},
      {"a coding that only ends in chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", "", unknown},
      {"an unknown coding before chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: zstd2, chunked\r\n\r\n0\r\n\r\n", "", unknown},
      {"a chunk size that is no number",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ""},
      {"a chunk that does not end its line",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxyz", ""},
      // The answer to the first may still be on its way: the second cannot be answered first.
      {"a second request that cannot go",
       "GET / HTTP/1.1\r\n\r\nPOST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", ""},
      {"a head that never ends", "GET /" + std::string(RequestForwarder::kMaxHead, 'x'), "",
       tooLarge},
      {"a head past the limit",
       "GET / HTTP/1.1\r\nCookie: " + std::string(RequestForwarder::kMaxHead, 'c') + "\r\n\r\n", "",
       tooLarge},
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
        EXPECT_TRUE(forwarder.refusal().starts_with(c.refusal)) << forwarder.refusal();
        if (c.refusal.empty()) {
          EXPECT_EQ(forwarder.refusal(), "");
        } else {
          EXPECT_TRUE(forwarder.refusal().ends_with("\r\nConnection: close\r\n\r\n"));
        }
      } else {
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, c.forwarded);
        EXPECT_EQ(forwarder.refusal(), "");
      }
    }
  }
}

}  // namespace
}  // namespace portico::platform
