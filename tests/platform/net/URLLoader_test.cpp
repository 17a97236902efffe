#include "platform/net/URLLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/CookieStorage.h"
#include "platform/net/ProxySettings.h"
#include "platform/net/URLError.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/Assertions.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackProxy.h"
#include "tests/support/LoopbackTcpPeer.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PermissiveOpenSslPolicy.h"
#include "tests/support/PlantedFifo.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsTestCertificate.h"

namespace portico::platform::net {
namespace {

using testing::LoopbackHttpServer;
using testing::ScriptedResponse;

// Everything one load reported, in order.
struct Outcome {
  std::vector<std::string> events;
  std::vector<URLResponse> responses;
  std::string body;
  std::vector<URL> redirects;
  int64_t bytesWritten = 0;
  int64_t lastTotalWritten = 0;
  int64_t expectedToWrite = 0;
  std::optional<base::Error> error;
  bool finished = false;

  int64_t errorCode() const { return error ? error->code() : 0; }
};

class URLLoaderTest : public ::testing::Test {
 protected:
  URLLoaderTest() : loop_(GlibRunLoop::createForMainThread()) {}

  std::shared_ptr<CurlURLLoader> loader(std::string caFile = {}) {
    CurlURLLoader::Options options;
    options.cookieStorage = cookies_;
    options.additionalCAFile = std::move(caFile);
    return CurlURLLoader::create(options);
  }

  URLConnectionDelegate recorder(Outcome& o) {
    URLConnectionDelegate d;
    d.didReceiveResponse = [&o](const URLResponse& r) {
      o.events.push_back("response");
      o.responses.push_back(r);
    };
    d.didReceiveData = [&o](std::span<const uint8_t> data) {
      if (o.events.empty() || o.events.back() != "data") o.events.push_back("data");
      o.body.append(data.begin(), data.end());
    };
    d.didSendBodyData = [&o](int64_t written, int64_t total, int64_t expected) {
      if (o.events.empty() || o.events.back() != "sent") o.events.push_back("sent");
      o.bytesWritten += written;
      o.lastTotalWritten = total;
      o.expectedToWrite = expected;
    };
    d.willSendRequest = [&o](const URLRequest& request,
                             const URLResponse&) -> std::optional<URLRequest> {
      o.events.push_back("redirect");
      o.redirects.push_back(request.url());
      return request;
    };
    d.didFinishLoading = [&o] {
      o.events.push_back("finish");
      o.finished = true;
    };
    d.didFailWithError = [&o](const base::Error& e) {
      o.events.push_back("fail");
      o.error = e;
      o.finished = true;
    };
    return d;
  }

  // Runs `request` to its end (at most 20 s of loop time).
  Outcome load(const URLRequest& request, URLLoader* using_ = nullptr,
               std::function<void(URLConnectionDelegate&)> adjust = {}) {
    auto defaultLoader = loader();
    Outcome o;
    auto delegate = recorder(o);
    if (adjust) adjust(delegate);
    auto connection = (using_ ? using_ : defaultLoader.get())->start(request, delegate);
    EXPECT_TRUE(o.events.empty()) << "a callback ran before start() returned";
    EXPECT_TRUE(loop_->runUntil([&] { return o.finished; }, seconds(20)));
    return o;
  }

  static URLRequest get(const std::string& url) { return URLRequest(*URL::parse(url)); }

  std::unique_ptr<RunLoop> loop_;
  std::shared_ptr<CookieStorage> cookies_ = std::make_shared<CookieStorage>();
  testing::TempDir dir_;
};

TEST_F(URLLoaderTest, GetSendsHeadersAndDeliversTheResponse) {
  LoopbackHttpServer server;
  ScriptedResponse reply = ScriptedResponse::ok("hello", "text/html; charset=\"UTF-8\"");
  reply.headers.emplace_back("X-Reply", "yes");
  reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"../report.txt\"");
  server.route("/page", reply);

  URLRequest request = get(server.url("/page?q=1#frag"));
  request.setValue("1", "X-Test");
  request.setValue("agent/1.0", "User-Agent");
  Outcome o = load(request);

  EXPECT_EQ(o.events, (std::vector<std::string>{"response", "data", "finish"}));
  EXPECT_EQ(o.body, "hello");
  const URLResponse& r = o.responses.at(0);
  EXPECT_EQ(r.statusCode(), 200);
  EXPECT_EQ(r.valueForHTTPHeaderField("x-REPLY"), "yes");
  EXPECT_EQ(r.MIMEType(), "text/html");
  EXPECT_EQ(r.textEncodingName(), "UTF-8");
  EXPECT_EQ(r.expectedContentLength(), 5);
  EXPECT_EQ(r.suggestedFilename(), "report.txt");
  EXPECT_EQ(r.url().absoluteString(), server.url("/page?q=1#frag"));

  const auto received = server.requests().at(0);
  EXPECT_EQ(received.method, "GET");
  EXPECT_EQ(received.target, "/page?q=1");
  EXPECT_EQ(received.header("X-Test"), "1");
  EXPECT_EQ(received.header("User-Agent"), "agent/1.0");
  EXPECT_EQ(received.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(received.header("Expect"));
  EXPECT_FALSE(received.header("Cookie"));
}

TEST_F(URLLoaderTest, PostSendsTheBodyAndReportsUploadProgress) {
  LoopbackHttpServer server;
  server.route("/upload", ScriptedResponse::ok("stored"));
  std::string body(300 * 1024, 'x');
  for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);

  URLRequest request = get(server.url("/upload"));
  request.setHTTPMethod("POST");
  request.setHTTPBody(body);
  Outcome o = load(request);

  EXPECT_EQ(o.events, (std::vector<std::string>{"sent", "response", "data", "finish"}));
  EXPECT_EQ(o.bytesWritten, static_cast<int64_t>(body.size()));
  EXPECT_EQ(o.lastTotalWritten, static_cast<int64_t>(body.size()));
  EXPECT_EQ(o.expectedToWrite, static_cast<int64_t>(body.size()));
  const auto received = server.requests().at(0);
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.body, body);
  EXPECT_EQ(received.header("Content-Type"), "application/x-www-form-urlencoded");

  // An explicit type stays; other methods carry their body too.
  request.setHTTPMethod("PUT");
  request.setHTTPBody(std::string_view("{}"));
  request.setValue("application/json", "Content-Type");
  o = load(request);
  EXPECT_TRUE(o.finished && !o.error);
  EXPECT_EQ(server.requests().at(1).method, "PUT");
  EXPECT_EQ(server.requests().at(1).body, "{}");
  EXPECT_EQ(server.requests().at(1).header("Content-Type"), "application/json");
}

