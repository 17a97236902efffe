#include "platform/net/CookieStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform/net/ParsedURL.h"

namespace portico::platform::net {
namespace {

constexpr base::Date kNow{1'700'000'000};  // 2023-11-14 22:13:20 UTC

struct ParseCase {
  std::string setCookie;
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
    // A Domain naming the host makes a domain cookie, for the host and the names below it.
    {"a=1; domain=www.site.test", "http://www.site.test/", ".www.site.test", "/"},
    {"a=1; Domain=other.test", "http://www.site.test/", nullptr, nullptr},
    {"a=1; Domain=ite.test", "http://www.site.test/", nullptr, nullptr},
    {"a=1; Domain=sub.www.site.test", "http://www.site.test/", nullptr, nullptr},
    {"a=1; Domain=test", "http://site.test/", nullptr, nullptr},
    {"a=1; Domain=localhost", "http://localhost/", "localhost", "/"},
    {"a=1; Domain=0.0.1", "http://127.0.0.1/", nullptr, nullptr},
    {"a=1; Domain=127.0.0.1", "http://127.0.0.1/", "127.0.0.1", "/"},
    // Public suffixes, from the list: a domain anyone can register names under takes no cookie,
    // except as the host itself, which keeps it.
    {"a=1; Domain=co.uk", "http://www.example.co.uk/", nullptr, nullptr},
    {"a=1; Domain=example.co.uk", "http://www.example.co.uk/", ".example.co.uk", "/"},
    {"a=1; Domain=github.io", "http://me.github.io/", nullptr, nullptr},
    {"a=1; Domain=me.github.io", "http://me.github.io/", ".me.github.io", "/"},
    {"a=1; Domain=com", "http://com/", "com", "/"},
    // Secure only from https; the prefixes hold the cookie to what they promise.
    {"a=1; Secure", "http://h.test/", nullptr, nullptr},
    {"a=1; Secure", "https://h.test/", "h.test", "/"},
    {"__Secure-a=1", "https://h.test/", nullptr, nullptr},
    {"__Secure-a=1; Secure", "http://h.test/", nullptr, nullptr},
    {"__secure-a=1; Secure; Domain=h.test", "https://www.h.test/", ".h.test", "/"},
    {"__Host-a=1; Secure; Path=/", "https://h.test/x/y", "h.test", "/"},
    {"__Host-a=1; Path=/", "https://h.test/", nullptr, nullptr},
    {"__Host-a=1; Secure", "https://h.test/", nullptr, nullptr},
    {"__HOST-a=1; Secure; Path=/x", "https://h.test/x/y", nullptr, nullptr},
    {"__Host-a=1; Secure; Path=/; Domain=h.test", "https://h.test/", nullptr, nullptr},
    {"__Host-a=1; Secure; Path=/; Domain=localhost", "https://localhost/", "localhost", "/"},
    // Name and value: at most 4,096 bytes together, no control character but a tab.
    {"n=" + std::string(4095, 'v'), "http://h.test/", "h.test", "/"},
    {"n=" + std::string(4096, 'v'), "http://h.test/", nullptr, nullptr},
    {std::string(4097, 'n') + "=", "http://h.test/", nullptr, nullptr},
    {"a=x\ty", "http://h.test/", "h.test", "/"},
    {"a=x\x01y", "http://h.test/", nullptr, nullptr},
    {"a=x\ny", "http://h.test/", nullptr, nullptr},
    {"a\x7f=1", "http://h.test/", nullptr, nullptr},
    {std::string("a=x\0y", 5), "http://h.test/", nullptr, nullptr},
    {"novalue", "http://site.test/", nullptr, nullptr},
    {"=1", "http://site.test/", nullptr, nullptr},
    {"a=1", "ftp://site.test/", nullptr, nullptr},
};

TEST(HTTPCookieTest, ParsesDomainAndPathByTheRules) {
  for (const auto& c : kParseCases) {
    auto cookie = HTTPCookie::parseSetCookie(c.setCookie, url(c.from), kNow);
    if (!c.domain) {
      EXPECT_FALSE(cookie) << c.setCookie.substr(0, 80) << " from " << c.from;
      continue;
    }
    ASSERT_TRUE(cookie) << c.setCookie.substr(0, 80) << " from " << c.from;
    EXPECT_EQ(cookie->domain, c.domain) << c.setCookie.substr(0, 80);
    EXPECT_EQ(cookie->path, c.path) << c.setCookie.substr(0, 80);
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

TEST(HTTPCookieTest, AFieldReceivedAloneIsOneCookieCommasIncluded) {
  HTTPHeaderFields headers;
  headers.append("Set-Cookie", "tok=YWJj,ZGVm==; Path=/");
  headers.append("Set-Cookie", "a=1; Expires=Wed, 09 Jun 2099 10:18:14 GMT");
  headers.append("set-cookie", "list=x, y=2");
  const auto cookies = HTTPCookie::cookiesWithSetCookieLines(headers, url("http://h.test/"), kNow);
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].value, "YWJj,ZGVm==");
  EXPECT_EQ(cookies[1].name, "a");
  EXPECT_FALSE(cookies[1].isSessionOnly());
  EXPECT_EQ(cookies[2].value, "x, y=2");
  EXPECT_EQ(HTTPCookie::requestHeaderFieldsWithCookies(cookies).value("cookie"),
            "tok=YWJj,ZGVm==; a=1; list=x, y=2");
  EXPECT_TRUE(HTTPCookie::requestHeaderFieldsWithCookies({}).empty());
}

TEST(HTTPCookieTest, AJoinedFieldIsSplitWhereANewCookieBegins) {
  struct {
    const char* joined;
    const char* cookies;  // name=value of each cookie, joined with " | "
  } const cases[] = {
      {"a=1, b=2", "a=1 | b=2"},
      {"a=1; Path=/, b=2; Secure, c=3", "a=1 | b=2 | c=3"},
      {"tok=YWJj,ZGVm==, b=2", "tok=YWJj,ZGVm== | b=2"},
      {"a=1; Expires=Wed, 09 Jun 2099 10:18:14 GMT, b=2", "a=1 | b=2"},
      {"a=1; expires=Wednesday, 09-Jun-99 10:18:14 GMT; Path=/, b=2", "a=1 | b=2"},
      {"a=x, y z=1", "a=x, y z=1"},
      {"a=x, , b=2", "a=x, | b=2"},
      {"a=1,b=2", "a=1,b=2"},
  };
  for (const auto& c : cases) {
    HTTPHeaderFields headers{{"Set-Cookie", c.joined}};
    std::string got;
    for (const auto& cookie :
         HTTPCookie::cookiesWithResponseHeaderFields(headers, url("https://h.test/"), kNow)) {
      got += (got.empty() ? "" : " | ") + cookie.name + "=" + cookie.value;
    }
    EXPECT_EQ(got, c.cookies) << c.joined;
  }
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
          {"host=1", "dom=2; Domain=site.test; Path=/", "deep=3; Path=/app/deep"});
  receive("https://www.site.test/app/index", {"sec=4; Secure"});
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

TEST_F(CookieStorageTest, PlainResponsesCannotReplaceOrHideSecureCookies) {
  receive("https://www.site.test/", {"sid=good; Secure; Path=/app", "pref=1"});
  receive("http://www.site.test/",
          {
              "sid=same; Path=/app",                     // the same key
              "sid=deeper; Path=/app/inner",             // hides it deeper down the path
              "sid=wider; Domain=site.test; Path=/app",  // the domain above
              "sid=gone; Path=/app; Max-Age=0",          // deleting it
              "pref=2",                                  // not Secure: replaced
              "sid=beside; Path=/other",                 // another path: allowed
          });
  // A host below it.
  receive("http://a.www.site.test/", {"sid=sub; Path=/app"});
  EXPECT_EQ(storage_.cookieHeaderForURL(url("https://www.site.test/app/inner")),
            "sid=good; pref=2");
  EXPECT_EQ(storage_.cookieHeaderForURL(url("http://www.site.test/other")), "sid=beside; pref=2");
  EXPECT_EQ(storage_.cookieHeaderForURL(url("http://a.www.site.test/app")), "");

  // A secure response may replace it with a cookie that is not Secure.
  receive("https://www.site.test/", {"sid=open; Path=/app"});
  EXPECT_EQ(storage_.cookieHeaderForURL(url("http://www.site.test/app")), "sid=open; pref=2");

  // A Secure cookie parsed elsewhere is refused for a plain response too.
  HTTPCookie secure = *HTTPCookie::parseSetCookie("s=1; Secure", url("https://h.test/"), kNow);
  storage_.setCookies({secure}, url("http://h.test/"), URL());
  EXPECT_EQ(storage_.cookieHeaderForURL(url("https://h.test/")), "");
}

TEST_F(CookieStorageTest, ASiteKeepsItsNewestCookies) {
  const size_t limit = CookieStorage::kMaximumCookiesPerSite;
  // Cookies of one site from several of its hosts, and one of another site.
  receive("http://other.test/", {"keep=1"});
  for (size_t i = 0; i < limit; ++i) {
    const std::string host = i % 2 ? "http://a.site.test/" : "http://b.site.test/";
    const std::string cookie = "c" + std::to_string(i) + "=" + (i == 7 ? "1; Max-Age=10" : "1");
    receive(host.c_str(), {cookie.c_str()});
  }
  EXPECT_EQ(storage_.cookies().size(), limit + 1);

  // Replacing a cookie keeps its place; one more evicts the earliest stored.
  receive("http://b.site.test/", {"c0=2", "c50=1; Domain=site.test"});
  auto names = [&] {
    std::vector<std::string> list;
    for (const auto& c : storage_.cookies()) list.push_back(c.name);
    return list;
  };
  std::vector<std::string> all = names();
  ASSERT_EQ(all.size(), limit + 1);
  EXPECT_EQ(all[0], "keep");
  EXPECT_EQ(all[1], "c1");
  EXPECT_EQ(all.back(), "c50");

  // An expired cookie of the site goes before the earliest one.
  time_.secondsSince1970 += 20;
  receive("http://a.site.test/", {"c51=1"});
  all = names();
  EXPECT_EQ(all.size(), limit + 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "c7"), 0);
  EXPECT_EQ(all[1], "c1");
}

TEST_F(CookieStorageTest, TheCookieHeaderIsBounded) {
  const std::string big(3000, 'x');
  receive("http://h.test/", {("a=" + big).c_str(), ("b=" + big).c_str(), ("c=" + big).c_str(),
                             "small=1", ("deep=" + big + "; Path=/p").c_str()});
  // Longer paths first, then the earliest; a cookie that does not fit is left out.
  EXPECT_EQ(storage_.cookieHeaderForURL(url("http://h.test/p")),
            "deep=" + big + "; a=" + big + "; small=1");
  EXPECT_EQ(storage_.cookieHeaderForURL(url("http://h.test/")),
            "a=" + big + "; b=" + big + "; small=1");

  // However many cookies a site sets, what is sent stays within the bound.
  const std::string large(4000, 'y');
  for (int i = 0; i < 200; ++i) {
    receive("http://many.test/", {("n" + std::to_string(i) + "=" + large).c_str()});
  }
  EXPECT_EQ(storage_.cookies().size(), 5 + CookieStorage::kMaximumCookiesPerSite);
  EXPECT_LE(storage_.cookieHeaderForURL(url("http://many.test/")).size(),
            CookieStorage::kMaximumCookieHeaderLength);
}

}  // namespace
}  // namespace portico::platform::net

