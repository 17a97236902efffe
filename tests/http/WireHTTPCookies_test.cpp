// The engine's cookies against loopback servers: what a plain-http response may store next to the
// cookies a secure one set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/WireHTTPRequest.h"
#include "tests/http/WireHTTPRequestFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TlsTestCertificate.h"

namespace portico::http {
namespace {

using testing::LoopbackHttpServer;
using testing::ScriptedResponse;

TEST_F(WireHTTPRequestTest, CookiesOfPlainResponsesCannotTouchSecureOnes) {
  testing::TempDir dir;
  testing::TlsTestCertificate certificate(dir.path());
  LoopbackHttpServer tls({certificate.certificateFile(), certificate.privateKeyFile()});
  LoopbackHttpServer plain;
  ScriptedResponse login = ScriptedResponse::ok("secure");
  login.headers = {{"Set-Cookie", "sid=good; Secure; Path=/"}};
  tls.route("/login", login);
  tls.route("/home", ScriptedResponse::ok("home"));
  ScriptedResponse attack = ScriptedResponse::ok("plain");
  attack.headers = {{"Set-Cookie", "sid=forged; Path=/"},
                    {"Set-Cookie", "sid=shadow; Path=/home"},
                    {"Set-Cookie", "planted=1; Secure; Path=/"},
                    {"Set-Cookie", "tok=YWJj,ZGVm==; Path=/"}};
  plain.route("/", attack);

  auto overTLS = [&](const std::string& path) {
    auto r = request(tls.url(path));
    r->setTrustedCertificatesPath(certificate.caFile());
    return r;
  };
  auto first = overTLS("/login");
  ASSERT_TRUE(runToEnd(first));
  ASSERT_FALSE(first->error());

  // The same host name over plain http.
  auto second = request("http://localhost:" + std::to_string(plain.port()) + "/");
  ASSERT_TRUE(runToEnd(second));
  ASSERT_FALSE(second->error());
  // The Secure cookie of a plain response is not even parsed; the comma stays in its value.
  std::vector<std::string> parsed;
  for (const auto& c : second->responseCookies()) parsed.push_back(c.name + "=" + c.value);
  EXPECT_EQ(parsed, (std::vector<std::string>{"sid=forged", "sid=shadow", "tok=YWJj,ZGVm=="}));

  auto third = overTLS("/home");
  ASSERT_TRUE(runToEnd(third));
  ASSERT_EQ(tls.requestCount(), 2u);
  EXPECT_EQ(tls.requests()[1].header("Cookie"), "sid=good; tok=YWJj,ZGVm==");
}

}  // namespace
}  // namespace portico::http