// A body made on demand from its offset, as a file would give it; it can be told to end early.
class GeneratedBody final : public URLRequestBodyStream {
 public:
  GeneratedBody(uint64_t length, uint64_t endsAt) : length_(length), endsAt_(endsAt) {}
  static char byteAt(uint64_t offset) { return static_cast<char>(offset * 31 % 253); }
  uint64_t length() const override { return length_; }
  base::Result<size_t> readAt(uint64_t offset, std::span<uint8_t> buffer) const override {
    largestRead_ = std::max(largestRead_.load(), buffer.size());
    size_t n =
        static_cast<size_t>(std::min<uint64_t>(buffer.size(), endsAt_ - std::min(offset, endsAt_)));
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(byteAt(offset + i));
    return n;
  }
  size_t largestRead() const { return largestRead_; }

 private:
  uint64_t length_;
  uint64_t endsAt_;
  mutable std::atomic<size_t> largestRead_{0};
};

TEST_F(URLLoaderTest, BodyStreamsAreSentAPieceAtATime) {
  LoopbackHttpServer server;
  server.route("/upload", ScriptedResponse::ok("stored"));
  server.route("/moved", ScriptedResponse::redirect(307, "/upload"));
  constexpr uint64_t kLength = 3 * 1024 * 1024 + 17;
  std::string expected(kLength, '\0');
  for (uint64_t i = 0; i < kLength; ++i) expected[i] = GeneratedBody::byteAt(i);

  // Sent whole, and sent again from its start when a 307 repeats the request.
  auto body = std::make_shared<GeneratedBody>(kLength, kLength);
  URLRequest request = get(server.url("/moved"));
  request.setHTTPMethod("POST");
  request.setHTTPBodyStream(body);
  Outcome o = load(request);
  EXPECT_TRUE(o.finished && !o.error);
  EXPECT_EQ(o.body, "stored");
  EXPECT_EQ(o.lastTotalWritten, static_cast<int64_t>(kLength));
  EXPECT_EQ(o.expectedToWrite, static_cast<int64_t>(kLength));
  ASSERT_EQ(server.requestCount(), 2u);
  for (const auto& received : server.requests()) {
    EXPECT_EQ(received.header("Content-Length"), std::to_string(kLength));
    EXPECT_TRUE(received.body == expected) << received.path();
  }
  EXPECT_LE(body->largestRead(), size_t{1} << 20);

  // A source that ends before the length it announced fails the load.
  request.setURL(*URL::parse(server.url("/upload")));
  request.setHTTPBodyStream(std::make_shared<GeneratedBody>(kLength, kLength / 2));
  o = load(request);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code(), kURLErrorRequestBodyStreamExhausted);
}

TEST_F(URLLoaderTest, BodyFramings) {
  LoopbackHttpServer server;
  const std::string body = "The quick brown fox jumps over the lazy dog, 0123456789.";
  struct {
    const char* path;
    ScriptedResponse::Framing framing;
    int64_t expectedLength;
  } const cases[] = {
      {"/length", ScriptedResponse::Framing::kContentLength, static_cast<int64_t>(body.size())},
      {"/chunked", ScriptedResponse::Framing::kChunked, -1},
      {"/close", ScriptedResponse::Framing::kCloseDelimited, -1},
  };
  // Also trickled a byte per write, so that the last reads of a chunked body bring only its end.
  for (const int trickle : {0, 1}) {
    for (const auto& c : cases) {
      const std::string path = c.path + std::string(trickle ? "/trickled" : "");
      ScriptedResponse reply = ScriptedResponse::ok(body);
      reply.framing = c.framing;
      reply.chunkSize = 7;
      reply.trickle = std::chrono::milliseconds(trickle);
      server.route(path, reply);
      Outcome o = load(get(server.url(path)));
      EXPECT_FALSE(o.error) << path;
      EXPECT_EQ(o.body, body) << path;
      ASSERT_EQ(o.responses.size(), 1u);
      EXPECT_EQ(o.responses[0].expectedContentLength(), c.expectedLength) << path;
    }
  }
}

TEST_F(URLLoaderTest, FoldedHeadsAreJoinedAndOversizedHeadsRefused) {
  LoopbackHttpServer server;
  // A response whose head holds `fields`, then a two-byte body; the connection closes after it.
  auto withHead = [](const std::string& fields) {
    ScriptedResponse response;
    response.raw = "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\nok";
    response.keepAlive = false;
    return response;
  };
  // One field folded over `lines` continuation lines.
  auto folded = [](int lines) {
    std::string field = "X-Long: start";
    for (int i = 0; i < lines; ++i) field += "\r\n x";
    return field + "\r\n";
  };
  // 60,000 continuation lines of one field: joined in place, each at the cost of its length.
  server.route("/folded", withHead(folded(60000)));
  // A head that goes on past the limit, in long or in short lines.
  std::string padding;
  for (int i = 0; i < 300; ++i) {
    padding += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  }
  server.route("/huge", withHead(padding));
  server.route("/hugefolded", withHead(folded(100000)));

  Outcome o = load(get(server.url("/folded")));
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.body, "ok");
  ASSERT_EQ(o.responses.size(), 1u);
  std::string expected = "start";
  for (int i = 0; i < 60000; ++i) expected += " x";
  EXPECT_EQ(o.responses[0].allHeaderFields().value("X-Long"), expected);

  for (const char* path : {"/huge", "/hugefolded"}) {
    Outcome refused = load(get(server.url(path)));
    ASSERT_TRUE(refused.error) << path;
    EXPECT_EQ(refused.error->code(), kURLErrorBadServerResponse) << path;
    EXPECT_TRUE(refused.responses.empty()) << path;
  }
}

TEST_F(URLLoaderTest, RedirectChainIsReportedAndFollowed) {
  LoopbackHttpServer server;
  server.route("/a", ScriptedResponse::redirect(302, "/b?x=1"));
  server.route("/b", ScriptedResponse::redirect(301, server.url("/c")));
  server.route("/c", ScriptedResponse::redirect(303, "d"));
  server.route("/d", ScriptedResponse::ok("end"));

  URLRequest request = get(server.url("/a"));
  request.setHTTPMethod("POST");
  request.setHTTPBody(std::string_view("k=v"));
  Outcome o = load(request);

  EXPECT_EQ(o.events, (std::vector<std::string>{"sent", "redirect", "redirect", "redirect",
                                                "response", "data", "finish"}));
  ASSERT_EQ(o.redirects.size(), 3u);
  EXPECT_EQ(o.redirects[0].absoluteString(), server.url("/b?x=1"));
  EXPECT_EQ(o.redirects[1].absoluteString(), server.url("/c"));
  EXPECT_EQ(o.redirects[2].absoluteString(), server.url("/d"));
  EXPECT_EQ(o.responses.at(0).url().absoluteString(), server.url("/d"));
  EXPECT_EQ(o.body, "end");
  std::vector<std::string> seen;
  for (const auto& r : server.requests()) seen.push_back(r.method + " " + r.target);
  // A POST answered with 302 continues as GET without its body.
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /a", "GET /b?x=1", "GET /c", "GET /d"}));
  EXPECT_EQ(server.requests()[1].body, "");
  // The hops of one load share the kept-alive connection.
  EXPECT_EQ(server.acceptedConnections(), 1);
}

