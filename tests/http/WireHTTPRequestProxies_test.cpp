#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/net/ProxySettings.h"
#include "platform/net/fake/FakeProxySettings.h"
#include "tests/http/WireHTTPRequestFixture.h"
#include "tests/support/Assertions.h"
#include "tests/support/LoopbackProxy.h"
#include "tests/support/TlsTestCertificate.h"

namespace portico::http {
namespace {

using platform::net::ProxyEntry;
using testing::LoopbackHttpServer;
using testing::LoopbackProxy;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// Settings from a fixed environment, through the same rules as the process environment's.
class EnvironmentProxySettings final : public platform::net::ProxySettings {
 public:
  explicit EnvironmentProxySettings(std::map<std::string, std::string> env)
      : env_(std::move(env)) {}
  base::Result<std::vector<ProxyEntry>> proxiesForURL(const platform::net::URL& url) override {
    return fromEnvironment(env_, url);
  }

 private:
  std::map<std::string, std::string> env_;
};

class WireHTTPRequestProxyTest : public WireHTTPRequestTest {
 protected:
  void useProxySettings(std::shared_ptr<platform::net::ProxySettings> settings) {
    WireHTTPContext::Services services = context_->services();
    services.proxySettings = std::move(settings);
    context_ = WireHTTPContext::create(services);
    WireHTTPContext::install(context_);
  }
  // An origin whose answers name the path they were asked for.
  void echoPaths(LoopbackHttpServer& server) {
    server.setHandler([](const RecordedRequest& r) {
      return ScriptedResponse::ok(
          "origin " + r.path() +
          (r.header("Proxy-Authorization") ? " with proxy credentials" : ""));
    });
  }
  std::string writeFile(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(WireHTTPRequestProxyTest, SystemSettingsNameTheProxyOrFail) {
  LoopbackHttpServer origin;
  echoPaths(origin);
  LoopbackProxy proxy;
  auto fake = std::make_shared<platform::net::FakeProxySettings>();
  fake->setProxies({{ProxyEntry::Type::kHTTP, "127.0.0.1", proxy.port(), ""}});
  useProxySettings(fake);
  auto r = request(origin.url("/via-settings"));
  ASSERT_TRUE(runToEnd(r));
  EXPECT_EQ(bodyText(r->responseData()), "origin /via-settings");
  EXPECT_EQ(r->proxyType(), "kCFProxyTypeHTTP");
  EXPECT_EQ(proxy.count("forward"), 1u);

  // A caller's own proxy wins over the settings (which are then not even asked).
  size_t asked = fake->askedURLs().size();
  auto direct = request(origin.url("/own"));
  direct->setProxyHost("127.0.0.1");
  direct->setProxyPort(proxy.port());
  ASSERT_TRUE(runToEnd(direct));
  EXPECT_EQ(fake->askedURLs().size(), asked);

  fake->setFailing(true);
  auto failing = request(origin.url("/x"));
  ASSERT_TRUE(runToEnd(failing));
  ASSERT_TRUE(failing->error());
  EXPECT_EQ(failing->error()->code(), kInternalErrorWhileBuildingRequestType);
  EXPECT_EQ(failing->error()->localizedDescription(),
            "Unable to obtain information on proxy servers needed for request");

  // The environment with no_proxy: a listed host goes direct.
  useProxySettings(std::make_shared<EnvironmentProxySettings>(std::map<std::string, std::string>{
      {"http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())},
      {"no_proxy", "direct.test"}}));
  auto viaEnv = request("http://proxied.test/env");
  ASSERT_TRUE(runToEnd(viaEnv));
  EXPECT_EQ(proxy.received().back().target, "http://proxied.test/env");
  size_t before = proxy.received().size();
  auto skipped = request("http://direct.test:1/env");
  ASSERT_TRUE(runToEnd(skipped));
  EXPECT_EQ(proxy.received().size(), before);  // never reached the proxy
}

TEST_F(WireHTTPRequestProxyTest, PacScriptsFromFilesChooseTheProxy) {
  LoopbackHttpServer origin;
  echoPaths(origin);
  LoopbackProxy proxy;
  const std::string port = std::to_string(proxy.port());
  struct Case {
    const char* name;
    std::string bytes;
    const char* expectedKind;  // what the proxy saw; null: direct
  } cases[] = {
      {"UTF-8 naming an HTTP proxy",
       "// Überall\nfunction FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" + port + "'; }",
       "forward"},
      {"Latin-1 naming a SOCKS proxy",
       "// \xDC"
       "berall\nfunction FindProxyForURL(url, host) { return 'SOCKS 127.0.0.1:" +
           port + "'; }",
       "SOCKS5"},
      {"DIRECT", "function FindProxyForURL() { return 'DIRECT'; }", nullptr},
      {"a syntax error", "function FindProxyForURL( {", nullptr},
      {"an endless loop", "function FindProxyForURL() { for (;;) {} }", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = writeFile("proxy.pac", c.bytes);
    size_t before = proxy.received().size();
    auto r = request(origin.url("/pac"));
    r->setPACurl(platform::net::URL::fileURLWithPath(path));
    ASSERT_TRUE(runToEnd(r));
    EXPECT_EQ(bodyText(r->responseData()), "origin /pac");
    if (c.expectedKind) {
      ASSERT_EQ(proxy.received().size(), before + 1);
      EXPECT_EQ(proxy.received().back().kind, c.expectedKind);
    } else {
      EXPECT_EQ(proxy.received().size(), before);
      EXPECT_FALSE(r->proxyHost());
    }
  }
  // A missing file: no script, direct. So for an address that names no file here, beside a
  // script that names the proxy: a "%00" does not cut the name short at the script, and another
  // machine's file is not this one's of the same path.
  const std::string script =
      platform::net::URL::fileURLWithPath(
          writeFile("proxy.pac",
                    "function FindProxyForURL() { return 'PROXY 127.0.0.1:" + port + "'; }"))
          .absoluteString();
  const std::string local = script.substr(std::string_view("file://").size());
  for (const std::string& pac :
       {platform::net::URL::fileURLWithPath((dir_ / "none.pac").string()).absoluteString(),
        script + "%00.off", "file://elsewhere.test" + local}) {
    SCOPED_TRACE(pac);
    size_t before = proxy.received().size();
    auto direct = request(origin.url("/pac"));
    direct->setPACurl(platform::net::URL::parse(pac));
    ASSERT_TRUE(runToEnd(direct));
    EXPECT_EQ(bodyText(direct->responseData()), "origin /pac");
    EXPECT_EQ(proxy.received().size(), before);
    EXPECT_FALSE(direct->proxyHost());
  }
  // The same script through its own address names the proxy.
  size_t before = proxy.received().size();
  auto proxied = request(origin.url("/pac"));
  proxied->setPACurl(platform::net::URL::parse("file://localhost" + local));
  ASSERT_TRUE(runToEnd(proxied));
  EXPECT_EQ(proxy.received().size(), before + 1);
}

TEST_F(WireHTTPRequestProxyTest, PacOverHttpRaisesTheQueueLimitWhileItIsFetched) {
  LoopbackHttpServer origin;
  echoPaths(origin);
  LoopbackProxy proxy;
  std::mutex mutex;
  std::condition_variable arrived;
  int pacRequests = 0;
  int widestLimit = 0;
  LoopbackHttpServer pacServer;
  pacServer.setHandler([&](const RecordedRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++pacRequests;
    widestLimit =
        std::max(widestLimit, WireHTTPRequest::sharedQueue().maxConcurrentOperationCount());
    arrived.notify_all();
    // Every nested request is held until all four run at once.
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return pacRequests >= 4; });
    return ScriptedResponse::ok("function FindProxyForURL() { return 'PROXY 127.0.0.1:" +
                                std::to_string(proxy.port()) + "'; }");
  });
  std::vector<std::shared_ptr<WireHTTPRequest>> requests;
  int done = 0;
  for (int i = 0; i < 4; ++i) {
    auto r = request(origin.url("/q" + std::to_string(i)));
    r->setPACurl(platform::net::URL::parse(pacServer.url("/proxy.pac")));
    r->setCompletionBlock([&] { ++done; });
    r->setFailedBlock([&] { ++done; });
    r->startAsynchronous();
    requests.push_back(r);
  }
  ASSERT_TRUE(spinUntil([&] { return done == 4; }, 20));
  for (auto& r : requests) EXPECT_FALSE(r->error());
  EXPECT_EQ(widestLimit, 8);
  EXPECT_EQ(WireHTTPRequest::sharedQueue().maxConcurrentOperationCount(), 4);
  EXPECT_EQ(proxy.count("forward"), 4u);

  // A synchronous request fetches its script synchronously and leaves the limit alone.
  auto sync = request(origin.url("/sync"));
  sync->setPACurl(platform::net::URL::parse(pacServer.url("/proxy.pac")));
  sync->startSynchronous();
  EXPECT_EQ(bodyText(sync->responseData()), "origin /sync");
  EXPECT_EQ(proxy.count("forward"), 5u);
  EXPECT_EQ(WireHTTPRequest::sharedQueue().maxConcurrentOperationCount(), 4);
}

TEST_F(WireHTTPRequestProxyTest, ProxyCredentialsGoOnlyToTheProxy) {
  testing::TlsTestCertificate cert(dir_.path());
  LoopbackHttpServer::Options tls;
  tls.certificateFile = cert.certificateFile();
  tls.privateKeyFile = cert.privateKeyFile();
  LoopbackHttpServer secure(tls);
  echoPaths(secure);
  LoopbackHttpServer plain;
  echoPaths(plain);
  LoopbackProxy proxy;
  proxy.requireBasic("pu", "ppw");

  // https: the 407 answers the CONNECT; the credentials go on the next CONNECT, never inside.
  auto https = request(secure.url("/s?q=1"));
  https->setProxyHost("127.0.0.1");
  https->setProxyPort(proxy.port());
  https->setProxyUsername("pu");
  https->setProxyPassword("ppw");
  https->setTrustedCertificatesPath(cert.caFile());
  ASSERT_TRUE(runToEnd(https));
  EXPECT_EQ(bodyText(https->responseData()), "origin /s");
  ASSERT_EQ(proxy.received().size(), 2u);
  EXPECT_EQ(proxy.received()[0].kind, "refused");
  EXPECT_EQ(proxy.received()[1].kind, "CONNECT");
  EXPECT_EQ(https->proxyAuthenticationScheme(), "Basic");
  EXPECT_EQ(https->proxyAuthenticationRealm(), "proxy");
  EXPECT_EQ(WireHTTPRequest::sessionProxyCredentialsStore().size(), 1u);

  // http: on the absolute-form request (the proxy strips it before the origin); the session
  // entry sends it before any challenge.
  auto http = request(plain.url("/p"));
  http->setProxyHost("127.0.0.1");
  http->setProxyPort(proxy.port());
  ASSERT_TRUE(runToEnd(http));
  EXPECT_EQ(bodyText(http->responseData()), "origin /p");
  EXPECT_EQ(proxy.received().back().kind, "forward");
  EXPECT_EQ(proxy.received().back().proxyAuthorization, "Basic cHU6cHB3");  // pu:ppw
  EXPECT_EQ(proxy.received()[1].proxyAuthorization, "Basic cHU6cHB3");      // the CONNECT

  // Without a proxy the stored proxy credentials are not sent anywhere.
  auto direct = request(plain.url("/d"));
  ASSERT_TRUE(runToEnd(direct));
  EXPECT_EQ(bodyText(direct->responseData()), "origin /d");

  // No proxy credentials at all: the 407 ends in "Authentication needed" (the sheet is the
  // application's, and this context has none).
  WireHTTPContext::Services services = context_->services();
  context_ = WireHTTPContext::create(services);
  WireHTTPContext::install(context_);
  auto refused = request(plain.url("/r"));
  refused->setProxyHost("127.0.0.1");
  refused->setProxyPort(proxy.port());
  ASSERT_TRUE(runToEnd(refused));
  ASSERT_TRUE(refused->error());
  EXPECT_EQ(refused->error()->code(), kAuthenticationErrorType);
  EXPECT_EQ(refused->authenticationNeeded(), 2);
}

}  // namespace
}  // namespace portico::http
