/*
 * Checks which hosts a PTWhitelist lets through and how PTURLProtocol turns a refusal into an
 * answer. Patterns are expanded into regular expressions, and URLIsAllowed uses them to decide on
 * a URL's host and logs a refusal. PTURLProtocol claims a request only when its scheme is governed
 * and the whitelist refuses its host, and its answer is a 401. Tests that read log lines point the
 * sink at a local vector and must remove it before that vector goes away.
 */
#include "container/PTWhitelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Log.h"
#include "container/PTURLProtocol.h"
#include "platform/net/URLRequest.h"
#include "tests/support/PlatformFixture.h"

namespace portico::container {
namespace {

// Logging and the services it reads need the test platform.
class PTWhitelistTest : public portico::testing::PlatformFixture {};
class PTURLProtocolTest : public portico::testing::PlatformFixture {};

using platform::net::URL;

// What a trailing * expands to. The last alternative takes any two letters, so shop.de matches
// shop.* although de isn't listed by name, while shop.example matches no alternative.
const std::string kTlds =
    "(aero|asia|arpa|biz|cat|com|coop|edu|gov|info|int|jobs|mil|mobi|museum|name|net|org|pro|tel|"
    "travel|xxx|[a-z][a-z])";

base::ArrayRef patterns(std::vector<std::string> list) {
  base::ArrayRef array = base::Array::make();
  for (auto& p : list) array->append(base::Value(p));
  return array;
}

bool allowed(const PTWhitelist& whitelist, const std::string& url) {
  // A text that doesn't parse fails the test here and counts as refused, so an empty optional is
  // not dereferenced.
  std::optional<URL> parsed = URL::parse(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  return parsed && whitelist.URLIsAllowed(*parsed);
}

TEST_F(PTWhitelistTest, ExpandsPatternsIntoExpressions) {
  PTWhitelist whitelist(patterns({"*.site.test", "site.*", "host.site.test", "*.shop.*"}));
  ASSERT_TRUE(whitelist.expandedWhitelist().has_value());
  // A leading *. becomes a group matching either nothing or any text that ends in a dot, so
  // site.test and a.b.site.test match but badsite.test doesn't. The other dots are escaped to
  // stand for themselves.
  EXPECT_EQ(*whitelist.expandedWhitelist(),
            (std::vector<std::string>{"(\\s{0}|.*\\.)site\\.test", "site\\." + kTlds,
                                      "host\\.site\\.test", "(\\s{0}|.*\\.)shop\\." + kTlds}));
  EXPECT_FALSE(whitelist.allowAll());
}

TEST_F(PTWhitelistTest, HostMatchingTable) {
  // An expression has to match the whole host: site.test.evil.test begins with site.test and is
  // still refused. The entry without a star admits its own host, port 8080 included, but no
  // subdomain.
  PTWhitelist whitelist(patterns({"*.site.test", "shop.*", "exact.other.test"}));
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://site.test/", true},
      {"https://a.b.site.test/path?q=1", true},
      {"http://badsite.test/", false},
      {"http://site.test.evil.test/", false},
      {"http://shop.com/", true},
      {"http://shop.de/", true},
      {"http://shop.example/", false},
      {"http://exact.other.test:8080/", true},
      {"http://sub.exact.other.test/", false},
      {"http://A.B.SITE.TEST/", true},  // hosts compare in lower case
      {"http:/no-host", false},         // a URL without a host is refused
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(whitelist, c.url), c.allowed) << c.url;
}

TEST_F(PTWhitelistTest, RefusesOverlongHostsWithoutExhaustingTheStack) {
  // A page can navigate to any host text; one far longer than a DNS name is refused, and the
  // answer does not depend on the expression engine surviving it.
  PTWhitelist whitelist(patterns({"*.site.test", "a*"}));
  std::string longLabel(200000, 'a');
  EXPECT_FALSE(allowed(whitelist, "http://" + longLabel + ".x/"));
  EXPECT_FALSE(allowed(whitelist, "http://" + longLabel + ".site.test/"));
  // The longest DNS name still matches.
  std::string longest = std::string(245, 'b') + ".site.test";
  // 245 letters and the 10 characters of .site.test make 255. One more b gives 256, which is
  // refused although the host still ends in .site.test.
  ASSERT_EQ(longest.size(), 255u);
  EXPECT_TRUE(allowed(whitelist, "http://" + longest + "/"));
  EXPECT_FALSE(allowed(whitelist, "http://b" + longest + "/"));
}

TEST_F(PTWhitelistTest, StarAllowsEverythingAndStopsExpansion) {
  PTWhitelist whitelist(patterns({"a.test", "*", "b.test"}));
  EXPECT_TRUE(whitelist.allowAll());
  // Expansion stops at the star: a.test came before it and stays, while b.test after it is not
  // expanded.
  EXPECT_EQ(*whitelist.expandedWhitelist(), (std::vector<std::string>{"a\\.test"}));
  EXPECT_TRUE(allowed(whitelist, "http://anything.example/"));
}

TEST_F(PTWhitelistTest, EmptyAndMissingLists) {
  std::vector<std::string> lines;
  base::setLogSink([&](std::string_view line) { lines.emplace_back(line); });

  PTWhitelist empty(patterns({}));
  EXPECT_FALSE(allowed(empty, "http://site.test/"));
  EXPECT_EQ(lines.back(), "ERROR whitelist rejection: url='http://site.test/'");

  // A null list differs from an empty one: expandedWhitelist() has no value, and a refusal logs
  // the setup error instead of the rejected URL.
  PTWhitelist missing(nullptr);
  EXPECT_FALSE(missing.expandedWhitelist().has_value());
  EXPECT_FALSE(allowed(missing, "http://site.test/"));
  EXPECT_EQ(lines.back(),
            "ERROR: PTWhitelist was not initialized properly, all urls will be disallowed.");
  base::setLogSink({});
}

// A rejection names whatever address a page or another program asked for, a new one each time if
// it likes: the rejections of native loads and of the web view write a bounded number of lines
// together, and other lines still pass.
TEST_F(PTWhitelistTest, AFloodOfDistinctRejectionsWritesBoundedLines) {
  std::vector<std::string> lines;
  base::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  PTWhitelist whitelist(patterns({"*.site.test"}));
  // 500 rounds of two distinct addresses ask for 1000 lines, so suppressing only repeated text
  // would not hold them back. Both sources draw on one limit, kLogRepeatLimit.
  for (int i = 0; i < 500; ++i) {
    EXPECT_FALSE(allowed(whitelist, "http://n" + std::to_string(i) + ".bad.test/"));
    PTWhitelist::logRejection("http://w" + std::to_string(i) + ".bad.test/");
  }
  base::log("after the flood");
  base::setLogSink({});
  // The extra line is the later log call, which passes although the rejections have used up their
  // limit.
  ASSERT_EQ(lines.size(), base::kLogRepeatLimit + 1);
  EXPECT_EQ(lines.front(), "ERROR whitelist rejection: url='http://n0.bad.test/'");
  EXPECT_EQ(lines[1], "ERROR whitelist rejection: url='http://w0.bad.test/'");
  EXPECT_EQ(lines.back(), "after the flood");
}

TEST_F(PTWhitelistTest, GovernedSchemesIgnoreCase) {
  struct Case {
    const char* scheme;
    bool governed;
  } cases[] = {{"http", true},   {"https", true},    {"ftp", true},    {"ftps", true},
               {"HTTP", true},   {"Https", true},    {"file", false},  {"tel", false},
               {"about", false}, {"portico", false}, {"httpx", false}, {"", false}};
  // The whole scheme is compared without regard to case: HTTP is governed, but httpx, which only
  // begins with http, is not.
  for (const auto& c : cases) {
    EXPECT_EQ(PTWhitelist::schemeIsAllowed(c.scheme), c.governed) << c.scheme;
  }
}

TEST_F(PTURLProtocolTest, ClaimsExactlyGovernedRequestsToRefusedHosts) {
  PTWhitelist whitelist(patterns({"*.site.test"}));
  struct Case {
    const char* url;
    bool claimed;
  } cases[] = {
      {"http://www.site.test/a.png", false},
      {"http://badsite.test/a.png", true},
      {"HTTP://badsite.test/", true},
      {"Https://badsite.test/", true},
      {"ftps://badsite.test/f", true},
      {"file:///etc/hosts", false},
      {"tel:123", false},
      {"portico://ready", false},
  };
  for (const auto& c : cases) {
    platform::net::URLRequest request(*URL::parse(c.url));
    // A claim needs both conditions. The file, tel and portico requests are left alone because
    // their schemes are not governed, whatever the list says about hosts.
    EXPECT_EQ(PTURLProtocol::canInitWithRequest(&whitelist, request), c.claimed) << c.url;
  }
  // Nothing is claimed without a whitelist.
  platform::net::URLRequest request(*URL::parse("http://badsite.test/"));
  EXPECT_FALSE(PTURLProtocol::canInitWithRequest(nullptr, request));
}

TEST_F(PTURLProtocolTest, AnswersWith401AndTheRejectionText) {
  platform::net::URLRequest request(*URL::parse("http://badsite.test/x?y=1"));
  PTURLProtocol::Answer answer = PTURLProtocol::answerForRequest(request);
  EXPECT_EQ(answer.response.statusCode(), 401);
  EXPECT_EQ(answer.response.valueForHTTPHeaderField("WWW-Authenticate"),
            "Digest realm = \"Portico.plist/ExternalHosts\"");
  // The body repeats the text that a refusal logs, so whoever made the request can read which URL
  // was turned away.
  EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()),
            "ERROR whitelist rejection: url='http://badsite.test/x?y=1'");
  EXPECT_FALSE(answer.cacheable);
  EXPECT_EQ(answer.response.url().absoluteString(), "http://badsite.test/x?y=1");
}

}  // namespace
}  // namespace portico::container