TEST_F(URLLoaderTest, RedirectsThatAreNotFollowed) {
  LoopbackHttpServer server;
  ScriptedResponse elsewhere = ScriptedResponse::redirect(302, "ftp://files.invalid/x");
  elsewhere.body = "moved";
  server.route("/ftp", elsewhere);
  ScriptedResponse declined = ScriptedResponse::redirect(307, "/next");
  declined.body = "see next";
  server.route("/declined", declined);
  server.route("/loop", ScriptedResponse::redirect(302, "/loop"));

  // Another scheme: the redirect response is the answer.
  Outcome o = load(get(server.url("/ftp")));
  EXPECT_EQ(o.events, (std::vector<std::string>{"response", "data", "finish"}));
  EXPECT_EQ(o.responses.at(0).statusCode(), 302);
  EXPECT_EQ(o.body, "moved");

  // The delegate declines.
  o = load(get(server.url("/declined")), nullptr, [](URLConnectionDelegate& d) {
    d.willSendRequest = [](const URLRequest&, const URLResponse&) -> std::optional<URLRequest> {
      return std::nullopt;
    };
  });
  EXPECT_EQ(o.responses.at(0).statusCode(), 307);
  EXPECT_EQ(o.body, "see next");
  EXPECT_EQ(server.requestCount(), 2u);

  o = load(get(server.url("/loop")));
  EXPECT_EQ(o.errorCode(), kURLErrorHTTPTooManyRedirects);
  EXPECT_EQ(o.responses.size(), 0u);
}

TEST_F(URLLoaderTest, TransportFailuresMapToURLErrorCodes) {
  LoopbackHttpServer server;
  server.route("/stall", ScriptedResponse::stall());
  server.route("/drop", ScriptedResponse::drop());
  ScriptedResponse half = ScriptedResponse::ok(std::string(1000, 'h'));
  half.action = ScriptedResponse::Action::kDropMidBody;
  server.route("/half", half);
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + "/";

  URLRequest stalled = get(server.url("/stall"));
  stalled.setTimeoutInterval(0.3);
  struct {
    URLRequest request;
    int64_t code;
  } const cases[] = {
      {stalled, kURLErrorTimedOut},
      {get(refused), kURLErrorCannotConnectToHost},
      {get("http://no-such-host.invalid/"), kURLErrorCannotFindHost},
      {get(server.url("/drop")), kURLErrorNetworkConnectionLost},
      {get(server.url("/half")), kURLErrorNetworkConnectionLost},
      {get("gopher://h/"), kURLErrorUnsupportedURL},
      {URLRequest(*URL::parse("http://h/"), URLRequestCachePolicy::kReturnCacheDataDontLoad),
       kURLErrorCannotLoadFromNetwork},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.request);
    const std::string url = c.request.url().absoluteString();
    ASSERT_TRUE(o.error) << url;
    EXPECT_EQ(o.error->domain(), "NSURLErrorDomain") << url;
    EXPECT_EQ(o.error->code(), c.code) << url;
    EXPECT_EQ(o.error->userInfo()->get("NSErrorFailingURLStringKey"), base::Value(url));
    EXPECT_FALSE(o.error->localizedDescription().empty());
    EXPECT_EQ(o.events.back(), "fail");
  }
}

// The loader takes its proxy from the settings every client of the program follows, never from
// curl's own reading of the environment, which skips HTTP_PROXY: with that variable alone a GET
// goes through the proxy as the pages' requests do, except in a CGI program, whose HTTP_PROXY is
// its client's "Proxy:" header. A proxy's refusal of a tunnel fails the load with its status.
TEST_F(URLLoaderTest, RequestsGoThroughTheProxyTheSettingsName) {
  LoopbackHttpServer server;
  server.route("/fine", ScriptedResponse::ok("fine"));
  testing::LoopbackProxy proxy;
  proxy.resolveToLoopback("partner.test");
  proxy.allowConnectOnlyTo(443);
  const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string page = "http://partner.test:" + std::to_string(server.port()) + "/fine";
  struct Case {
    const char* name;
    std::optional<std::string> httpProxy;      // HTTP_PROXY
    std::optional<std::string> requestMethod;  // REQUEST_METHOD (a CGI program)
    std::string url;
    std::string received;  // what the proxy records, "" when nothing reaches it
    int64_t failure;       // the load's error code, 0 when it loads
  } cases[] = {
      {"HTTP_PROXY alone", proxyAddress, std::nullopt, page, "forward " + page, 0},
      {"in a CGI program", proxyAddress, "GET", page, "", kURLErrorCannotFindHost},
      {"a tunnel the proxy refuses", std::nullopt, std::nullopt,
       "https://partner.test:" + std::to_string(server.port()) + "/fine",
       "refused CONNECT partner.test:" + std::to_string(server.port()),
       kCFErrorHTTPProxyConnectionFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The program's environment, as the settings read it (no other proxy variable is set).
    std::map<std::string, std::string> environment;
    if (c.httpProxy) {
      environment["HTTP_PROXY"] = *c.httpProxy;
    } else {
      environment["https_proxy"] = proxyAddress;
    }
    if (c.requestMethod) environment["REQUEST_METHOD"] = *c.requestMethod;
    CurlURLLoader::Options options;
    options.cookieStorage = cookies_;
    options.proxySettings = ProxySettings::system(environment);
    const auto caseLoader = CurlURLLoader::create(options);
    const size_t before = proxy.received().size();
    Outcome o = load(get(c.url), caseLoader.get());
    const auto received = proxy.received();
    if (c.received.empty()) {
      EXPECT_EQ(received.size(), before);
    } else {
      ASSERT_EQ(received.size(), before + 1);
      EXPECT_EQ(received.back().kind + " " + received.back().target, c.received);
    }
    EXPECT_EQ(o.errorCode(), c.failure);
    if (c.failure == 0) {
      EXPECT_EQ(o.body, "fine");
    }
    if (c.failure == kCFErrorHTTPProxyConnectionFailure) {
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->domain(), kCFErrorDomainCFNetwork);
      EXPECT_EQ(
          o.error->localizedDescription(),
          "The proxy 127.0.0.1:" + std::to_string(proxy.port()) + " refused the connection (403).");
    }
  }
}

