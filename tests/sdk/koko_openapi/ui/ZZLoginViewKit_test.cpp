/*
 * Drives web logins from the session's authorize calls to the delegate's reports, with fake web
 * views, a fake app router and a scripted server in place of the real ones. A test starts a login,
 * plays the page's part by navigating to a redirect or failing the load, moves the loop on, and
 * then reads the recorded results and the session. Other tests take the routes through the browser
 * and through the Koko app. Web views are kept in order of creation, so the tests count them to
 * tell a login page from the pages that store tokens.
 */
#include "sdk/koko_openapi/ui/ZZLoginViewKit.h"

#include <chrono>
#include <future>

#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Window.h"
#include "sdk/koko_openapi/ZuzurivDelegates.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/ZzApiTool.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "sdk/koko_openapi/messaging/OpenApi.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

using platform::NavigationType;

// Holds one context and one session for app id 222222. The delegate's callbacks append a word each
// to results_, so a test can compare both which reports came and in what order.
class ZZLoginViewKitTest : public KokoFixture {
 protected:
  ZZLoginViewKitTest() {
    // The URL scheme must be the app id behind "zuzuriv": without it the web login is refused with
    // an alert, as a later test checks. It is set before the context is built.
    setInfo(base::Dictionary::make(
        {{"CFBundleIdentifier", "com.portico.demo"},
         {"CFBundleName", "Portico"},
         {"CFBundleURLTypes",
          base::Value(base::Array::make({base::Value(base::Dictionary::make(
              {{"CFBundleURLSchemes", base::Value(base::Array::make({"zuzuriv222222"}))}}))}))}}));
    KokoOpenApiSettings settings = settingsForServer();
    settings.authCallbackHost = "authcallback";
    context_ = std::make_unique<KokoOpenApiContext>(services(), settings);
    delegate_ = std::make_shared<ZuzurivSessionDelegate>();
    delegate_->zuzurivDidLogin = [this] { results_.push_back("login"); };
    delegate_->zuzurivDidNotLogin = [this](bool c) {
      results_.push_back(c ? "cancelled" : "failed");
    };
    delegate_->zuzurivDidNotNetWork = [this] { results_.push_back("network"); };
    delegate_->zuzurivDidUpdate = [this] { results_.push_back("update"); };
    delegate_->zuzurivFailedUpdate = [this](int32_t r) {
      results_.push_back("update failed " + std::to_string(r));
    };
    session_ = ZuzurivOAuth::initWithAppId(*context_, "222222", delegate_);
    appWindow_ = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 568}});
    appWindow_->makeKeyAndVisible(platform().application);
  }
  // The newest web view, so a login must have opened one before the call. Once a login succeeds, a
  // token store page may have taken that place.
  platform::FakeWebView& page() { return *webViews_.back(); }
  // The query of the authorize page the login loaded.
  base::DictionaryRef authorizeQuery() {
    // Reads the latest load, as a page that is used again has the earlier logins' loads before it.
    const auto& request = *page().loads().back().request;
    EXPECT_EQ(request.url().path(), "/oauth2.0/m_authorize");
    return OpenApi::dictionaryByParseUrlFromSeparator(request.url().absoluteString(), "?");
  }
  size_t alertsTitled(const std::string& title) {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& a : platform().application->alerts()) n += a->title() == title;
    return n;
  }

  std::shared_ptr<ZuzurivSessionDelegate> delegate_;
  std::shared_ptr<ZuzurivOAuth> session_;
  std::shared_ptr<platform::Window> appWindow_;
  std::vector<std::string> results_;
};

