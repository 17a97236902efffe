#include "platform/net/CookieMirror.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/platform/net/ParsedURL.h"

namespace portico::platform::net {
namespace {

HTTPCookie cookie(std::string name, std::string value, std::optional<double> expires = {}) {
  HTTPCookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = "h.test";
  if (expires) c.expiresDate = base::Date{*expires};
  return c;
}

// A store like the web view's: changes are reported by posts; fetches answer, when the test says
// so, with the cookies held when they were asked for (later changes are not in them).
class FakeStore final : public MirroredCookieStore {
 public:
  struct State {
    std::map<std::tuple<std::string, std::string, std::string>, HTTPCookie> cookies;
    std::deque<std::pair<std::optional<std::vector<HTTPCookie>>, FetchDone>> fetches;
    std::function<void()> changed;
    std::vector<std::string> calls;  // "add a=1", "delete a"
    std::optional<HTTPCookieAcceptPolicy> policy;
    bool failNextFetch = false;
    RunLoop* loop = nullptr;

    std::vector<HTTPCookie> all() const {
      std::vector<HTTPCookie> list;
      for (const auto& [key, c] : cookies) list.push_back(c);
      return list;
    }
    // A page's response or script changes the store.
    void pageSets(const HTTPCookie& c) {
      cookies[{c.domain, c.path, c.name}] = c;
      report();
    }
    void pageDeletes(const HTTPCookie& c) {
      cookies.erase({c.domain, c.path, c.name});
      report();
    }
    void report() {
      loop->post([this] {
        if (changed) changed();
      });
    }
    // Answers the oldest fetch.
    void answer() {
      auto [cookies, done] = std::move(fetches.front());
      fetches.pop_front();
      done(std::move(cookies));
    }
  };

  explicit FakeStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void addCookie(const HTTPCookie& c) override {
    state_->calls.push_back("add " + c.name + "=" + c.value);
    state_->cookies[{c.domain, c.path, c.name}] = c;
    state_->report();
  }
  void deleteCookie(const HTTPCookie& c) override {
    state_->calls.push_back("delete " + c.name);
    state_->cookies.erase({c.domain, c.path, c.name});
    state_->report();
  }
  void setAcceptPolicy(HTTPCookieAcceptPolicy policy) override { state_->policy = policy; }
  void fetchAllCookies(FetchDone done) override {
    std::optional<std::vector<HTTPCookie>> answer;
    if (!std::exchange(state_->failNextFetch, false)) answer = state_->all();
    state_->fetches.emplace_back(std::move(answer), std::move(done));
  }
  void setChangeHandler(std::function<void()> changed) override {
    state_->changed = std::move(changed);
  }

 private:
  std::shared_ptr<State> state_;
};

class CookieMirrorTest : public ::testing::Test {
 protected:
  CookieMirrorTest() { store_->loop = loop_.get(); }