TEST_F(URLLoaderTest, HeaderTextWithLineBreaksOrNulIsRefused) {
  LoopbackHttpServer server;
  server.route("/", ScriptedResponse::ok("never"));
  for (auto [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"X-A", "a\r\nX-Injected: 1"},
                                                        {"X-B\n", "b"},
                                                        {"X-C", std::string("c\0d", 3)},
                                                        {"X-D", "d\rGET /other HTTP/1.1"}}) {
    URLRequest request = get(server.url("/"));
    request.setValue(value, name);
    Outcome o = load(request);
    ASSERT_TRUE(o.error) << name;
    EXPECT_EQ(o.error->domain(), kURLErrorDomain) << name;
    EXPECT_EQ(o.error->code(), kURLErrorBadURL) << name;
    EXPECT_EQ(o.events, std::vector<std::string>{"fail"}) << name;
  }
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(server.acceptedConnections(), 0);
}

TEST_F(URLLoaderTest, CertificatesAreVerified) {
  testing::TlsTestCertificate certificate(dir_.path());
  LoopbackHttpServer server({certificate.certificateFile(), certificate.privateKeyFile()});
  server.route("/secure", ScriptedResponse::ok("secret"));

  Outcome o = load(get(server.url("/secure")));
  EXPECT_EQ(o.errorCode(), kURLErrorServerCertificateUntrusted);
  EXPECT_EQ(server.requestCount(), 0u);

  auto trusting = loader(certificate.caFile());
  o = load(get(server.url("/secure")), trusting.get());
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.body, "secret");

  // The authority trusted by one loader does not leak to another.
  o = load(get(server.url("/secure")));
  EXPECT_EQ(o.errorCode(), kURLErrorServerCertificateUntrusted);
}

// TLS 1.0 and 1.1 are refused by the loader itself, even where the system's policy still permits
// them, as any failed handshake is; TLS 1.2 is taken.
TEST_F(URLLoaderTest, ServersOlderThanTls12AreRefused) {
  testing::TlsTestCertificate certificate(dir_.path());
  testing::PermissiveOpenSslPolicy permissive(dir_.path());
  auto trusting = loader(certificate.caFile());
  using Version = LoopbackHttpServer::TlsVersion;
  const struct {
    Version newest;
    bool taken;
  } cases[] = {{Version::kTls1_0, false}, {Version::kTls1_1, false}, {Version::kTls1_2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.newest));
    LoopbackHttpServer server(
        {certificate.certificateFile(), certificate.privateKeyFile(), c.newest});
    server.route("/old", ScriptedResponse::ok("spoken"));
    Outcome o = load(get(server.url("/old")), trusting.get());
    if (c.taken) {
      EXPECT_FALSE(o.error);
      EXPECT_EQ(o.body, "spoken");
      continue;
    }
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->domain(), kURLErrorDomain);
    EXPECT_EQ(o.errorCode(), kURLErrorSecureConnectionFailed);
    EXPECT_EQ(o.error->localizedDescription(),
              makeURLError(kURLErrorSecureConnectionFailed).localizedDescription());
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(server.acceptedConnections(), 1);
  }
}

// A hook that answers every request it gets with a 401 and a text naming the URL.
class Refusal : public URLProtocol {
 public:
  using URLProtocol::URLProtocol;
  void startLoading() override {
    const std::string text = "refused " + request().url().absoluteString();
    client().didReceiveResponse(URLResponse::httpResponse(
        request().url(), 401, HTTPHeaderFields{{"WWW-Authenticate", "Digest realm = \"x\""}}));
    client().didLoadData(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    client().didFinishLoading();
  }
  void stopLoading() override { ++stops; }
  static inline int stops = 0;
};

TEST_F(URLLoaderTest, ProtocolHookAnswersWithoutAConnection) {
  LoopbackHttpServer server;
  server.route("/open", ScriptedResponse::ok("from the network"));

  Refusal::stops = 0;
  auto hook = std::make_shared<URLProtocolClass>();
  hook->canInitWithRequest = [](const URLRequest& r) { return r.url().path() == "/closed"; };
  hook->create = [](const URLRequest& r, URLProtocolClient& c) {
    return std::make_unique<Refusal>(r, c);
  };
  auto l = loader();
  l->registerProtocolClass(hook);

  Outcome o = load(get(server.url("/closed")), l.get());
  EXPECT_EQ(o.events, (std::vector<std::string>{"response", "data", "finish"}));
  EXPECT_EQ(o.responses.at(0).statusCode(), 401);
  EXPECT_EQ(o.body, "refused " + server.url("/closed"));
  EXPECT_EQ(server.acceptedConnections(), 0);
  EXPECT_EQ(Refusal::stops, 1);

  // Synchronous loads ask the hooks too.
  auto sync = l->sendSynchronousRequest(get(server.url("/closed")));
  ASSERT_OK(sync);
  EXPECT_EQ(sync->response.statusCode(), 401);
  EXPECT_EQ(server.acceptedConnections(), 0);

  // Unclaimed requests still reach the network.
  o = load(get(server.url("/open")), l.get());
  EXPECT_EQ(o.body, "from the network");
  EXPECT_EQ(server.acceptedConnections(), 1);

  // A redirect's target is asked about like a first request: a 302 to a claimed address gets the
  // hook's answer, never the network's.
  server.route("/detour", ScriptedResponse::redirect(302, "/closed"));
  o = load(get(server.url("/detour")), l.get());
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.responses.back().statusCode(), 401);
  EXPECT_EQ(o.body, "refused " + server.url("/closed"));
  for (const testing::RecordedRequest& r : server.requests()) EXPECT_NE(r.target, "/closed");

  l->unregisterProtocolClass(hook);
  o = load(get(server.url("/closed")), l.get());
  EXPECT_EQ(o.responses.at(0).statusCode(), 404);
}

TEST_F(URLLoaderTest, NoCallbackAfterCancel) {
  LoopbackHttpServer server;
  server.route("/big", ScriptedResponse::ok(std::string(4 << 20, 'b')));
  server.route("/small", ScriptedResponse::ok("small"));
  auto l = loader();

  Outcome cancelled;
  std::unique_ptr<URLConnection> connection;
  auto delegate = recorder(cancelled);
  delegate.didReceiveResponse = [&](const URLResponse&) {
    cancelled.events.push_back("response");
    connection.reset();  // destroyed inside its own callback
  };
  connection = l->start(get(server.url("/big")), delegate);
  ASSERT_TRUE(loop_->runUntil([&] { return !cancelled.events.empty(); }, seconds(20)));

  // Another load on the same loop runs to its end; the cancelled one stays silent.
  Outcome other = load(get(server.url("/small")), l.get());
  EXPECT_EQ(other.body, "small");
  EXPECT_EQ(cancelled.events, (std::vector<std::string>{"response"}));

  // Cancelling before the loop ever ran reports nothing either.
  Outcome never;
  l->start(get(server.url("/small")), recorder(never))->cancel();
  other = load(get(server.url("/small")), l.get());
  EXPECT_TRUE(never.events.empty());
}