TEST_F(ZZLoginViewKitTest, TheAuthorizePageAndItsFragmentRedirect) {
  // "display" is also one of the login's own parameters while "x" is new, so the pair shows both
  // overriding and adding. The space in "a b" has to survive encoding and parsing.
  auto extra = base::Dictionary::make({{"display", "pc"}, {"x", "a b"}});
  ASSERT_TRUE(session_->authorizeWithPermissions({"get_user_info", "add_share"}, extra,
                                                 session_->loginDelegate(), false));
  EXPECT_EQ(context_->openApi().zuzurivAuhorizeState(), kZuzurivAuthorizeBrowser);
  auto kit = session_->loginViewKit();
  ASSERT_TRUE(kit && kit->window());
  base::DictionaryRef q = authorizeQuery();
  EXPECT_EQ(*q->get("response_type").asString(), "token");
  EXPECT_EQ(*q->get("client_id").asString(), "222222");
  // Inside the web view the redirect uses the auth scheme; the browser route further down asks for
  // the app's own scheme instead.
  EXPECT_EQ(*q->get("redirect_uri").asString(), "auth://web.koko.invalid");
  EXPECT_EQ(*q->get("display").asString(), "pc");  // the extra parameters override
  EXPECT_EQ(*q->get("x").asString(), "a b");
  EXPECT_EQ(*q->get("scope").asString(), "get_user_info,add_share");
  EXPECT_EQ(*q->get("sdkv").asString(), "2.8");
  EXPECT_TRUE(q->contains("status_os"));
  EXPECT_FALSE(q->contains("browser_error"));

  // A page whose address only mentions the redirect loads like any page.
  EXPECT_TRUE(
      page().navigate("http://web.koko.invalid/help?next=auth://web.koko.invalid/"
                      "#access_token=EVIL&expires_in=99",
                      NavigationType::LinkClicked));
  EXPECT_FALSE(kit->accessToken());
  // False means the web view must not load the address: the kit has taken it as the login's
  // answer.
  EXPECT_FALSE(page().navigate(
      "auth://web.koko.invalid/#access_token=TOK&openid=OID&expires_in=3600&encrytoken=ENC&"
      "pay_token=PAY&state=test&extra=1",
      NavigationType::Other));
  // Lets the loop run past the window's closing before the results are read. Failed loads, in
  // contrast, are checked without moving the loop.
  loop().advance(std::chrono::milliseconds(300));
  EXPECT_EQ(results_, std::vector<std::string>{"login"});
  EXPECT_EQ(session_->accessToken(), "TOK");
  EXPECT_EQ(session_->openId(), "OID");
  EXPECT_EQ(session_->encryToken(), "ENC");
  // The exact comparison works because the expiry is counted from clock_, which stays put while
  // the loop is moved.
  EXPECT_EQ(*session_->expirationDate(), clock_->now() + std::chrono::seconds(3600));
  // Only parameters the login does not use itself are passed on: the token, open id, expiry,
  // encrypted token and state are left out.
  EXPECT_EQ(session_->passData()->keys(), (std::vector<std::string>{"pay_token", "extra"}));
  EXPECT_TRUE(session_->isSessionValid());
  EXPECT_FALSE(kit->window());
  // Closing the login window has to give the key status back to the application's window.
  EXPECT_EQ(platform().application->keyWindow(), appWindow_);
}

TEST_F(ZZLoginViewKitTest, EachLoginStoresItsEncryptedTokenUnderItsOwnOpenId) {
  // Both rounds use the same session, so an id or token kept from OID1 would show up in the second
  // round.
  for (const std::string user : {"OID1", "OID2"}) {
    SCOPED_TRACE(user);
    ASSERT_TRUE(session_->authorize({"get_user_info"}));
    // Counted after the login page exists, so the search below covers only web views made by the
    // answer, such as the store's page.
    const size_t before = webViews_.size();
    EXPECT_FALSE(page().navigate("auth://web.koko.invalid/#access_token=TOK&openid=" + user +
                                     "&expires_in=3600&encrytoken=ENC_" + user,
                                 NavigationType::Other));
    loop().advance(std::chrono::milliseconds(300));
    EXPECT_EQ(session_->openId(), user);
    // The store page of the web domain got the token under this login's open id.
    std::vector<std::string> scripts;
    for (size_t i = before; i < webViews_.size(); ++i) {
      for (const std::string& script : webViews_[i]->evaluatedScripts()) {
        if (script.find("localStorage[") != std::string::npos) scripts.push_back(script);
      }
    }
    // Exactly one store script per login. Its key joins open id and app id, for example
    // "OID1_222222", which keeps two users' tokens apart.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find("localStorage[\"" + user +
                              "_222222\"] = "
                              "encodeURIComponent(\"ENC_" +
                              user + "\")"),
              std::string::npos)
        << scripts[0];
  }
  EXPECT_EQ(results_, (std::vector<std::string>{"login", "login"}));
}

