#include "platform/net/PACEvaluator.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/net/ProxySettings.h"
#include "tests/support/Assertions.h"

namespace portico::platform::net {
namespace {

URL url(const std::string& text) { return *URL::parse(text); }

ProxyEntry http(std::string host, int port) {
  return {ProxyEntry::Type::kHTTP, std::move(host), port, ""};
}
ProxyEntry socks(std::string host, int port) {
  return {ProxyEntry::Type::kSOCKS, std::move(host), port, ""};
}

TEST(PACEvaluatorTest, AnswersBecomeProxyLists) {
  struct Case {
    const char* body;  // of FindProxyForURL(url, host)
    std::vector<ProxyEntry> expected;
  } cases[] = {
      {"return 'PROXY proxy.test:3128; DIRECT';", {http("proxy.test", 3128), ProxyEntry{}}},
      {"return 'SOCKS 10.0.0.1:1080';", {socks("10.0.0.1", 1080)}},
      {"return 'DIRECT';", {ProxyEntry{}}},
      {"return isPlainHostName(host) ? 'DIRECT' : 'PROXY a:1';", {http("a", 1)}},
      {"return shExpMatch(host, '*.example.*') && dnsDomainIs(host, '.com') ? 'PROXY m:2' : "
       "'DIRECT';",
       {http("m", 2)}},
      {"return isInNet(dnsResolve('127.0.0.1'), '127.0.0.0', '255.0.0.0') ? 'PROXY l:3' : '';",
       {http("l", 3)}},
      {"return 'PROXY bad; PROXY :9; FTP x:1; PROXY ok:65535';", {http("ok", 65535)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string script = std::string("function FindProxyForURL(url, host) {") + c.body + "}";
    auto result = PACEvaluator::proxiesForURL(script, url("http://www.example.com/x"));
    ASSERT_OK(result);
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(PACEvaluatorTest, BadScriptsFailWithinTheLimits) {
  PACEvaluator::Limits tight;
  tight.time = std::chrono::milliseconds(300);
  tight.heapBytes = 4 * 1024 * 1024;
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"syntax error", "function FindProxyForURL(url, host) { return 'DIRECT' "},
      {"no function", "var x = 1;"},
      {"throws", "function FindProxyForURL() { throw new Error('no'); }"},
      {"not text", "function FindProxyForURL() { return 42; }"},
      {"endless loop", "function FindProxyForURL() { for (;;) {} }"},
      {"endless loop at load", "while (true) {}"},
      {"endless allocation",
       "function FindProxyForURL() { var a = []; for (;;) a.push(new Array(1000).join('x')); }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    auto result = PACEvaluator::proxiesForURL(c.script, url("http://h.test/"), tight);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain(), kPACEvaluatorErrorDomain);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  }
}

TEST(PACEvaluatorTest, AnHttpsPathNeverReachesTheScript) {
  const char* script =
      "function FindProxyForURL(url, host) {"
      "  return 'PROXY ' + (url.indexOf('token') >= 0 || url.indexOf('user') >= 0 ? 'leak' : "
      "'clean') + ':1'; }";
  EXPECT_EQ(PACEvaluator::scriptURL(url("https://user:pw@h.test/a?token=1")),
            "https://h.test:443/");
  EXPECT_EQ(PACEvaluator::scriptURL(url("http://user:pw@h.test:8080/a?b=1")),
            "http://h.test:8080/a?b=1");
  auto result = PACEvaluator::proxiesForURL(script, url("https://user:pw@h.test/p?token=42"));
  ASSERT_OK(result);
  EXPECT_EQ(*result, std::vector<ProxyEntry>{http("clean", 1)});
}

TEST(ProxySettingsTest, EnvironmentRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* target;
    std::vector<ProxyEntry> expected;
    bool fails = false;
  } cases[] = {
      {"http_proxy for http",
       {{"http_proxy", "http://p.test:3128/"}},
       "http://a.test/",
       {http("p.test", 3128)}},
      {"upper case too",
       {{"HTTPS_PROXY", "p.test:8443"}},
       "https://a.test/",
       {http("p.test", 8443)}},
      {"all_proxy as fall-back, socks",
       {{"all_proxy", "socks5://s.test"}},
       "https://a.test/",
       {socks("s.test", 1080)}},
      {"no_proxy suffix",
       {{"http_proxy", "p:1"}, {"no_proxy", "x.test, .example.com"}},
       "http://www.example.com/",
       {}},
      {"no_proxy exact", {{"http_proxy", "p:1"}, {"no_proxy", "a.test:80"}}, "http://a.test/", {}},
      {"no_proxy is not a substring match",
       {{"http_proxy", "p:1"}, {"no_proxy", "ample.com"}},
       "http://example.com/",
       {http("p", 1)}},
      {"no_proxy star", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, "http://a.test/", {}},
      {"loopback goes direct", {{"http_proxy", "p:1"}}, "http://127.0.0.1:9/", {}},
      {"localhost goes direct", {{"http_proxy", "p:1"}}, "http://localhost/", {}},
      {"a value that does not parse", {{"http_proxy", "ftp://p:1"}}, "http://a.test/", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ProxySettings::fromEnvironment(c.env, url(c.target));
    if (c.fails) {
      EXPECT_FALSE(result.ok());
      continue;
    }
    ASSERT_OK(result);
    EXPECT_EQ(*result, c.expected);
  }
}

}  // namespace
}  // namespace portico::platform::net