TEST_F(URLLoaderTest, CookiesAreSentAndStored) {
  LoopbackHttpServer server;
  ScriptedResponse setter = ScriptedResponse::ok("set");
  setter.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
  setter.headers.emplace_back("Set-Cookie", "theme=dark; Path=/app");
  setter.headers.emplace_back("Set-Cookie", "foreign=1; Domain=other.test");
  server.route("/login", setter);
  server.route("/app/home", ScriptedResponse::ok("home"));

  (void)load(get(server.url("/login")));
  EXPECT_EQ(cookies_->cookies().size(), 2u);

  (void)load(get(server.url("/app/home")));
  EXPECT_EQ(server.requests().at(1).header("Cookie"), "theme=dark; session=abc");

  URLRequest own = get(server.url("/app/home"));
  own.setHTTPShouldHandleCookies(false);
  (void)load(own);
  EXPECT_FALSE(server.requests().at(2).header("Cookie"));

  own.setValue("k=v", "Cookie");
  (void)load(own);
  EXPECT_EQ(server.requests().at(3).header("Cookie"), "k=v");
}

HTTPCookie stored(std::string name, std::string value, std::string domain, std::string path = "/") {
  HTTPCookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.domain = std::move(domain);
  cookie.path = std::move(path);
  return cookie;
}

// "http://localhost:<port>" followed by `path`: the server's own port under another host name.
std::string viaLocalhost(const LoopbackHttpServer& server, std::string_view path) {
  return "http://localhost:" + std::to_string(server.port()) + std::string(path);
}

TEST_F(URLLoaderTest, RedirectToAnotherOriginDropsTheCallersCredentialsAndCookies) {
  testing::TlsTestCertificate certificate(dir_.path());
  LoopbackHttpServer tls({certificate.certificateFile(), certificate.privateKeyFile()});
  LoopbackHttpServer first;
  LoopbackHttpServer second;
  for (LoopbackHttpServer* s : {&first, &second, &tls})
    s->route("/end", ScriptedResponse::ok("end"));
  // Cookies are kept by host, whatever the port and scheme.
  cookies_->setCookie(stored("local", "1", "127.0.0.1"));
  cookies_->setCookie(stored("named", "2", "localhost"));
  struct {
    const char* what;
    LoopbackHttpServer* from;
    std::string start;
    int status;
    std::string location;
    LoopbackHttpServer* to;
    bool sameOrigin;
    const char* cookie;  // the Cookie field of the follow-up request
  } const cases[] = {
      {"same origin", &first, first.url("/go"), 307, first.url("/end"), &first, true, "mine=1"},
      {"another port", &first, first.url("/go"), 307, second.url("/end"), &second, false,
       "local=1"},
      {"another host", &first, first.url("/go"), 302, viaLocalhost(first, "/end"), &first, false,
       "named=2"},
      {"https to http", &tls, tls.url("/go"), 308, viaLocalhost(second, "/end"), &second, false,
       "named=2"},
  };
  auto trusting = loader(certificate.caFile());
  for (const auto& c : cases) {
    c.from->route("/go", ScriptedResponse::redirect(c.status, c.location));
    URLRequest request = get(c.start);
    request.setValue("Basic dXNlcjpwYXNz", "Authorization");
    request.setValue("Basic cHJveHk6cHc=", "Proxy-Authorization");
    request.setValue("mine=1", "Cookie");
    request.setValue("kept", "X-Custom");
    const size_t before = c.to->requestCount();
    Outcome o = load(request, trusting.get());
    ASSERT_TRUE(o.finished) << c.what;
    EXPECT_EQ(o.body, "end") << c.what;
    ASSERT_GT(c.to->requestCount(), before) << c.what;
    const testing::RecordedRequest got = c.to->requests().back();
    EXPECT_EQ(got.target, "/end") << c.what;
    EXPECT_EQ(got.header("X-Custom"), "kept") << c.what;
    // The caller's cookie stays behind on another origin, which gets its own from the store.
    EXPECT_EQ(got.header("Cookie"), c.cookie) << c.what;
    if (c.sameOrigin) {
      EXPECT_EQ(got.header("Authorization"), "Basic dXNlcjpwYXNz") << c.what;
      EXPECT_EQ(got.header("Proxy-Authorization"), "Basic cHJveHk6cHc=") << c.what;
    } else {
      EXPECT_FALSE(got.header("Authorization")) << c.what;
      EXPECT_FALSE(got.header("Proxy-Authorization")) << c.what;
    }
  }
}

TEST_F(URLLoaderTest, RedirectKeepsOrChangesTheMethodByItsStatus) {
  LoopbackHttpServer server;
  server.setHandler([](const testing::RecordedRequest& r) {
    if (r.path() == "/end") return ScriptedResponse::ok(r.method == "HEAD" ? "" : "end");
    return ScriptedResponse::redirect(std::atoi(r.path().substr(1).c_str()), "/end");
  });
  struct {
    int status;
    const char* method;
    const char* then;  // the method of the follow-up request; its body is kept unless GET
  } const cases[] = {
      {301, "POST", "GET"},  {302, "POST", "GET"},      {303, "POST", "GET"},
      {307, "POST", "POST"}, {308, "POST", "POST"},     {301, "PUT", "PUT"},
      {302, "PUT", "PUT"},   {303, "PUT", "GET"},       {307, "PUT", "PUT"},
      {308, "PUT", "PUT"},   {302, "DELETE", "DELETE"}, {302, "PATCH", "PATCH"},
      {303, "PATCH", "GET"}, {301, "HEAD", "HEAD"},     {302, "HEAD", "HEAD"},
      {303, "HEAD", "HEAD"}, {307, "HEAD", "HEAD"},     {308, "HEAD", "HEAD"},
      {301, "GET", "GET"},   {308, "GET", "GET"},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.status) + " " + c.method;
    const bool withBody =
        c.method != std::string_view("HEAD") && c.method != std::string_view("GET");
    URLRequest request = get(server.url("/" + std::to_string(c.status)));
    request.setHTTPMethod(c.method);
    if (withBody) {
      request.setHTTPBody(std::string_view("upload"));
      request.setValue("text/plain", "Content-Type");
    }
    const size_t before = server.requestCount();
    Outcome o = load(request);
    EXPECT_FALSE(o.error) << what;
    ASSERT_EQ(o.responses.size(), 1u) << what;
    EXPECT_EQ(o.responses[0].statusCode(), 200) << what;
    ASSERT_EQ(server.requestCount(), before + 2) << what;
    const testing::RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.then) << what;
    const bool keepsBody = withBody && c.then != std::string_view("GET");
    EXPECT_EQ(got.body, keepsBody ? "upload" : "") << what;
    EXPECT_EQ(got.header("Content-Type").value_or(""), keepsBody ? "text/plain" : "") << what;
  }
}