TEST_F(ZZLoginViewKitTest, WithoutOpenIdTheLoginAsksMeOnTheServer) {
  // The m_me answer is JSON wrapped in a callback( ... ); call, so the open id has to be found
  // inside that wrapping. A later test answers with bare JSON.
  server_.setHandler([](const testing::RecordedRequest& r) {
    if (r.target.find("/oauth2.0/m_me") == 0) {
      return testing::ScriptedResponse::ok("callback( {\"openid\":\"FROM_ME\"} );\n", "text/plain");
    }
    return testing::ScriptedResponse::ok("{}", "application/json");
  });
  ASSERT_TRUE(session_->authorize({"get_user_info"}));
  // The parameters follow "?" here and "#" in the other tests; both forms are read.
  EXPECT_FALSE(page().navigate("auth://web.koko.invalid/?access_token=T2&expires_in=60",
                               NavigationType::Other));
  loop().advance(std::chrono::milliseconds(300));
  // The question goes to the test server, whose answer does not depend on the loop's time, so
  // advancing the loop alone is not enough.
  waitFor([&] { return !results_.empty(); }, "m_me answer");
  EXPECT_EQ(results_, std::vector<std::string>{"login"});
  EXPECT_EQ(session_->openId(), "FROM_ME");
}

// A login without an open id whose open id cannot be asked for (a token that expires at once, or
// no Open API address) ends as failed, once, and is forgotten; nothing is sent.
TEST_F(ZZLoginViewKitTest, ALoginWhoseOpenIdCannotBeAskedForFails) {
  // One reason why the open id cannot be asked for, with the redirect that leads to it. Each case
  // changes a single thing: the first leaves out expires_in, the second clears the address.
  struct Case {
    const char* name;
    bool openApiConfigured;
    const char* redirect;
  };
  const Case cases[] = {
      {"no expiry", true, "auth://web.koko.invalid/#access_token=T2"},
      {"no Open API address", false, "auth://web.koko.invalid/#access_token=T2&expires_in=60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session goes first because it was made from the context. Both are rebuilt so that the
    // changed settings apply and no login is left over from the case before.
    session_.reset();
    context_.reset();
    KokoOpenApiSettings settings = settingsForServer();
    if (!c.openApiConfigured) settings.openApiURL.clear();
    context_ = std::make_unique<KokoOpenApiContext>(services(), settings);
    session_ = ZuzurivOAuth::initWithAppId(*context_, "222222", delegate_);
    results_.clear();
    ASSERT_TRUE(session_->authorize({"get_user_info"}));
    // The entry must exist before the redirect, or the count of 0 afterwards would prove nothing.
    ASSERT_EQ(session_->pendingLoginCount(), 1u);
    EXPECT_FALSE(page().navigate(c.redirect, NavigationType::Other));
    loop().advance(std::chrono::milliseconds(300));
    EXPECT_EQ(results_, std::vector<std::string>{"failed"});
    EXPECT_EQ(session_->pendingLoginCount(), 0u);
    // A minute more gives a late second report the chance to appear.
    loop().advance(std::chrono::seconds(60));
    EXPECT_EQ(results_.size(), 1u);
  }
  // The server's list covers both cases, so one pass at the end is enough.
  for (const auto& r : server_.requests()) {
    EXPECT_NE(r.target.find("/oauth2.0/m_me"), 0u) << r.target;
  }
}

// A second user's login whose answer has no open id: the first user's id is dropped before the
// new tokens are kept, so neither the message SDK nor the web domain's store ever pairs the new
// tokens with it; the id the server then names gets both.
TEST_F(ZZLoginViewKitTest, ALoginWithoutOpenIdNeverKeepsTokensUnderThePreviousUsersId) {
  std::vector<std::string> registered;  // what the message SDK was told, in order
  // Stands in for the message SDK and writes each call to one shared list, so the order between
  // ids and tokens can be checked as well as their values.
  auto koko = std::make_shared<KokoApiRegistration>();
  koko->registerKokoConnectOpenId = [&](const std::optional<std::string>& id) {
    registered.push_back("openId " + id.value_or("(nil)"));
  };
  koko->registerAccessToken = [&](const std::optional<std::string>& token) {
    registered.push_back("token " + token.value_or("(nil)"));
  };
  context_->classes().install(kKokoApiClassName, koko);
  // The server names the user only once the test has looked at the login without the name.
  std::promise<void> nameTheUser;
  // A shared future can be copied into the handler, which a plain one cannot.
  std::shared_future<void> userNamed = nameTheUser.get_future().share();
  server_.setHandler([userNamed](const testing::RecordedRequest& r) {
    if (r.target.find("/oauth2.0/m_me") == 0) {
      // Holds back the answer until the promise is set. The limit of 30 s keeps the server from
      // waiting without end if the test never gets that far.
      userNamed.wait_for(std::chrono::seconds(30));
      return testing::ScriptedResponse::ok("{\"openid\":\"OID2\"}", "application/json");
    }
    return testing::ScriptedResponse::ok("{}", "application/json");
  });
  // The store scripts the web domain's pages got, from web views made from `from` on.
  auto storeScripts = [&](size_t from) {
    std::vector<std::string> scripts;
    for (size_t i = from; i < webViews_.size(); ++i) {
      for (const std::string& script : webViews_[i]->evaluatedScripts()) {
        if (script.find("localStorage[") != std::string::npos) scripts.push_back(script);
      }
    }
    return scripts;
  };

  ASSERT_TRUE(session_->authorize({"get_user_info"}));
  EXPECT_FALSE(page().navigate(
      "auth://web.koko.invalid/#access_token=T1&openid=OID1&expires_in=3600&encrytoken=E1",
      NavigationType::Other));
  loop().advance(std::chrono::milliseconds(300));
  ASSERT_EQ(results_, std::vector<std::string>{"login"});

  // Drops the first login's calls, so the list checked below starts with the second login.
  registered.clear();
  ASSERT_TRUE(session_->authorize({"get_user_info"}));
  // Taken after the second login page opened and before its answer, so storeScripts(before) leaves
  // out the first user's script.
  const size_t before = webViews_.size();
  EXPECT_FALSE(
      page().navigate("auth://web.koko.invalid/#access_token=T2&expires_in=3600&encrytoken=E2",
                      NavigationType::Other));
  loop().advance(std::chrono::milliseconds(300));
  // The order matters: the nil id has to come before T2, otherwise the message SDK would hold T2
  // together with OID1 for a moment.
  EXPECT_EQ(registered, (std::vector<std::string>{"openId (nil)", "token T2"}));
  EXPECT_FALSE(session_->openId());
  // With no open id there is no key to store E2 under, so the store has to wait for the server's
  // answer.
  EXPECT_TRUE(storeScripts(before).empty());

  // From here the handler can answer with OID2, and the second "login" follows once the answer is
  // in.
  nameTheUser.set_value();
  waitFor([&] { return results_.size() == 2; }, "m_me answer");
  // Gives the store page time to run its script after the login was reported.
  loop().advance(std::chrono::milliseconds(300));
  EXPECT_EQ(results_.back(), "login");
  EXPECT_EQ(session_->openId(), "OID2");
  EXPECT_EQ(registered.back(), "openId OID2");
  // The open-id question carried the new token and not the old id.
  std::vector<testing::RecordedRequest> asked;
  for (const auto& r : server_.requests()) {
    if (r.target.find("/oauth2.0/m_me") == 0) asked.push_back(r);
  }
  // Only the second login needed the question, as the first redirect carried its own open id.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target.find("OID1"), std::string::npos) << asked[0].target;
  std::vector<std::string> stored = storeScripts(before);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find("localStorage[\"OID2_222222\"] = encodeURIComponent(\"E2\")"),
            std::string::npos)
      << stored[0];
}

