/*
 * Tests the session object against a scripted server: registration, validity, log-in and log-out,
 * outgoing requests, cancelling and incremental authorization. Callbacks of the session delegate
 * and of the message SDK's registration write to one event list, so their order relative to each
 * other can be checked. Creating a session sends two configuration requests, and tests that index
 * or count requests first wait until these are done. Server answers come from two replaceable
 * bodies, one for the open id path and one for the other paths except /stall, which never answers.
 */
#include "sdk/koko_openapi/ZuzurivOAuth.h"

#include "platform/ui/Application.h"
#include "sdk/koko_openapi/KokoOpenApi.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/net/ZZAPIRequest.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

using testing::RecordedRequest;
using testing::ScriptedResponse;

class ZuzurivOAuthTest : public KokoFixture {
 protected:
  ZuzurivOAuthTest() {
    delegate_ = std::make_shared<ZuzurivSessionDelegate>();
    delegate_->zuzurivDidLogin = [this] { events_.push_back("login"); };
    delegate_->zuzurivDidNotLogin = [this](bool c) { events_.push_back(c ? "cancel" : "fail"); };
    delegate_->zuzurivDidLogout = [this] { events_.push_back("logout"); };
    // Stands in for the message SDK's class. Its hooks log what the session registers, with
    // "(nil)" for a missing value so that it differs from an empty one.
    store_ = std::make_shared<KokoApiRegistration>();
    store_->registerKokoConnectAppId = [this](const std::string& id) {
      events_.push_back("appId " + id);
    };
    store_->registerPluginWithId = [this](const std::string& id) {
      events_.push_back("plugin " + id);
    };
    store_->registerKokoConnectOpenId = [this](const std::optional<std::string>& id) {
      events_.push_back("openId " + id.value_or("(nil)"));
    };
    store_->registerAccessToken = [this](const std::optional<std::string>& t) {
      events_.push_back("token " + t.value_or("(nil)"));
    };
    store_->registerKokoUin = [this](const std::string& uin) { events_.push_back("uin " + uin); };
    // The bodies are read here while a test may replace them through setBodies, so both sides take
    // bodyMutex_.
    server_.setHandler([this](const RecordedRequest& r) {
      std::lock_guard lock(bodyMutex_);
      if (r.path() == "/oauth2.0/m_me") return ScriptedResponse::ok(meBody_);
      if (r.path() == "/stall") return ScriptedResponse::stall();
      return ScriptedResponse::ok(cgiBody_);
    });
  }
  // Builds the context on first use and installs the registration class right away. Sessions from
  // make() pass through here, so the class is in place before the first one registers its id.
  KokoOpenApiContext& ctx() {
    if (!context_) {
      context_ = std::make_unique<KokoOpenApiContext>(services(), settingsForServer());
      context_->classes().install(kKokoApiClassName, store_);
    }
    return *context_;
  }
  std::shared_ptr<ZuzurivOAuth> make(std::string_view id = "222222") {
    return ZuzurivOAuth::initWithAppId(ctx(), id, delegate_);
  }
  // A session with a valid token and open id.
  std::shared_ptr<ZuzurivOAuth> loggedIn() {
    // Logs in by setting the values directly, without a request for the open id, then waits for
    // the configuration requests so that they do not mix with those of the test.
    auto s = make();
    s->setAccessToken("TOKEN");
    s->setExpirationDate(clock_->now() + std::chrono::hours(1));
    s->setOpenIdValue("OPEN");
    waitFor([&] { return ctx().configManager().requestsInFlight() == 0; });
    server_.setHandler([this](const RecordedRequest& r) {
      std::lock_guard lock(bodyMutex_);
      if (r.path() == "/oauth2.0/m_me") return ScriptedResponse::ok(meBody_);
      if (r.path() == "/stall") return ScriptedResponse::stall();
      return ScriptedResponse::ok(cgiBody_);
    });
    return s;
  }
  void setBodies(std::string me, std::string cgi) {
    std::lock_guard lock(bodyMutex_);
    meBody_ = std::move(me);
    cgiBody_ = std::move(cgi);
  }
  // Returns copies of the requests whose path matches, in the order the server lists them; the
  // query is not part of the comparison.
  std::vector<RecordedRequest> requestsTo(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (const auto& r : server_.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<ZuzurivSessionDelegate> delegate_;
  std::shared_ptr<KokoApiRegistration> store_;
  std::vector<std::string> events_;
  // Guards meBody_ and cgiBody_.
  std::mutex bodyMutex_;
  std::string meBody_ = "{}";
  std::string cgiBody_ = "{\"ret\":0}";
};

TEST_F(ZuzurivOAuthTest, RegistrationConvertsTheIdAndAsksForTheConfiguration) {
  // The leading zeros are dropped for the app id and the registrations, while the configuration
  // requests below still send the id as it was written.
  auto session = make("00222222");
  EXPECT_EQ(session->appId(), "222222");
  // The plugin id is the number in hexadecimal, padded to eight digits: 222222 is 0x3640E, hence
  // 0003640E.
  EXPECT_EQ(events_, (std::vector<std::string>{"appId 222222", "plugin Koko0003640E"}));
  auto requests = waitForRequests(2);
  // Sorted by path because the two requests may reach the server in either order.
  std::map<std::string, std::string> targets;
  for (const auto& r : requests) targets[r.path()] = r.target;
  const std::string policy = targets["/kokoconnectopen/openapi/policy_conf"];
  const std::string limit = targets["/cgi-bin/kconn_share/check_app_limit.cgi"];
  EXPECT_NE(policy.find("client_id=00222222&sdkv=2.8&"), std::string::npos) << policy;
  EXPECT_NE(policy.find("&format=json&"), std::string::npos) << policy;
  EXPECT_NE(limit.find("?appid=00222222&sdkv=2.8&"), std::string::npos) << limit;
  EXPECT_EQ(session->getOwnBaseUrl(), "zuzuriv222222://web.koko.invalid");
  EXPECT_EQ(ctx().openApi().zuzurivAuhorizeState(), kZuzurivAuthorizeIdle);

  // Becoming active ends a login handed to Koko, not a browser login.
  for (int32_t state : {kZuzurivAuthorizeKoko, kZuzurivAuthorizeBrowser}) {
    ctx().openApi().setZuzurivAuthorizeState(state);
    notifications().post(platform::kApplicationDidBecomeActiveNotification);
    EXPECT_EQ(ctx().openApi().zuzurivAuhorizeState(),
              state == kZuzurivAuthorizeKoko ? kZuzurivAuthorizeIdle : state);
  }
}

TEST_F(ZuzurivOAuthTest, ARefusedIdRegistersNothing) {
  events_.clear();
  // The letter makes the id unusable. A session object still comes back, but without an app id,
  // and neither a registration nor a request follows.
  auto session = make("12a");
  settle();
  EXPECT_FALSE(session->appId());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(server_.requestCount(), 0u);
}

// The class operations over the peers that are installed: an application whose scheme gives it
// version 1 counts as installed, whatever single sign-on it supports.
TEST_F(ZuzurivOAuthTest, InstalledPeersAndTheSmallClassOperations) {
  struct Case {
    std::vector<std::string> koko, plaza;
    bool kokoInstalled, plazaInstalled;
  };
  // The columns are the schemes of the two applications and the expected answers. In the third row
  // "zzloginmkoko2" stands beside the plain "mkoko", and in the last one "mplazaopensdkapi" counts
  // without "mplaza".
  const Case cases[] = {
      {{}, {}, false, false},
      {{"mkoko"}, {"mplaza"}, true, true},
      {{"zzloginmkoko2", "mkoko"}, {}, true, false},
      {{}, {"mplazaopensdkapiV2", "mplazaopensdkapi"}, false, true},
  };
  for (const Case& c : cases) {
    // Installing again under the same bundle id replaces the previous entry, so an empty scheme
    // list makes a peer that was present in an earlier row count as absent.
    router_->installApp({"com.koko.app", c.koko, nullptr});
    router_->installApp({"com.plaza.app", c.plaza, nullptr});
    EXPECT_EQ(ZuzurivOAuth::iphoneKokoInstalled(ctx()), c.kokoInstalled);
    EXPECT_EQ(ZuzurivOAuth::iphonePlazaInstalled(ctx()), c.plazaInstalled);
  }
  EXPECT_EQ(ZuzurivOAuth::sdkVerison(), ZuzurivOAuth::sdkVersion);
  EXPECT_EQ(ZuzurivOAuth::sdkVerison(), "2.8");
  EXPECT_FALSE(ZuzurivOAuth::getZuzurivAppInstallUrl(kZuzurivPlatformKoko));
  EXPECT_FALSE(ZuzurivOAuth::getZuzurivAppInstallUrl(kZuzurivPlatformPlaza));
  EXPECT_FALSE(ZuzurivOAuth::encrytoken());
  auto s = make();
  s->setOpenIdValue("OPEN");
  EXPECT_EQ(s->getUserOpenID(), "OPEN");
  EXPECT_EQ(&s->getUserOpenID(), &s->openId());  // the stored value itself
}

TEST_F(ZuzurivOAuthTest, SessionValidityAndSetters) {
  auto s = make();
  events_.clear();
  EXPECT_FALSE(s->isSessionValid());
  EXPECT_FALSE(s->isOpenIdValid());
  s->setAccessToken("T");
  s->setExpirationDate(clock_->now());
  EXPECT_FALSE(s->isSessionValid());  // expiring now is expired
  // Validity needs an expiry strictly later than the clock: equal to now fails above, one second
  // ahead passes.
  s->setExpirationDate(clock_->now() + std::chrono::seconds(1));
  EXPECT_TRUE(s->isSessionValid());
  s->setOpenIdValue("");
  EXPECT_TRUE(s->isOpenIdValid());  // only none counts as missing
  s->setAccessToken(std::nullopt);
  s->setOpenIdValue(std::nullopt);
  // With the token and open id cleared, skey and uin take their place and both checks answer true.
  // The expiry set above is still one second ahead.
  s->setSkey("SK");
  s->setUin("1234");
  EXPECT_TRUE(s->isSessionValid());
  EXPECT_TRUE(s->isOpenIdValid());
  s->setUin(std::nullopt);
  // Neither setSkey nor clearing the uin reaches the registration: the list ends with "uin 1234".
  // An empty open id, in contrast, is passed on as it is.
  EXPECT_EQ(events_, (std::vector<std::string>{"token T", "openId ", "token (nil)", "openId (nil)",
                                               "uin 1234"}));
  // Passing no delegate to logout does not silence the session's own delegate, which still reports
  // it.
  s->logout(nullptr);
  EXPECT_EQ(events_.back(), "logout");
  EXPECT_FALSE(s->openId());
}

// Share links and web shares of the message SDK carry the token and open id it was told: a
// log-out tells it both are gone, before the delegate hears of it.
TEST_F(ZuzurivOAuthTest, LogoutTellsTheMessageSdkTheTokenAndOpenIdAreGone) {
  auto s = loggedIn();
  // Drops the events of logging in, so the exact list below holds what log-out causes and in which
  // order.
  events_.clear();
  s->logout(nullptr);
  EXPECT_EQ(events_, (std::vector<std::string>{"token (nil)", "openId (nil)", "logout"}));
  EXPECT_FALSE(s->accessToken());
  EXPECT_FALSE(s->openId());
  EXPECT_FALSE(s->isSessionValid());
}

TEST_F(ZuzurivOAuthTest, OpenUrlAddsCredentialsOnlyForAValidSession) {
  auto s = make();
  // The configuration requests must be finished before the count is taken, because "before" serves
  // as the index of the next request.
  waitFor([&] { return ctx().configManager().requestsInFlight() == 0; });
  const size_t before = server_.requestCount();
  bool done = false;
  ZuzurivRequestDelegate d;
  d.didLoad = [&](ZuzurivRequest&, const base::Value&, const base::Bytes&) { done = true; };
  s->requestWithGraphPath("x", {}, "GET", d);
  waitFor([&] { return done; });
  // A graph path is placed under /oauth2.0/, and without a session just the format and the
  // consumer key are added. The method name further down goes directly under the root, with the
  // caller's parameters first and the token and open id at the end.
  EXPECT_EQ(server_.requests().at(before).target,
            "/oauth2.0/x?format=json&oauth_consumer_key=222222");
  s->setAccessToken("T");
  s->setExpirationDate(clock_->now() + std::chrono::hours(1));
  s->setOpenIdValue("O");
  done = false;
  s->requestWithMethodName("user/info", {{"a", "1"}}, "GET", d);
  waitFor([&] { return done; });
  EXPECT_EQ(server_.requests().at(before + 1).target,
            "/user/info?a=1&format=json&oauth_consumer_key=222222&access_token=T&openid=O");
  EXPECT_EQ(s->requestWithParams({{"a", "1"}}, d), nullptr);  // no "method": nothing sent
}

TEST_F(ZuzurivOAuthTest, DialogLoginAndOpenIdAnswers) {
  // The answer may be plain JSON or JSON wrapped in callback( ... ). An empty open id, a missing
  // one and a body that cannot be read all end as a failed login.
  struct {
    std::string body;
    std::string event;
    std::optional<std::string> openId;
  } const cases[] = {
      {"callback( {\"client_id\":\"1\",\"openid\":\"X\"} );\n", "login", "X"},
      {"{\"openid\":\"Y\"}", "login", "Y"},
      {"{\"openid\":\"\"}", "fail", std::nullopt},
      {"{}", "fail", std::nullopt},
      {"callback", "fail", std::nullopt},
      {"not json", "fail", std::nullopt},
  };
  auto s = make();
  for (const auto& c : cases) {
    setBodies(c.body, "{}");
    // Through a login serial (getOpenId) ...
    events_.clear();
    // Clears the open id of the previous row, so a leftover value cannot pass for a new answer.
    s->setOpenIdValue(std::nullopt);
    s->setAccessToken("T");
    s->setExpirationDate(clock_->now() + std::chrono::hours(1));
    auto pending = std::make_shared<ZuzurivLoginDelegate>();
    std::vector<std::string> outcome;
    pending->zuzurivDidLogin = [&] { outcome.push_back("login"); };
    pending->zuzurivDidNotLogin = [&](bool) { outcome.push_back("fail"); };
    // The delegate is stored under the serial, and getOpenId with the same serial sends the
    // outcome to it. That is why the result is read from "outcome" and not from events_.
    s->addPendingLogin("1500", pending);
    ASSERT_TRUE(s->getOpenId("1500"));
    waitFor([&] { return !outcome.empty(); }, "m_me");
    EXPECT_EQ(outcome, std::vector<std::string>{c.event}) << c.body;
    if (c.openId) {
      EXPECT_EQ(s->openId(), c.openId) << c.body;
    }
  }
  // A serial of zero and one that is not a number are refused.
  EXPECT_FALSE(s->getOpenId("0"));
  EXPECT_FALSE(s->getOpenId("abc"));
  // ... and through a dialog's token.
  setBodies("{\"openid\":\"Z\"}", "{}");
  events_.clear();
  // This login has no serial, so the session's own delegate hears of it, and the open id is
  // requested with the token just handed in.
  s->zuzurivDialogLogin("DT", clock_->now() + std::chrono::hours(2));
  waitFor([&] { return events_.back() == "login"; });
  EXPECT_EQ(events_.back(), "login");
  EXPECT_EQ(s->openId(), "Z");
  EXPECT_NE(requestsTo("/oauth2.0/m_me").back().target.find("access_token=DT"), std::string::npos);
}

TEST_F(ZuzurivOAuthTest, GenericCgiCalls) {
  auto s = loggedIn();
  std::vector<std::shared_ptr<APIResponse>> answers;
  ZZAPIRequestDelegate callback{
      [&](ZZAPIRequest&, const std::shared_ptr<APIResponse>& r) { answers.push_back(r); }};
  // The "ret" of 100031 in this body is the value that comes back below as detail code 4, while
  // retCode stays 0.
  setBodies("{}", "{\"ret\":100031,\"x\":1}");
  // The method is accepted in lower case and sent as POST; PUT, tried below, yields no request at
  // all. The session adds its token to the body by itself.
  auto post = s->cgiRequestWithURL(server_.url("/cgi/post"), "post", {{"a", "1"}}, callback);
  ASSERT_TRUE(post);
  EXPECT_EQ(s->apiRequestCount(), 1u);
  EXPECT_FALSE(s->sendAPIRequest(post, callback));  // a second send
  EXPECT_EQ(s->cgiRequestWithURL(server_.url("/cgi/put"), "PUT", {}, callback), nullptr);
  waitFor([&] { return !answers.empty(); });
  EXPECT_EQ(answers[0]->retCode, 0);
  EXPECT_EQ(answers[0]->detailRetCode, 4);  // converted from the server's "ret"
  // An answered call leaves the session's list, which held one entry after sending.
  EXPECT_EQ(s->apiRequestCount(), 0u);
  auto requests = requestsTo("/cgi/post");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_NE(requests[0].body.find("access_token=TOKEN"), std::string::npos);
  EXPECT_TRUE(requestsTo("/cgi/put").empty());
}

TEST_F(ZuzurivOAuthTest, CancellingCalls) {
  auto s = loggedIn();
  int delivered = 0;
  // Two separate dictionaries with the same content: cancel compares identity, so the second one
  // matches nothing.
  auto userData = base::Value(base::Dictionary::make({{"k", "v"}}));
  auto equal = base::Value(base::Dictionary::make({{"k", "v"}}));
  // Both calls carry the same user data object. A cancel with it takes away one call at a time, so
  // two succeed and a third finds nothing.
  for (int i = 0; i < 2; ++i) {
    auto call = APIBase::create(
        ctx().apiCalls(), [&](const std::shared_ptr<APIResponse>&) { ++delivered; }, "GET",
        userData);
    s->addAPIRequest(call);
    call->openUrl(server_.url("/stall"), std::nullopt, std::nullopt, std::nullopt, {});
  }
  waitForRequests(server_.requestCount());
  EXPECT_FALSE(s->cancel(equal));  // equal, not the same
  EXPECT_TRUE(s->cancel(userData));
  EXPECT_TRUE(s->cancel(userData));
  EXPECT_FALSE(s->cancel(userData));
  auto third = APIBase::create(
      ctx().apiCalls(), [&](const std::shared_ptr<APIResponse>&) { ++delivered; }, "GET");
  s->addAPIRequest(third);
  third->openUrl(server_.url("/stall"), std::nullopt, std::nullopt, std::nullopt, {});
  s->cancelAllAPIRequest();
  // Cancelling everything stops the delivery but does not empty the list: the third call is still
  // counted.
  EXPECT_EQ(s->apiRequestCount(), 1u);
  // Moves the clock well ahead, so a timer left behind by a cancelled call would get its chance to
  // deliver an answer.
  loop().advance(std::chrono::seconds(200));
  settle();
  EXPECT_EQ(delivered, 0);
  // Destroying the session cancels silently.
  auto fourth = APIBase::create(
      ctx().apiCalls(), [&](const std::shared_ptr<APIResponse>&) { ++delivered; }, "GET");
  s->addAPIRequest(fourth);
  fourth->openUrl(server_.url("/stall"), std::nullopt, std::nullopt, std::nullopt, {});
  // The test gives up its own reference first, so that it does not keep the call alive when the
  // session goes.
  fourth.reset();
  s.reset();
  loop().advance(std::chrono::seconds(200));
  settle();
  EXPECT_EQ(delivered, 0);
}

TEST_F(ZuzurivOAuthTest, IncrementalAuthorizationAsksTheDelegate) {
  auto s = loggedIn();
  // Without a callback to ask, the answer is yes, even for an empty permission list.
  EXPECT_TRUE(s->zuzurivNeedPerformIncrAuth(std::nullopt, {}));
  std::vector<std::string> asked;
  delegate_->zuzurivNeedPerformIncrAuth = [&](const std::optional<std::string>&,
                                              const std::vector<std::string>& p) {
    asked.insert(asked.end(), p.begin(), p.end());
    return false;
  };
  EXPECT_TRUE(s->zuzurivNeedPerformIncrAuth(std::nullopt, {"a"}));  // no zuzurivDidUpdate
  delegate_->zuzurivDidUpdate = [] {};
  // A "ret" of 100030 makes the session ask for more permission. It names the last part of the
  // request's path, so /user/add_share asks for "add_share".
  setBodies("{}", "{\"ret\":100030}");
  std::vector<std::shared_ptr<APIResponse>> answers;
  auto request = s->cgiRequestWithURL(
      server_.url("/user/add_share"), "GET", {},
      {[&](ZZAPIRequest&, const std::shared_ptr<APIResponse>& r) { answers.push_back(r); }});
  ASSERT_TRUE(request);
  waitFor([&] { return !asked.empty(); });
  settle();
  // The "a" from the earlier direct call is missing here, which shows that the delegate is not
  // consulted until zuzurivDidUpdate is set as well.
  EXPECT_EQ(asked, std::vector<std::string>{"add_share"});
  // Declined: the application takes over, and the call ends without an answer.
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(s->apiRequestCount(), 0u);
}

TEST_F(ZuzurivOAuthTest, TheFacadeKeepsTheSessionsItRegistered) {
  // The facade brings its own context, so this test does not go through ctx() or make().
  KokoOpenApi sdk(services(), settingsForServer());
  sdk.initWithAppId("222222");
  ASSERT_EQ(sdk.sessions().size(), 1u);
  EXPECT_EQ(sdk.sessions()[0]->appId(), "222222");
  // First waits for both configuration requests to arrive, then for their answers to be handled;
  // with the second wait alone the test could go on before they were sent.
  spinUntil([&] { return server_.requestCount() >= 2; });
  spinUntil([&] { return sdk.context().configManager().requestsInFlight() == 0; });
  // The scripted answers contain no "CommonSSo", so the value 1 does not come from them.
  EXPECT_EQ(sdk.context().configManager().config()->get("CommonSSo").intValue(), 1);
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