TEST_F(URLLoaderTest, RedirectSendsTheCookiesOfTheNewURLOnce) {
  LoopbackHttpServer server;
  ScriptedResponse moved = ScriptedResponse::redirect(307, "/new/page");
  moved.headers.emplace_back("Set-Cookie", "fresh=3; Path=/");
  server.route("/old/page", moved);
  server.route("/new/page", ScriptedResponse::ok("here"));
  cookies_->setCookie(stored("site", "1", "127.0.0.1"));
  cookies_->setCookie(stored("oldonly", "2", "127.0.0.1", "/old"));
  cookies_->setCookie(stored("newonly", "3", "127.0.0.1", "/new"));

  URLRequest request = get(server.url("/old/page"));
  request.setHTTPMethod("POST");
  request.setHTTPBody(std::string_view("x"));
  Outcome o = load(request);
  EXPECT_EQ(o.body, "here");
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[0].header("Cookie"), "oldonly=2; site=1");
  EXPECT_EQ(server.requests()[1].header("Cookie"), "newonly=3; site=1; fresh=3");
}

TEST_F(URLLoaderTest, CookiesOfPlainResponsesCannotTouchSecureOnes) {
  testing::TlsTestCertificate certificate(dir_.path());
  LoopbackHttpServer tls({certificate.certificateFile(), certificate.privateKeyFile()});
  LoopbackHttpServer plain;
  ScriptedResponse secure = ScriptedResponse::ok("secure");
  secure.headers.emplace_back("Set-Cookie", "sid=good; Secure; Path=/");
  tls.route("/login", secure);
  tls.route("/home", ScriptedResponse::ok("home"));
  ScriptedResponse attack = ScriptedResponse::ok("plain");
  attack.headers.emplace_back("Set-Cookie", "sid=forged; Path=/");
  attack.headers.emplace_back("Set-Cookie", "sid=shadow; Path=/home");
  attack.headers.emplace_back("Set-Cookie", "planted=1; Secure; Path=/");
  attack.headers.emplace_back("Set-Cookie", "tok=YWJj,ZGVm==; Path=/");
  plain.route("/", attack);

  auto trusting = loader(certificate.caFile());
  (void)load(get(tls.url("/login")), trusting.get());
  (void)load(get(viaLocalhost(plain, "/")), trusting.get());
  (void)load(get(tls.url("/home")), trusting.get());
  ASSERT_EQ(tls.requestCount(), 2u);
  // The comma is part of the value of the one cookie its line sets.
  EXPECT_EQ(tls.requests()[1].header("Cookie"), "sid=good; tok=YWJj,ZGVm==");
}

TEST_F(URLLoaderTest, SynchronousLoads) {
  LoopbackHttpServer server;
  server.route("/data", ScriptedResponse::ok("payload"));
  auto l = loader();

  auto result = l->sendSynchronousRequest(get(server.url("/data")));
  ASSERT_OK(result);
  EXPECT_EQ(result->response.statusCode(), 200);
  EXPECT_EQ(std::string(result->data.begin(), result->data.end()), "payload");

  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + "/";
  result = l->sendSynchronousRequest(get(refused));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), kURLErrorCannotConnectToHost);
}

// A body that never ends, plain or as a small gzip stream that inflates without end, stops at
// the request's limit (counted after decoding) with -1103, and no more than the limit reaches the
// delegate. A synchronous load, which keeps the body in memory, has that limit by default.
TEST_F(URLLoaderTest, BodiesPastTheirLimitFailAndStopGrowing) {
  LoopbackHttpServer server;
  ScriptedResponse endless = ScriptedResponse::ok(std::string(64 * 1024, 'e'));
  endless.action = ScriptedResponse::Action::kEndless;
  server.route("/endless", endless);
  // 64 MiB of zeros in about 64 KiB.
  ScriptedResponse bomb =
      ScriptedResponse::ok(testing::deflated(std::string(1 << 20, '\0'), 31, 64));
  bomb.headers.push_back({"Content-Encoding", "gzip"});
  server.route("/bomb", bomb);
  constexpr uint64_t kLimit = 256 * 1024;
  server.route("/exact", ScriptedResponse::ok(std::string(kLimit, 'x')));
  auto l = loader();

  for (const char* path : {"/endless", "/bomb"}) {
    SCOPED_TRACE(path);
    URLRequest request = get(server.url(path));
    request.setMaximumBodyLength(kLimit);
    Outcome o = load(request, l.get());
    EXPECT_EQ(o.errorCode(), kURLErrorDataLengthExceedsMaximum);
    EXPECT_LE(o.body.size(), kLimit);
    auto result = l->sendSynchronousRequest(get(server.url(path)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), kURLErrorDataLengthExceedsMaximum);
    EXPECT_EQ(result.error().domain(), kURLErrorDomain);
  }
  URLRequest exact = get(server.url("/exact"));
  exact.setMaximumBodyLength(kLimit);
  Outcome whole = load(exact, l.get());
  EXPECT_TRUE(whole.finished && !whole.error);
  EXPECT_EQ(whole.body.size(), kLimit);
}

// A server that trickles its answer re-arms the idle time-out with every byte; the deadline ends
// the load all the same, asynchronous or synchronous.
TEST_F(URLLoaderTest, TheDeadlineEndsATricklingLoad) {
  LoopbackHttpServer server;
  ScriptedResponse trickle = ScriptedResponse::ok(std::string(100000, 't'));
  trickle.trickle = std::chrono::milliseconds(20);
  server.route("/trickle", trickle);
  URLRequest request = get(server.url("/trickle"));
  request.setTimeoutInterval(5);
  request.setDeadlineInterval(0.5);

  Outcome o = load(request);
  EXPECT_EQ(o.errorCode(), kURLErrorTimedOut);
  auto result = loader()->sendSynchronousRequest(request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), kURLErrorTimedOut);
}