TEST_F(ZZLoginViewKitTest, CancelNetworkErrorAndOtherFailures) {
  ASSERT_TRUE(session_->authorize({"a"}));
  // Cancelling comes through the app's own scheme, not the auth scheme used for a successful
  // answer.
  EXPECT_FALSE(page().navigate("zuzuriv222222://cancel", NavigationType::Other));
  loop().advance(std::chrono::milliseconds(300));
  EXPECT_EQ(results_, std::vector<std::string>{"cancelled"});
  EXPECT_EQ(session_->pendingLoginCount(), 0u);

  // The second login reuses the kit with a new serial.
  auto kit = session_->loginViewKit();
  // Copied, because the next login changes the serial of this same kit.
  const std::string first = kit->serial();
  ASSERT_TRUE(session_->authorize({"a"}));
  EXPECT_EQ(session_->loginViewKit(), kit);
  EXPECT_NE(kit->serial(), first);
  // A missing connection has its own report and an alert. The third login fails with another code
  // of the same error domain and is reported as plain "failed".
  page().failLoad(
      base::Error(platform::net::kURLErrorDomain, platform::net::kURLErrorNotConnectedToInternet));
  EXPECT_EQ(results_.back(), "network");
  EXPECT_EQ(alertsTitled("网络错误"), 1u);
  // The entry is gone: the close that follows reaches nobody.
  kit->onClickClose();
  loop().advance(std::chrono::milliseconds(300));
  EXPECT_EQ(results_.size(), 2u);

  ASSERT_TRUE(session_->authorize({"a"}));
  page().failLoad(base::Error(platform::net::kURLErrorDomain, -1001));
  EXPECT_EQ(results_.back(), "failed");
}

