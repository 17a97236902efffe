#include "platform/net/CookieStorage.h"

#include <gtest/gtest.h>

namespace portico::platform::net {
namespace {

URL url(const char* text) { return *URL::parse(text); }

constexpr base::Date kNow{1'700'000'000};  // 2023-11-14 22:13:20 UTC

struct ParseCase {
  const char* setCookie;
  const char* from;
  const char* domain;  // null: the cookie is ignored
  const char* path;
};

const ParseCase kParseCases[] = {
    {"a=1", "http://www.site.test/dir/page", "www.site.test", "/dir"},
    {"a=1; Path=/x", "http://www.site.test/dir/page", "www.site.test", "/x"},
    {"a=1; Path=relative", "http://www.site.test/dir/page", "www.site.test", "/dir"},
    {"a=1", "http://www.site.test/page", "www.site.test", "/"},
    {"a=1", "http://www.site.test", "www.site.test", "/"},
    {"a=1; Domain=site.test", "http://www.site.test/", ".site.test", "/"},
    {"a=1; Domain=.SITE.test", "http://www.site.test/", ".site.test", "/"},
    {"a=1; domain=www.site.test", "http://www.site.test/", "www.site.test", "/"},
    {"a=1; Domain=other.test", "http://www.site.test/", nullptr, nullptr},
    {"a=1; Domain=ite.test", "http://www.site.test/", nullptr, nullptr},
    {"a=1; Domain=sub.www.site.test", "http://www.site.test/", nullptr, nullptr},
    {"a=1; Domain=test", "http://site.test/", nullptr, nullptr},
    {"a=1; Domain=localhost", "http://localhost/", "localhost", "/"},
    {"a=1; Domain=0.0.1", "http://127.0.0.1/", nullptr, nullptr},
    {"a=1; Domain=127.0.0.1", "http://127.0.0.1/", "127.0.0.1", "/"},
    {"novalue", "http://site.test/", nullptr, nullptr},
    {"=1", "http://site.test/", nullptr, nullptr},
    {"a=1", "ftp://site.test/", nullptr, nullptr},
};

TEST(HTTPCookieTest, ParsesDomainAndPathByTheRules) {
  for (const auto& c : kParseCases) {
    auto cookie = HTTPCookie::parseSetCookie(c.setCookie, url(c.from), kNow);
    if (!c.domain) {
      EXPECT_FALSE(cookie) << c.setCookie << " from " << c.from;
      continue;
    }
    ASSERT_TRUE(cookie) << c.setCookie << " from " << c.from;
    EXPECT_EQ(cookie->domain, c.domain) << c.setCookie;
    EXPECT_EQ(cookie->path, c.path) << c.setCookie;
  }
}

TEST(HTTPCookieTest, ParsesExpiryAndFlags) {
  auto c = HTTPCookie::parseSetCookie(
      " sid = x y ; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Secure; HttpOnly",
      url("https://h.test/"), kNow);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "x y");
  EXPECT_EQ(c->expiresDate, (base::Date{1623233894}));
  EXPECT_TRUE(c->isSecure);
  EXPECT_TRUE(c->isHTTPOnly);
  EXPECT_TRUE(c->isExpired(kNow));

  // Max-Age wins over Expires in either order.
  c = HTTPCookie::parseSetCookie("a=1; Max-Age=60; Expires=Wed, 09 Jun 2021 10:18:14 GMT",
                                 url("http://h.test/"), kNow);
  EXPECT_EQ(c->expiresDate, (base::Date{kNow.secondsSince1970 + 60}));
  c = HTTPCookie::parseSetCookie("a=1; Max-Age=0", url("http://h.test/"), kNow);
  EXPECT_TRUE(c->isExpired(kNow));
  c = HTTPCookie::parseSetCookie("a=1; Max-Age=soon; Expires=bogus", url("http://h.test/"), kNow);
  EXPECT_TRUE(c->isSessionOnly());
}

TEST(HTTPCookieTest, SplitsJoinedFieldsButNotDates) {
  HTTPHeaderFields headers;
  headers.append("Set-Cookie", "a=1; Expires=Wed, 09 Jun 2099 10:18:14 GMT, b=2; Path=/");
  headers.append("set-cookie", "c=3");
  const auto cookies =
      HTTPCookie::cookiesWithResponseHeaderFields(headers, url("http://h.test/"), kNow);
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].name, "a");
  EXPECT_FALSE(cookies[0].isSessionOnly());
  EXPECT_EQ(cookies[1].name, "b");
  EXPECT_EQ(cookies[2].name, "c");
  EXPECT_EQ(HTTPCookie::requestHeaderFieldsWithCookies(cookies).value("cookie"), "a=1; b=2; c=3");
  EXPECT_TRUE(HTTPCookie::requestHeaderFieldsWithCookies({}).empty());
}