// A request waits for its answer (a long poll), and then its loop cannot run for a while (the
// process stopped by SIGSTOP or a debugger, or its machine frozen) past the load's idle time-out
// or its deadline. What the connection received meanwhile is read before the load is judged
// silent; a connection that got nothing gets its idle time-out again, as the stop was no silence
// it could have been heard keeping; a server that still says nothing fails the load all the same.
TEST_F(URLLoaderTest, TimeTheLoopCouldNotRunIsNotSilence) {
  struct Case {
    const char* name;
    double timeout;                  // the request's idle time-out
    std::optional<double> deadline;  // and its deadline
    double stopsUntil;               // seconds after the request arrived: the loop runs again
    bool answerDuringStop;
    bool answerAfterStop;  // 0.1 s after the loop runs again
    bool answered;
  };
  // The request waits kWaiting with its loop running before the stop (so that what a load does
  // shortly after it starts, such as the connection's own timers, is behind it).
  constexpr double kWaiting = 0.3;
  const Case cases[] = {
      // Late by less than a stopped loop shows: only reading first delivers the answer.
      {"the answer came during a stop past the idle time-out", 0.6, {}, 1.2, true, false, true},
      {"the answer comes after a long stop", 0.6, {}, 2.0, false, true, true},
      {"nothing comes after a long stop", 0.6, {}, 2.0, false, false, false},
      {"the answer came during a stop past the deadline", 30, 0.6, 1.2, true, false, true},
  };
  const std::string body = "came while stopped";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto l = loader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackTcpPeer peer(loop_.get());
    URLRequest request = get("http://127.0.0.1:" + std::to_string(peer.port()) + "/poll");
    request.setTimeoutInterval(c.timeout);
    if (c.deadline) request.setDeadlineInterval(*c.deadline);
    Outcome o;
    auto connection = l->start(request, recorder(o));
    ASSERT_TRUE(loop_->runUntil(
        [&] { return peer.received().find("\r\n\r\n") != std::string::npos; }, seconds(20)));
    const auto arrived = std::chrono::steady_clock::now();
    loop_->runUntil([&] { return o.finished; }, seconds(kWaiting));
    ASSERT_FALSE(o.finished);

    // The stop: nothing turns the loop.
    if (c.answerDuringStop) {
      peer.send(response);
      const auto end = arrived + std::chrono::seconds(10);
      while (!peer.idle() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(peer.idle());
    }
    std::this_thread::sleep_until(arrived + seconds(c.stopsUntil));

    if (c.answerAfterStop) {
      loop_->runUntil([&] { return o.finished; }, seconds(0.1));
      peer.send(response);
    }
    ASSERT_TRUE(loop_->runUntil([&] { return o.finished; }, seconds(20)));
    if (c.answered) {
      EXPECT_FALSE(o.error) << o.error->localizedDescription();
      EXPECT_EQ(o.body, body);
    } else {
      EXPECT_EQ(o.errorCode(), kURLErrorTimedOut);
    }
  }
}

// An owner that ends its threads cancels their synchronous loads: a load waiting on a stalled
// server returns -999, and one sent afterwards fails so without reaching the server.
TEST_F(URLLoaderTest, ACancellerEndsSynchronousLoads) {
  LoopbackHttpServer server;
  server.route("/stall", ScriptedResponse::stall());
  auto l = loader();
  URLLoadCanceller canceller;
  std::optional<base::Result<URLLoadResult>> waited;
  std::thread waiter(
      [&] { waited = l->sendSynchronousRequest(get(server.url("/stall")), &canceller); });
  EXPECT_TRUE(server.waitForRequests(1, std::chrono::seconds(20)));
  canceller.cancel();
  waiter.join();
  ASSERT_TRUE(waited && !waited->ok());
  EXPECT_EQ(waited->error().code(), kURLErrorCancelled);

  auto later = l->sendSynchronousRequest(get(server.url("/stall")), &canceller);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().code(), kURLErrorCancelled);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(URLLoaderTest, GzipAndDeflateAreDecodedOtherCodingsPassAsTheyCame) {
  LoopbackHttpServer server;
  const std::string text(5000, 'z');
  auto coded = [](std::string body, std::string coding) {
    ScriptedResponse response = ScriptedResponse::ok(std::move(body));
    response.headers.push_back({"Content-Encoding", std::move(coding)});
    return response;
  };
  server.route("/gzip", coded(testing::deflated(text, 31), "gzip"));
  server.route("/zlib", coded(testing::deflated(text, 15), "deflate"));
  server.route("/raw", coded(testing::deflated(text, -15), "deflate"));
  server.route("/rc4", coded("\x01\x02 enciphered", "rc4"));
  server.route("/broken", coded("not a gzip stream", "gzip"));
  auto l = loader();
  for (const char* path : {"/gzip", "/zlib", "/raw"}) {
    SCOPED_TRACE(path);
    auto result = l->sendSynchronousRequest(get(server.url(path)));
    ASSERT_OK(result);
    EXPECT_EQ(std::string(result->data.begin(), result->data.end()), text);
  }
  auto result = l->sendSynchronousRequest(get(server.url("/rc4")));
  ASSERT_OK(result);
  EXPECT_EQ(std::string(result->data.begin(), result->data.end()), "\x01\x02 enciphered");
  EXPECT_EQ(result->response.valueForHTTPHeaderField("Content-Encoding"), "rc4");
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip, deflate");
  result = l->sendSynchronousRequest(get(server.url("/broken")));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), kURLErrorCannotDecodeContentData);
}