namespace portico::platform::net {
namespace {

// What an observer heard, one line per change: "+name=value" stored, "-name" deleted.
struct Heard {
  std::vector<std::string> lines;
  std::vector<HTTPCookieAcceptPolicy> policies;

  CookieStorageObserver observer() {
    CookieStorageObserver o;
    o.cookiesChanged = [this](const std::vector<CookieChange>& changes) {
      for (const auto& c : changes) {
        lines.push_back(c.removed ? "-" + c.cookie.name
                                  : "+" + c.cookie.name + "=" + c.cookie.value);
      }
    };
    o.acceptPolicyChanged = [this](HTTPCookieAcceptPolicy p) { policies.push_back(p); };
    return o;
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
};

using Lines = std::vector<std::string>;

TEST_F(CookieStorageTest, ObserversHearWhatChangedAndNothingElse) {
  Heard heard;
  auto observation = storage_.addObserver(heard.observer());

  receive("http://h.test/", {"a=1; Max-Age=10", "b=2"});
  EXPECT_EQ(heard.take(), (Lines{"+a=1", "+b=2"}));
  // The same cookie again is no news; a new value, expiry or flag is.
  receive("http://h.test/", {"a=1; Max-Age=10"});
  EXPECT_EQ(heard.take(), Lines{});
  receive("http://h.test/", {"a=1; Max-Age=20", "b=3"});
  EXPECT_EQ(heard.take(), (Lines{"+a=1", "+b=3"}));
  // Refused cookies change nothing.
  storage_.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::kNever);
  storage_.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::kNever);
  receive("http://h.test/", {"c=1"});
  storage_.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::kAlways);
  EXPECT_EQ(heard.take(), Lines{});
  EXPECT_EQ(heard.policies,
            (std::vector{HTTPCookieAcceptPolicy::kNever, HTTPCookieAcceptPolicy::kAlways}));
  // An expired cookie deletes; deleting what is not there is no news.
  receive("http://h.test/", {"a=x; Max-Age=0", "zz=x; Max-Age=0"});
  storage_.deleteCookie(HTTPCookie{.name = "nothing", .value = "", .domain = "h.test"});
  EXPECT_EQ(heard.take(), Lines{"-a"});
  // Cookies that expire on their own are dropped by every store alone: no news.
  receive("http://h.test/", {"short=1; Max-Age=5"});
  EXPECT_EQ(heard.take(), Lines{"+short=1"});
  time_.secondsSince1970 += 10;
  EXPECT_EQ(storage_.cookies().size(), 1u);
  EXPECT_EQ(heard.take(), Lines{});
  storage_.deleteAllCookies();
  EXPECT_EQ(heard.take(), Lines{"-b"});