class CookieStorageTest : public ::testing::Test {
 protected:
  base::Date time_ = kNow;
  CookieStorage storage_{[this] { return time_; }};

  void receive(const char* from, std::initializer_list<const char*> setCookies,
               const char* mainDocument = "") {
    HTTPHeaderFields headers;
    for (const char* s : setCookies) headers.append("Set-Cookie", s);
    (void)storage_.setCookiesFromResponseHeaders(headers, url(from), *URL::parse(mainDocument));
  }
};

TEST_F(CookieStorageTest, SendsHostOnlyAndDomainCookiesWherePathAndSchemeMatch) {
  receive("http://www.site.test/app/index",
          {"host=1", "dom=2; Domain=site.test; Path=/", "deep=3; Path=/app/deep", "sec=4; Secure"});
  receive("http://site.test/", {"root=5"});
  struct {
    const char* url;
    const char* header;
  } const cases[] = {
      {"http://www.site.test/app/x", "host=1; dom=2"},
      {"http://www.site.test/app", "host=1; dom=2"},
      {"http://www.site.test/apple", "dom=2"},
      {"http://www.site.test/app/deep/er", "deep=3; host=1; dom=2"},
      {"https://www.site.test/app/", "host=1; sec=4; dom=2"},
      {"http://a.www.site.test/app/x", "dom=2"},
      {"http://site.test/app/x", "dom=2; root=5"},
      {"http://other.test/app/x", ""},
      {"http://wwwsite.test/app/x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage_.cookieHeaderForURL(url(c.url)), c.header) << c.url;
  }
}

TEST_F(CookieStorageTest, ReplacesExpiresAndDeletes) {
  receive("http://h.test/", {"a=1; Max-Age=10", "b=2", "c=3; Path=/p"});
  receive("http://h.test/", {"a=changed; Max-Age=100", "c=gone; Path=/p; Max-Age=0"});
  EXPECT_EQ(storage_.cookieHeaderForURL(url("http://h.test/p")), "a=changed; b=2");

  time_.secondsSince1970 += 100;
  EXPECT_EQ(storage_.cookieHeaderForURL(url("http://h.test/")), "b=2");
  ASSERT_EQ(storage_.cookies().size(), 1u);

  storage_.deleteCookie(storage_.cookies()[0]);
  EXPECT_TRUE(storage_.cookies().empty());
}

TEST_F(CookieStorageTest, RejectsACookieForAnotherDomain) {
  receive("http://evil.test/", {"a=1; Domain=site.test", "b=2; Domain=test"});
  EXPECT_TRUE(storage_.cookies().empty());
  EXPECT_EQ(storage_.cookieHeaderForURL(url("http://site.test/")), "");
}

TEST_F(CookieStorageTest, AcceptPolicy) {
  storage_.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::kNever);
  receive("http://h.test/", {"a=1"});
  EXPECT_TRUE(storage_.cookies().empty());

  storage_.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::kOnlyFromMainDocumentDomain);
  receive("http://ads.test/", {"tracker=1"}, "http://www.site.test/");
  receive("http://api.site.test/", {"api=1; Domain=site.test", "hostonly=1"},
          "http://www.site.test/");
  receive("http://h.test/", {"nomain=1"});
  std::vector<std::string> names;
  for (const auto& c : storage_.cookies()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"api", "nomain"}));
}

}  // namespace
}  // namespace portico::platform::net