TEST_F(ZZLoginViewKitTest, NoSchemeOrNoNetworkRefusesTheWebLogin) {
  // Flags of 0 make the host unreachable. The login is then refused at once: false is returned and
  // the delegate hears "network".
  reachability_->setFlags("web.koko.invalid", 0);
  EXPECT_FALSE(session_->authorizeWithZuzurivAppAuthInSafari(false, {"a"}, nullptr,
                                                             session_->loginDelegate()));
  EXPECT_EQ(results_, std::vector<std::string>{"network"});
  // The new info has no URL types, so nothing could bring the answer back to the app. Session and
  // context are rebuilt after the change.
  setInfo(base::Dictionary::make({{"CFBundleIdentifier", "com.portico.demo"}}));
  session_.reset();
  context_.reset();
  context_ = std::make_unique<KokoOpenApiContext>(services(), settingsForServer());
  auto other = ZuzurivOAuth::initWithAppId(*context_, "222222", delegate_);
  EXPECT_FALSE(other->authorizeWithZuzurivAppAuthInSafari(false, {"a"}, nullptr, nullptr));
  EXPECT_EQ(alertsTitled("配置错误"), 1u);
  // Holds for both refusals: each came before a web view was made.
  EXPECT_TRUE(webViews_.empty());
}

TEST_F(ZZLoginViewKitTest, BrowserLoginAndItsCodedReturn) {
  std::vector<std::string> browserOpened;
  // Installs a browser that only records the addresses it is asked to open.
  router_->installApp(
      {"com.koko.browser", {"mkokobrowser"}, [&](const std::string& url, const std::string&) {
         browserOpened.push_back(url);
       }});
  ASSERT_TRUE(session_->authorize({"get_user_info"}));
  auto kit = session_->loginViewKit();
  // The page asks for the browser.
  EXPECT_TRUE(page().navigate("auth://browser?fall_to_wv=1", NavigationType::LinkClicked));
  loop().runUntilIdle();
  ASSERT_EQ(browserOpened.size(), 1u);
  // The page's address follows "url=" as it is, so cutting off the prefix leaves something the
  // query parser can read.
  const std::string prefix = "mkokobrowser://url=";
  ASSERT_EQ(browserOpened[0].rfind(prefix, 0), 0u) << browserOpened[0];
  base::DictionaryRef q =
      OpenApi::dictionaryByParseUrlFromSeparator(browserOpened[0].substr(prefix.size()), "?");
  EXPECT_EQ(*q->get("browser").asString(), "1");
  EXPECT_EQ(*q->get("redirect_uri").asString(), "zuzuriv222222://web.koko.invalid");
  // The browser sends the token back encrypted with this key, and the serial tells the kit which
  // request the answer belongs to. The test uses both to build a matching return.
  const std::string key(*q->get("token_key").asString());
  const std::string serial(*q->get("serial").asString());
  EXPECT_EQ(serial, kit->serial());
  EXPECT_TRUE(kit->isUseSafari());

  // A callback that is no identifier path is not run; an unknown serial is refused.
  const std::string coded = *ZzApiTool::encryAccessToken("BROWSER_TOKEN", key);
  EXPECT_FALSE(
      kit->handleOpenURL("zuzuriv222222://authcallback/#cb=alert(1)//&serial=9&"
                         "access_token=" +
                         coded));
  loop().runUntilIdle();
  for (const auto& w : webViews_) {
    for (const auto& s : w->evaluatedScripts()) EXPECT_EQ(s.find("alert(1)"), std::string::npos);
  }
  // This return goes through the session, as an application would pass it on, and has the right
  // serial. The result is an optional, hence the dereference.
  EXPECT_TRUE(
      *session_->handleOpenURL("zuzuriv222222://authcallback/#cb=page.done&serial=" + serial +
                               "&access_token=" + coded + "&openid=BO&expires_in=600"));
  // Checked before the loop runs again: the login is reported within the call itself.
  EXPECT_EQ(results_, std::vector<std::string>{"login"});
  EXPECT_EQ(session_->accessToken(), "BROWSER_TOKEN");
  EXPECT_EQ(session_->openId(), "BO");
  loop().runUntilIdle();
  bool ran = false;
  // The callback is run as a script with an object as its argument, so the script has to begin
  // with "page.done({".
  for (const auto& w : webViews_) {
    for (const auto& s : w->evaluatedScripts()) ran |= s.rfind("page.done({", 0) == 0;
  }
  EXPECT_TRUE(ran);

  // "expires_in" 0: no expiry and no success, yet the URL was the kit's.
  kit->cleanUp();
  // Sets a known serial for a request started straight on the kit, without a login from the
  // session.
  kit->setSerial("777");
  ASSERT_TRUE(kit->openWithSafari());
  loop().runUntilIdle();
  // Each trip to the browser is read for its own key, taken from the last address opened.
  const std::string key2(
      *OpenApi::dictionaryByParseUrlFromSeparator(browserOpened.back().substr(prefix.size()), "?")
           ->get("token_key")
           .asString());
  // True says only that the URL was taken. The token is kept, but results_ still holds just the
  // earlier login.
  EXPECT_TRUE(kit->handleOpenURL("zuzuriv222222://authcallback/#serial=777&access_token=" +
                                 *ZzApiTool::encryAccessToken("T0", key2) + "&expires_in=0"));
  EXPECT_EQ(kit->accessToken(), "T0");
  EXPECT_FALSE(kit->expirationDate());
  EXPECT_EQ(results_, std::vector<std::string>{"login"});
}