  // A cookie pushed out by a site's limit is deleted news.
  for (size_t i = 0; i <= CookieStorage::kMaximumCookiesPerSite; ++i) {
    receive("http://h.test/", {("c" + std::to_string(i) + "=1").c_str()});
  }
  Lines lines = heard.take();
  ASSERT_EQ(lines.size(), CookieStorage::kMaximumCookiesPerSite + 2);
  EXPECT_EQ(lines.back(), "-c0");

  // Once the observation ends, nothing more.
  observation.reset();
  receive("http://h.test/", {"late=1"});
  EXPECT_EQ(heard.take(), Lines{});
}

TEST_F(CookieStorageTest, AppliedChangesReachEveryObserverButTheirSource) {
  Heard mirror, other;
  auto mirrorObservation = storage_.addObserver(mirror.observer());
  auto otherObservation = storage_.addObserver(other.observer());
  storage_.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::kNever);
  HTTPCookie a{.name = "a", .value = "1", .domain = "h.test"};
  HTTPCookie b{.name = "b", .value = "2", .domain = ".h.test", .isHTTPOnly = true};
  // Applied whatever the accept policy: the other store decided.
  storage_.applyChanges({{a, false}, {b, false}, {a, true}, {HTTPCookie{.name = "none"}, true}},
                        mirrorObservation.get());
  EXPECT_EQ(storage_.cookies(), std::vector{b});
  EXPECT_EQ(mirror.take(), Lines{});
  EXPECT_EQ(other.take(), (Lines{"+a=1", "+b=2", "-a"}));
  storage_.applyChanges({{b, false}}, nullptr);
  EXPECT_EQ(other.take(), Lines{});
}