TEST_F(URLLoaderTest, FileURLs) {
  const auto path = dir_ / "page.html";
  std::ofstream(path) << "<p>local</p>";

  Outcome o = load(URLRequest(URL::fileURLWithPath(path.string())));
  EXPECT_EQ(o.body, "<p>local</p>");
  EXPECT_EQ(o.responses.at(0).MIMEType(), "text/html");
  EXPECT_EQ(o.responses.at(0).expectedContentLength(), 12);

  o = load(URLRequest(URL::fileURLWithPath((dir_ / "missing.txt").string())));
  EXPECT_EQ(o.errorCode(), kURLErrorFileDoesNotExist);

  o = load(URLRequest(URL::fileURLWithPath(dir_.path().string())));
  EXPECT_EQ(o.errorCode(), kURLErrorFileIsDirectory);

  // The file is the one its URL names here, or none: a "%00" does not cut the name short at the
  // page's file, and another machine's file is not this one's of the same path. A query or a
  // fragment names no file.
  const std::string page = URL::fileURLWithPath(path.string()).absoluteString();
  const std::string local = page.substr(std::string_view("file://").size());
  for (const std::string& text :
       {page + "%00.txt", "file://elsewhere.test" + local, "file://127.0.0.1" + local}) {
    SCOPED_TRACE(text);
    o = load(URLRequest(*URL::parse(text)));
    EXPECT_EQ(o.errorCode(), kURLErrorFileDoesNotExist);
    EXPECT_EQ(o.body, "");
  }
  o = load(URLRequest(*URL::parse("file://localhost" + local + "?x=1#top")));
  EXPECT_EQ(o.body, "<p>local</p>");

  // Nothing but a regular file is read: a FIFO with no writer neither holds the load nor the
  // synchronous caller, and an endless device is not read at all.
  testing::PlantedFifo fifo(dir_ / "fifo");
  ASSERT_TRUE(fifo.made());
  o = load(URLRequest(URL::fileURLWithPath((dir_ / "fifo").string())));
  EXPECT_EQ(o.errorCode(), kURLErrorNoPermissionsToReadFile);
  auto l = loader();
  for (const std::string& name : {(dir_ / "fifo").string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(name);
    auto result = l->sendSynchronousRequest(URLRequest(URL::fileURLWithPath(name)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), kURLErrorNoPermissionsToReadFile);
  }
  EXPECT_FALSE(fifo.waited());

  // A file longer than the request's limit is refused.
  URLRequest limited(URL::fileURLWithPath(path.string()));
  limited.setMaximumBodyLength(4);
  o = load(limited);
  EXPECT_EQ(o.errorCode(), kURLErrorDataLengthExceedsMaximum);
}

// A program the process starts while loads run (WebKit's web and network processes above all)
// holds none of their descriptors: every one a load makes is closed on exec, whether the load
// opens it or libcurl does for it. Looked at after every turn of the loop while the load runs:
// a connection with its multi handle's wake-up pair, and the socket pair of a name lookup (made in
// an empty network namespace, where the lookup fails without leaving the machine).
TEST_F(URLLoaderTest, EveryDescriptorOfALoadIsClosedOnExec) {
  LoopbackHttpServer server;
  server.route("/held", ScriptedResponse::stall());
  struct Case {
    const char* what;
    std::string url;
    bool isolated;  // made in a network namespace of its own
  } cases[] = {
      {"a connection", server.url("/held"), false},
      {"a name lookup", "http://portico-lookup.invalid/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<testing::NetNamespace> isolation;
    if (c.isolated) {
      isolation.emplace();
      // The last case: what ran before it still counts.
      if (!isolation->ok()) GTEST_SKIP() << c.what << ": " << isolation->error();
    }
    const std::set<std::string> before = testing::descriptorsWithoutCloseOnExec();
    const size_t served = server.requestCount();
    std::set<std::string> inherited;
    auto owned = loader();
    Outcome o;
    auto connection = owned->start(get(c.url), recorder(o));
    EXPECT_TRUE(loop_->runUntil(
        [&] {
          for (const std::string& open : testing::descriptorsWithoutCloseOnExec()) {
            if (!before.contains(open)) inherited.insert(open);
          }
          return o.finished || server.requestCount() > served;
        },
        seconds(20)));
    EXPECT_EQ(inherited, std::set<std::string>());
  }
}

// Tests of other modules drive loads from the virtual-clock loop: loopback answers arrive in real
// time, while the load's time-out follows the virtual clock.
TEST(URLLoaderOnFakeLoopTest, LoadsAndTimesOutOnTheVirtualClock) {
  LoopbackHttpServer server;
  server.route("/ok", ScriptedResponse::ok("fine"));
  server.route("/stall", ScriptedResponse::stall());
  FakeRunLoop loop;
  CurlURLLoader::Options options;
  options.cookieStorage = std::make_shared<CookieStorage>();
  auto loader = CurlURLLoader::create(options);

  std::string body;
  std::optional<int64_t> failure;
  bool done = false;
  URLConnectionDelegate delegate;
  delegate.didReceiveData = [&](std::span<const uint8_t> d) { body.append(d.begin(), d.end()); };
  delegate.didFinishLoading = [&] { done = true; };
  delegate.didFailWithError = [&](const base::Error& e) {
    failure = e.code();
    done = true;
  };
  auto connection = loader->start(URLRequest(*URL::parse(server.url("/ok"))), delegate);
  ASSERT_TRUE(loop.runUntil([&] { return done; }, seconds(30)));
  EXPECT_EQ(body, "fine");
  EXPECT_FALSE(failure);

  done = false;
  const TimePoint started = loop.now();
  connection = loader->start(URLRequest(*URL::parse(server.url("/stall"))), delegate);
  ASSERT_TRUE(loop.runUntil([&] { return done; }, seconds(120)));
  EXPECT_EQ(failure, kURLErrorTimedOut);
  EXPECT_GE(loop.now() - started, seconds(kDefaultTimeoutInterval));
}

// A load that sends the jar's cookies first asks the stores kept in step with it for their
// changes on their way (a page's newest cookies). It waits for them on its own loop, which goes
// on turning: it sends them once they have come, goes on with what the jar holds when they have
// not come by the deadline, and a cancel ends the wait at once. A synchronous load on the main
// thread, which the main thread waits for, does not ask: the changes come through the main loop.
TEST(URLLoaderOnFakeLoopTest, LoadsWaitForTheJarsChangesOnTheirOwnLoop) {
  LoopbackHttpServer server;
  server.route("/ok", ScriptedResponse::ok("fine"));
  FakeRunLoop loop;
  auto storage = std::make_shared<CookieStorage>();
  std::mutex mutex;
  std::vector<std::function<void()>> asked;  // guarded by mutex
  CookieStorageObserver behind;
  behind.bringChanges = [&](std::function<void()> done) {
    std::lock_guard lock(mutex);
    asked.push_back(std::move(done));
    return true;
  };
  auto observation = storage->addObserver(behind);
  auto takeAsked = [&] {
    std::lock_guard lock(mutex);
    return std::exchange(asked, {});
  };
  auto wasAsked = [&] {
    std::lock_guard lock(mutex);
    return !asked.empty();
  };
  CurlURLLoader::Options options;
  options.cookieStorage = storage;
  auto loader = CurlURLLoader::create(options);
  bool done = false;
  URLConnectionDelegate delegate;
  delegate.didFinishLoading = [&] { done = true; };
  delegate.didFailWithError = [&](const base::Error&) { done = true; };
  const URLRequest request(*URL::parse(server.url("/ok")));

  auto connection = loader->start(request, delegate);
  ASSERT_TRUE(loop.runUntil(wasAsked, seconds(1)));
  std::vector<std::function<void()>> waiting = takeAsked();
  loop.runUntilIdle();
  EXPECT_EQ(server.requestCount(), 0u);
  storage->setCookie(HTTPCookie{.name = "page", .value = "1", .domain = "127.0.0.1"});
  std::thread mainThread(waiting.front());
  mainThread.join();
  ASSERT_TRUE(loop.runUntil([&] { return done; }, seconds(1)));
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].header("Cookie"), "page=1");

  done = false;
  const TimePoint started = loop.now();
  connection = loader->start(request, delegate);
  ASSERT_TRUE(loop.runUntil([&] { return done; }, seconds(30)));
  EXPECT_GE(loop.now() - started, CookieStorage::kPendingChangesWait);
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].header("Cookie"), "page=1");
  ASSERT_EQ(takeAsked().size(), 1u);  // never answered

  connection = loader->start(request, delegate);
  ASSERT_TRUE(loop.runUntil(wasAsked, seconds(1)));
  waiting = takeAsked();
  connection.reset();
  waiting.front()();
  loop.runUntilIdle();
  loop.advance(CookieStorage::kPendingChangesWait);
  EXPECT_EQ(server.requestCount(), 2u);

  ASSERT_OK(loader->sendSynchronousRequest(request));
  EXPECT_TRUE(takeAsked().empty());
  EXPECT_EQ(server.requestCount(), 3u);
}

}  // namespace
}  // namespace portico::platform::net