TEST_F(ZZLoginViewKitTest, SingleSignOnGoesToKoko) {
  std::vector<std::string> kokoOpened;
  // With the Koko app installed under these schemes, authorize() hands the login to it and makes
  // no web kit at all.
  router_->installApp(
      {"com.koko.app",
       {"mkoko", "mkokoOpensdkSSoLogin", "mkokoopensdkapiV2"},
       [&](const std::string& url, const std::string&) { kokoOpened.push_back(url); }});
  ASSERT_TRUE(session_->authorize({"get_user_info"}));
  loop().runUntilIdle();
  ASSERT_EQ(kokoOpened.size(), 1u);
  EXPECT_EQ(kokoOpened[0].rfind("mkokoOpensdkSSoLogin://SSoLogin/", 0), 0u);
  EXPECT_EQ(context_->openApi().zuzurivAuhorizeState(), kZuzurivAuthorizeKoko);
  EXPECT_FALSE(session_->loginViewKit());
}

TEST_F(ZZLoginViewKitTest, IncrementalLoginsReportUpdates) {
  // Extending permissions needs a token to extend, so the call is refused until one is set.
  EXPECT_FALSE(session_->incrAuthWithPermissions({"add_share"}));  // no token yet
  session_->setAccessToken("OLD");
  session_->setExpirationDate(clock_->now() + std::chrono::hours(1));
  // An empty list asks for nothing and is refused too, before a page is opened.
  EXPECT_FALSE(session_->incrAuthWithPermissions({}));
  EXPECT_TRUE(webViews_.empty());

  ASSERT_TRUE(session_->incrAuthWithPermissions({"add_share"}));
  base::DictionaryRef q = authorizeQuery();
  // "isadd" and the old token go along in the query, so the page can tell this from a first login.
  EXPECT_EQ(*q->get("isadd").asString(), "1");
  EXPECT_EQ(*q->get("access_token").asString(), "OLD");
  EXPECT_FALSE(page().navigate("zuzuriv222222://cancel", NavigationType::Other));
  loop().advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(session_->incrAuthWithPermissions({"add_share"}));
  page().failLoad(base::Error(platform::net::kURLErrorDomain, -1001));
  ASSERT_TRUE(session_->reauthorizeWithPermissions({"add_share"}));
  page().failLoad(
      base::Error(platform::net::kURLErrorDomain, platform::net::kURLErrorNotConnectedToInternet));
  ASSERT_TRUE(session_->reauthorizeWithPermissions({"add_share"}));
  EXPECT_FALSE(page().navigate("auth://web.koko.invalid/#access_token=NEW&openid=O&expires_in=9",
                               NavigationType::Other));
  loop().advance(std::chrono::milliseconds(300));
  // In order: cancelled gives 2, another load error 1, no connection 3, and the last login
  // succeeds. Incremental and repeated logins both use the update callbacks in place of the login
  // ones.
  EXPECT_EQ(results_, (std::vector<std::string>{"update failed 2", "update failed 1",
                                                "update failed 3", "update"}));
  EXPECT_EQ(session_->accessToken(), "NEW");
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