// A load asks the observers that keep other stores in step for their changes on their way: it
// goes on at once when none has any, else once every store that had some brought them, on the
// thread that brought the last. A load that drops its request hears nothing more.
TEST(CookieStorageBringChangesTest, AnswersOnceEveryStoreBroughtItsChanges) {
  CookieStorage storage;
  int calls = 0;
  auto count = [&calls] { ++calls; };
  EXPECT_FALSE(storage.bringChanges(count));  // no store kept in step

  // Stores that hold nothing new, as observers that keep no store: no wait.
  std::vector<std::function<void()>> asked;
  auto behind = [&asked](bool isBehind) {
    CookieStorageObserver observer;
    observer.bringChanges = [&asked, isBehind](std::function<void()> done) {
      if (isBehind) asked.push_back(std::move(done));
      return isBehind;
    };
    return observer;
  };
  auto current = storage.addObserver(behind(false));
  auto keepsNoStore = storage.addObserver(CookieStorageObserver{});
  EXPECT_FALSE(storage.bringChanges(count));
  EXPECT_TRUE(asked.empty());

  auto one = storage.addObserver(behind(true));
  auto two = storage.addObserver(behind(true));
  auto waiting = storage.bringChanges(count);
  ASSERT_TRUE(waiting);
  ASSERT_EQ(asked.size(), 2u);
  asked[0]();
  EXPECT_EQ(calls, 0);
  std::thread bringer(asked[1]);
  bringer.join();
  EXPECT_EQ(calls, 1);

  asked.clear();
  waiting = storage.bringChanges(count);
  ASSERT_TRUE(waiting);
  waiting.reset();
  for (auto& done : asked) done();
  EXPECT_EQ(calls, 1);
}

// Two threads storing the same cookie: the last news each observer hears is what is stored.
TEST(CookieStorageThreadsTest, ObserversHearChangesInTheOrderMade) {
  CookieStorage storage;
  std::string lastHeard;
  auto observation = storage.addObserver(
      {[&](const std::vector<CookieChange>& changes) { lastHeard = changes.back().cookie.value; },
       {}});
  auto writer = [&](char who) {
    for (int i = 0; i < 2000; ++i) {
      storage.setCookie(
          HTTPCookie{.name = "a", .value = who + std::to_string(i), .domain = "h.test"});
    }
  };
  std::thread one(writer, 'x');
  std::thread two(writer, 'y');
  one.join();
  two.join();
  ASSERT_EQ(storage.cookies().size(), 1u);
  EXPECT_EQ(lastHeard, storage.cookies()[0].value);
}

}  // namespace
}  // namespace portico::platform::net