  void startMirror() {
    mirror_ = CookieMirror::create(storage_, loop_, std::make_unique<FakeStore>(store_));
  }
  // Runs the posts, answering every fetch, until nothing is left to do.
  void settle() {
    loop_->runUntilIdle();
    while (!store_->fetches.empty()) {
      store_->answer();
      loop_->runUntilIdle();
    }
  }
  std::vector<std::string> takeCalls() { return std::exchange(store_->calls, {}); }
  // Asks the storage for the changes on their way, as a load does before it reads the cookies;
  // `sent` is what the load then sends to h.test, once `done` ran. Null when the load goes on at
  // once.
  std::unique_ptr<CookieStorage::ChangesOnTheirWay> bringChanges(std::optional<std::string>& sent) {
    return storage_->bringChanges([this, &sent] {
      EXPECT_FALSE(sent.has_value()) << "done twice";
      sent = storage_->cookieHeaderForURL(url("http://h.test/"));
    });
  }
  std::shared_ptr<FakeRunLoop> loop_ = std::make_shared<FakeRunLoop>();
  std::shared_ptr<CookieStorage> storage_ = std::make_shared<CookieStorage>();
  std::shared_ptr<FakeStore::State> store_ = std::make_shared<FakeStore::State>();
  std::shared_ptr<CookieMirror> mirror_;
};

using Calls = std::vector<std::string>;

// On start the store gets the storage's policy and cookies (the newest), and the storage the
// cookies the store kept from earlier runs.
TEST_F(CookieMirrorTest, StartJoinsBothStores) {
  storage_->setCookieAcceptPolicy(HTTPCookieAcceptPolicy::kOnlyFromMainDocumentDomain);
  storage_->setCookie(cookie("native", "new"));
  storage_->setCookie(cookie("both", "native"));
  store_->cookies[{"h.test", "/", "kept"}] = cookie("kept", "1", 2e9);
  store_->cookies[{"h.test", "/", "both"}] = cookie("both", "old", 2e9);
  startMirror();
  EXPECT_FALSE(mirror_->hasLoaded());
  settle();
  EXPECT_TRUE(mirror_->hasLoaded());
  EXPECT_EQ(store_->policy, HTTPCookieAcceptPolicy::kOnlyFromMainDocumentDomain);
  EXPECT_EQ(takeCalls(), (Calls{"add native=new", "add both=native"}));
  EXPECT_EQ(storage_->cookieHeaderForURL(url("http://h.test/")), "native=new; both=native; kept=1");
  EXPECT_EQ(store_->all().size(), 3u);
}

// What a page sets reaches the storage (and so the HTTP engine) and is not sent back; what a
// native response sets or deletes reaches the store. Flags and whole-second expiry survive.
TEST_F(CookieMirrorTest, ChangesCrossOnceEachWay) {
  startMirror();
  settle();
  HTTPCookie session = cookie("session", "abc", 1'800'000'000);
  session.isHTTPOnly = true;
  session.isSecure = true;
  store_->pageSets(session);
  settle();
  EXPECT_EQ(storage_->cookies(), std::vector{session});
  EXPECT_EQ(takeCalls(), Calls{});

  HTTPHeaderFields headers;
  headers.append("Set-Cookie", "native=1; Max-Age=100");
  (void)storage_->setCookiesFromResponseHeaders(headers, url("http://h.test/"));
  settle();
  EXPECT_EQ(takeCalls(), Calls{"add native=1"});
  // The store's copy, expiry cut to whole seconds, comes back as no change to send again.
  EXPECT_EQ(storage_->cookies().size(), 2u);
  settle();
  EXPECT_EQ(takeCalls(), Calls{});

  store_->pageDeletes(session);
  storage_->deleteCookie(cookie("native", ""));
  settle();
  EXPECT_EQ(takeCalls(), Calls{"delete native"});
  EXPECT_TRUE(storage_->cookies().empty());
  EXPECT_TRUE(store_->cookies.empty());
}

// A fetch that answers with the store as it was before a native change does not undo it, and
// changes while a fetch runs ask for one more fetch, not one each.
TEST_F(CookieMirrorTest, LateAnswersUndoNothing) {
  startMirror();
  settle();
  store_->pageSets(cookie("x", "2"));
  settle();
  store_->pageSets(cookie("other", "1"));
  loop_->runUntilIdle();
  ASSERT_EQ(store_->fetches.size(), 1u);  // holds x=2, asked before the native change
  storage_->setCookie(cookie("x", "3"));
  store_->pageSets(cookie("more", "1"));
  loop_->runUntilIdle();
  EXPECT_EQ(store_->fetches.size(), 1u);
  store_->answer();
  loop_->runUntilIdle();
  EXPECT_EQ(storage_->cookieHeaderForURL(url("http://h.test/")), "x=3; other=1");
  ASSERT_EQ(store_->fetches.size(), 1u);
  settle();
  EXPECT_EQ(storage_->cookieHeaderForURL(url("http://h.test/")), "x=3; other=1; more=1");
  EXPECT_EQ(store_->cookies.at({"h.test", "/", "x"}).value, "3");
}

// A failed fetch changes nothing and the next change of the store fetches again.
TEST_F(CookieMirrorTest, AFailedFetchIsAskedAgainOnTheNextChange) {
  startMirror();
  settle();
  store_->failNextFetch = true;
  store_->pageSets(cookie("a", "1"));
  settle();
  EXPECT_TRUE(storage_->cookies().empty());
  store_->pageSets(cookie("b", "1"));
  settle();
  EXPECT_EQ(storage_->cookieHeaderForURL(url("http://h.test/")), "a=1; b=1");
}

// Once the mirror is gone neither side hears of the other, and late answers are dropped.
TEST_F(CookieMirrorTest, NothingCrossesAfterTheMirrorIsGone) {
  startMirror();
  settle();
  store_->pageSets(cookie("a", "1"));
  loop_->runUntilIdle();
  ASSERT_EQ(store_->fetches.size(), 1u);
  storage_->setCookie(cookie("native", "1"));
  mirror_.reset();
  settle();
  EXPECT_EQ(storage_->cookieHeaderForURL(url("http://h.test/")), "native=1");
  EXPECT_EQ(takeCalls(), Calls{});
}

// From the start and from a change's report until a fetch asked for after it has been applied,
// a load waits for the store's changes (a request a page starts right after its response set a
// cookie sends that cookie); with nothing reported since, it goes on at once, without a fetch or
// a turn of the main loop.
TEST_F(CookieMirrorTest, LoadsWaitForChangesOnlyWhileTheStorageIsBehind) {
  store_->cookies[{"h.test", "/", "kept"}] = cookie("kept", "1", 2e9);  // from an earlier run
  startMirror();
  EXPECT_TRUE(mirror_->isBehind());
  std::optional<std::string> sent;
  auto waiting = bringChanges(sent);
  ASSERT_TRUE(waiting);
  loop_->runUntilIdle();
  EXPECT_FALSE(sent);
  EXPECT_EQ(store_->fetches.size(), 1u);  // the start's fetch brings what the load waits for
  settle();
  EXPECT_EQ(sent, "kept=1");
  EXPECT_FALSE(mirror_->isBehind());

  std::optional<std::string> current;
  EXPECT_FALSE(bringChanges(current));
  EXPECT_TRUE(store_->fetches.empty());
  EXPECT_FALSE(current);

  // A report during a fetch: a load asking after it waits for the fetch after that one.
  store_->pageSets(cookie("a", "1"));
  loop_->runUntilIdle();
  ASSERT_EQ(store_->fetches.size(), 1u);
  std::optional<std::string> early;
  auto waitingEarly = bringChanges(early);
  store_->pageSets(cookie("session", "abc"));
  loop_->runUntilIdle();
  std::optional<std::string> late;
  auto waitingLate = bringChanges(late);
  ASSERT_TRUE(waitingEarly && waitingLate);
  store_->answer();
  loop_->runUntilIdle();
  EXPECT_EQ(early, "kept=1; a=1");
  EXPECT_FALSE(late);
  ASSERT_EQ(store_->fetches.size(), 1u);
  store_->answer();
  loop_->runUntilIdle();
  EXPECT_EQ(late, "kept=1; a=1; session=abc");
  EXPECT_FALSE(mirror_->isBehind());
}

// A sign of a change the store has not reported (a page received a response) fetches nothing by
// itself; the next load that asks waits for a fetch asked for after it, also while an older one
// runs.
TEST_F(CookieMirrorTest, UnreportedChangesAreFetchedWhenALoadAsks) {
  startMirror();
  settle();
  auto setUnreported = [&](const HTTPCookie& c) {
    store_->cookies[{c.domain, c.path, c.name}] = c;
    mirror_->storeMayHaveChanged();
  };
  setUnreported(cookie("session", "abc"));
  loop_->runUntilIdle();
  EXPECT_TRUE(store_->fetches.empty());
  EXPECT_TRUE(mirror_->isBehind());
  std::optional<std::string> sent;
  auto waiting = bringChanges(sent);
  ASSERT_TRUE(waiting);
  settle();
  EXPECT_EQ(sent, "session=abc");
  EXPECT_FALSE(mirror_->isBehind());

  store_->pageSets(cookie("a", "1"));
  loop_->runUntilIdle();
  ASSERT_EQ(store_->fetches.size(), 1u);
  setUnreported(cookie("b", "1"));
  std::optional<std::string> later;
  auto waitingLater = bringChanges(later);
  loop_->runUntilIdle();
  store_->answer();
  loop_->runUntilIdle();
  EXPECT_FALSE(later);
  ASSERT_EQ(store_->fetches.size(), 1u);
  store_->answer();
  loop_->runUntilIdle();
  EXPECT_EQ(later, "session=abc; a=1; b=1");
}

// A failed fetch lets the waiting loads go on with what the storage holds and leaves it behind:
// the next load to ask fetches again. A mirror that goes lets its waiting loads go on.
TEST_F(CookieMirrorTest, LoadsGoOnWhenAFetchFailsOrTheMirrorGoes) {
  startMirror();
  settle();
  store_->failNextFetch = true;
  store_->pageSets(cookie("a", "1"));
  loop_->runUntilIdle();
  std::optional<std::string> failed;
  auto waitingFailed = bringChanges(failed);
  settle();
  EXPECT_EQ(failed, "");
  EXPECT_TRUE(mirror_->isBehind());
  EXPECT_TRUE(store_->fetches.empty());

  std::optional<std::string> again;
  auto waitingAgain = bringChanges(again);
  ASSERT_TRUE(waitingAgain);
  loop_->runUntilIdle();
  ASSERT_EQ(store_->fetches.size(), 1u);
  settle();
  EXPECT_EQ(again, "a=1");
  EXPECT_FALSE(mirror_->isBehind());

  store_->pageSets(cookie("b", "1"));
  loop_->runUntilIdle();
  std::optional<std::string> gone;
  auto waitingGone = bringChanges(gone);
  mirror_.reset();
  loop_->runUntilIdle();
  EXPECT_EQ(gone, "a=1");
}

TEST(CookieMirrorChangesTest, ComparesAsStoresKeepCookies) {
  HTTPCookie a = cookie("a", "1", 1000.25);
  HTTPCookie sameSecond = cookie("a", "1", 1000.75);
  HTTPCookie otherSecond = cookie("a", "1", 1001);
  HTTPCookie upperDomain = cookie("a", "2");
  upperDomain.domain = "H.TEST";
  HTTPCookie httpOnly = a;
  httpOnly.isHTTPOnly = true;
  HTTPCookie otherPath = a;
  otherPath.path = "/p";
  HTTPCookie b = cookie("b", "1");
  struct Case {
    std::vector<HTTPCookie> before, after;
    std::vector<CookieChange> changes;
  } const cases[] = {
      {{a}, {sameSecond}, {}},
      {{a}, {otherSecond}, {{otherSecond, false}}},
      {{a}, {httpOnly}, {{httpOnly, false}}},
      {{a}, {upperDomain}, {{upperDomain, false}}},
      {{a, b}, {otherPath}, {{otherPath, false}, {a, true}, {b, true}}},
      {{}, {a, b}, {{a, false}, {b, false}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(CookieMirror::changesBetween(cases[i].before, cases[i].after), cases[i].changes)
        << "case " << i;
  }
}

}  // namespace
}  // namespace portico::platform::net
