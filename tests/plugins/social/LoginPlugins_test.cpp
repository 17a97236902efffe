/*
 * Runs the operator and Parley login plug-ins against loopback servers and checks what the page
 * hears back. A test calls a plug-in action under a callback id, then plays the outside party
 * itself: it navigates or fails the operator's login web view, or hands the Parley plug-in an
 * authorization or an error. It spins the run loop until the requests have run and reads the
 * answers back from the scripts the fake page evaluated. The call has to come first, because it
 * opens the login view and leaves the id waiting that later steps rely on. The second fixture adds
 * a TLS server for Parley's token and profile requests, which can hold a token reply while a
 * document ends.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "container/PageCallbackId.h"
#include "platform/net/URLError.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/ui/ViewController.h"
#include "plugins/social/LumoOpAccount.h"
#include "plugins/social/ParleyAccount.h"
#include "sdk/account/OpAccount.h"
#include "sdk/account/OpAccountAuthorizeViewController.h"
#include "tests/plugins/social/SocialTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackOperatorPlatform.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TestPluginContext.h"
#include "tests/support/TlsTestCertificate.h"

namespace portico::plugins {
namespace {

namespace py = sdk::parley::api;
using testing::LoopbackOperatorPlatform;

// The loopback operator is built with this pair and completeWebLogin encrypts its record with the
// same secret, so both sides must keep using these constants.
constexpr const char* kKey = "1000012345";
constexpr const char* kSecret = "Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e";

// Gives null when the text is no JSON. Tests that read fields straight from the result therefore
// rely on the answer being a JSON object.
base::DictionaryRef parseAnswer(const PageAnswer& answer) {
  auto json = platform::JSONSerialization::JSONObjectWithData(answer.text());
  return json.ok() ? json->asDictionary() : nullptr;
}

// The account SDK, keeping every account it made so the test can wait for their requests.
class KeepingAccountSDK : public sdk::account::OpAccountSDK {
 public:
  using OpAccountSDK::OpAccountSDK;
  std::shared_ptr<sdk::account::OpAccountClient> accountFor(
      std::string key, std::string secret, sdk::account::OpAccountDelegate delegate) override {
    // The account is stored under its concrete type, because hasRunningRequests is asked there.
    // running() dereferences the stored pointers without a check, so the base class must hand back
    // an OpAccount for the cast to succeed.
    auto account = OpAccountSDK::accountFor(std::move(key), std::move(secret), std::move(delegate));
    made.push_back(std::dynamic_pointer_cast<sdk::account::OpAccount>(account));
    return account;
  }
  // Accounts are not removed from the list, so this also covers requests left over from earlier
  // logins of the same test.
  bool running() const {
    for (const auto& account : made) {
      if (account->hasRunningRequests()) return true;
    }
    return false;
  }
  // Shared ownership keeps an account alive after its plug-in lets go of it, so requests that
  // outlast a login can still be waited for.
  std::vector<std::shared_ptr<sdk::account::OpAccount>> made;
};

class LoginPluginsTest : public testing::PlatformFixture {
 protected:
  // How long a wait for the loopback servers may run on the loop's clock: below the requests'
  // time-out (60 s), which the loop would jump to once a loaded machine kept the servers silent
  // for a moment.
  static constexpr std::chrono::seconds kPeerWait{30};

  LoginPluginsTest() {
    // The servers answer in real time from outside the loop, while the loop's own clock can jump
    // ahead. The real second gives their replies time to arrive before an idle loop moves on.
    loop().setIdleRealWait(std::chrono::seconds(1));
    reachability_->setDefaultFlags(platform::net::kReachabilityFlagsReachable);
    platform().reachability = reachability_;
    // The Parley app id comes from the bundle, not from the plug-in settings; it shows up again as
    // appid=pyapp01 in the token request.
    platform().bundle = std::make_shared<platform::Bundle>(
        bundleFolder_.path(),
        base::Dictionary::make(
            {{"PorticoRegistrations", base::makeDictionary({{"ParleyAppId", "pyapp01"}})}}));
    platform::net::CurlURLLoader::Options options;
    // The Parley server presents a certificate made for the test, which no system authority
    // vouches for. Without this extra CA file its TLS connections would fail verification.
    options.additionalCAFile = certificate_.caFile();
    platform().urlLoader = platform::net::CurlURLLoader::create(options);

    // The services are filled from platform() after the reachability, bundle and loader above were
    // replaced. Done earlier, the SDK would be given the previous ones.
    sdk::account::OpAccountServices s;
    s.mainRunLoop = platform().mainRunLoop;
    s.sandbox = platform().sandbox;
    s.bundle = platform().bundle;
    s.deviceProfile = platform().deviceProfile;
    s.appRouter = platform().appRouter;
    s.urlLoader = platform().urlLoader;
    s.reachability = reachability_;
    // Runs when the SDK needs a web view for its login page. Each new view replaces the last one
    // in loginView_, so a test steers the most recently opened login.
    s.webViewFactory = [this] {
      loginView_ = std::make_shared<platform::FakeWebView>();
      return loginView_;
    };
    s.logQueue = logQueue_;
    s.clock = platform::Clock::system();
    s.urls.apiURL = operator_.apiURL();
    s.urls.webURL = operator_.webURL();
    s.urls.pointsURL = operator_.pointsURL();
    account_ = std::make_shared<KeepingAccountSDK>(s);
  }
  // The body runs before the members are destroyed, so the loopback operator can still answer
  // here. The queue is drained before the spin, since a log operation still pending could start a
  // request after running() had turned false.
  ~LoginPluginsTest() override {
    logQueue_->waitUntilAllOperationsAreFinished();
    // The log uploads still on their way end before the loader goes.
    spinUntil([&] { return !account_->running(); });
  }

  // page_ is read when the context is made. A test that needs a page with documents has to replace
  // page_ before it builds its plug-in, or the plug-in would answer the old page.
  container::PluginContext context(base::DictionaryRef settings = nullptr) {
    container::PluginContext c = testing::testPluginContext(page_, std::move(settings));
    c.services.account = account_;
    c.services.parley = parley_;
    c.viewController = root_;
    return c;
  }
  // Makes the call as the page would, with the callback id as the sole argument. The scope names
  // the calling document, worked out from the id, and has to stay alive while the action runs so
  // the plug-in can tie the waiting call to that document. The action must exist, as the lookup is
  // dereferenced at once.
  template <typename Plugin>
  void call(Plugin& plugin, const std::string& action, base::DictionaryRef options,
            const std::string& id) {
    base::ArrayRef arguments = base::Array::make({base::Value(id)});
    container::PTPlugin::CallerScope scope(plugin, testing::callerOfId(plugin, id));
    (*plugin.action(action))(*arguments, *options);
  }
  std::vector<PageAnswer> answers() { return pageAnswers(*page_); }
  // The count is the total since the test began, not the number of new answers: the second login
  // of a test waits for answered(2).
  bool answered(size_t count) {
    return spinUntil([&] { return answers().size() >= count; }, kPeerWait, "page answer");
  }
  // Completes the web login with the platform's callback page.
  void completeWebLogin() {
    // A failed assertion here returns from this helper only; the calling test goes on to its own
    // checks.
    ASSERT_TRUE(loginView_);
    // The record is encrypted at the moment of navigation, so a test sets record_ beforehand to
    // choose the outcome: result=1203 ends as a refusal, while result=0 leads on to the profile
    // request.
    loginView_->navigate(operator_.webURL() + "/api/oauthLoginSuitCallBack.jsp?paras=" +
                             LoopbackOperatorPlatform::encrypt(record_, kSecret),
                         platform::NavigationType::Other);
  }

  // Stands in for the Parley app. It accepts a request and stores it but never replies, so a test
  // supplies the reply by calling getUserInfo or callErrorResult on the plug-in.
  struct RecordingParley : sdk::parley::PYApiFacade {
    bool isPYAppInstalled() const override { return installed; }
    bool sendReq(const py::PYReq& r) override {
      requests.push_back(r);
      return true;
    }
    bool registerApp(std::string_view) override { return true; }
    bool handleOpenURL(std::string_view, const sdk::parley::PYApiDelegate&) override {
      return false;
    }
    bool installed = true;
    std::vector<py::PYReq> requests;
  };

  testing::TempDir bundleFolder_;
  // Declared ahead of certificate_, whose initializer takes this folder's path; members are built
  // in declaration order, and the folder then also outlasts the certificate.
  testing::TempDir certificateFolder_;
  testing::TlsTestCertificate certificate_{certificateFolder_.path()};
  std::shared_ptr<platform::net::FakeReachabilityProvider> reachability_ =
      std::make_shared<platform::net::FakeReachabilityProvider>();
  std::shared_ptr<platform::OperationQueue> logQueue_ =
      std::make_shared<platform::OperationQueue>("account log");
  LoopbackOperatorPlatform operator_{kKey, kSecret};
  std::shared_ptr<KeepingAccountSDK> account_;
  std::shared_ptr<RecordingParley> parley_ = std::make_shared<RecordingParley>();
  std::shared_ptr<platform::FakeWebView> page_ = std::make_shared<platform::FakeWebView>();
  // Null until the SDK first asks for a web view, which is why completeWebLogin checks it.
  std::shared_ptr<platform::FakeWebView> loginView_;
  std::shared_ptr<platform::ViewController> root_ = std::make_shared<platform::ViewController>();
  std::shared_ptr<LumoOpAccount> lumo_;
  // A successful authorization as the operator's callback page delivers it. The reply to the page
  // renames the fields: accessToken becomes access_token, and atExpiresIn becomes expires_in,
  // still the string "7200" and not a number.
  std::string record_ =
      "result=0&msg=ok&accessToken=AT-1&atExpiresIn=7200&openId=OID-1&userToken=UT";
};

TEST_F(LoginPluginsTest, OperatorLoginAndProfileGiveThePrettyLoginReply) {
  lumo_ = std::make_shared<LumoOpAccount>(context());
  call(*lumo_, "doOpAccountRegister", base::Dictionary::make(), "login1");
  ASSERT_TRUE(root_->presentedViewController());
  completeWebLogin();
  ASSERT_TRUE(answered(1));
  PageAnswer answer = answers().back();
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.callbackId, "login1");
  EXPECT_NE(answer.text().find("\n  "), std::string::npos);  // pretty-printed
  base::DictionaryRef reply = parseAnswer(answer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->get("state"), base::Value(0));
  base::DictionaryRef entity = reply->get("loginEntity").asDictionary();
  EXPECT_EQ(entity->get("access_token"), base::Value("AT-1"));
  EXPECT_EQ(entity->get("expires_in"), base::Value("7200"));
  EXPECT_EQ(entity->get("openid"), base::Value("OID-1"));
  base::DictionaryRef user = reply->get("userInfo").asDictionary();
  EXPECT_EQ(user->get("openid"), base::Value("OID-1"));
  EXPECT_EQ(user->get("nickname"), base::Value("Lumo"));
  EXPECT_EQ(user->get("sex"), base::Value("1"));
  EXPECT_EQ(user->get("headimgurl"), base::Value("http://img.example/u.png"));
  // Exactly one profile request may go out, and it must carry the token from the record, which
  // ties the two halves of the login together.
  auto profile = operator_.calls("/api/oauth2/account/getUserInfo.do");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].query["accessToken"], "AT-1");
  EXPECT_EQ(profile[0].query["clientId"], kKey);
  // The page URL was signed with the configured key.
  EXPECT_NE(
      loginView_->loads()[0].request->url().absoluteString().find(std::string("appId=") + kKey),
      std::string::npos);
}

// Three logins run through one plug-in, each failing at a different stage, and the state names the
// source: 1203 from the authorization record, 1500 from the profile reply, -1000 from the missing
// network.
TEST_F(LoginPluginsTest, OperatorFailuresAnswerWithTheirState) {
  lumo_ = std::make_shared<LumoOpAccount>(
      context(base::Dictionary::make({{"AppKey", kKey}, {"AppSecret", kSecret}})));
  // A refused authorization: its result as state, no profile asked.
  record_ = "result=1203&msg=refused&openId=OID-2";
  call(*lumo_, "doOpAccountRegister", base::Dictionary::make(), "a");
  completeWebLogin();
  ASSERT_TRUE(answered(1));
  PageAnswer refused = answers().back();
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(parseAnswer(refused)->get("state"), base::Value(1203));
  EXPECT_EQ(parseAnswer(refused)->get("loginEntity").asDictionary()->get("openid"),
            base::Value("OID-2"));
  // A refusal still carries a userInfo entry, only empty, so a page can read the key without
  // checking for it.
  EXPECT_TRUE(parseAnswer(refused)->get("userInfo").asDictionary()->empty());
  EXPECT_TRUE(operator_.calls("/api/oauth2/account/getUserInfo.do").empty());

  // A profile answer with a non-zero result.
  record_ = "result=0&accessToken=AT-3&openId=OID-3";
  operator_.setProfile(R"({"result":1500,"msg":"bad token"})");
  call(*lumo_, "doOpAccountRegister", base::Dictionary::make(), "b");
  completeWebLogin();
  ASSERT_TRUE(answered(2));
  PageAnswer bad = answers().back();
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.callbackId, "b");
  EXPECT_EQ(parseAnswer(bad)->get("state"), base::Value(1500));

  // No network: the error's code.
  reachability_->setDefaultFlags(0);
  call(*lumo_, "doOpAccountRegister", base::Dictionary::make(), "c");
  ASSERT_TRUE(answered(3));
  EXPECT_EQ(parseAnswer(answers().back())->get("state"), base::Value(-1000));
  EXPECT_EQ(answers().back().callbackId, "c");
}

// Each operator login call hears once, with how the login ended: a load the login page's next
// navigation replaced is no failure; a real load failure keeps the screen up and is the answer
// only when the user then gives up; a profile that cannot be fetched ends the login too.
TEST_F(LoginPluginsTest, EachOperatorLoginIsAnsweredOnceWithItsOutcome) {
  lumo_ = std::make_shared<LumoOpAccount>(context());
  // Presses the button in the login screen's navigation bar. It needs the screen to be presented
  // still, so in the failed-load cases the assertion also proves that the failure did not close
  // it.
  auto cancel = [this] {
    auto navigation =
        std::dynamic_pointer_cast<platform::NavigationController>(root_->presentedViewController());
    ASSERT_TRUE(navigation);
    navigation->topViewController()->navigationItem().rightBarButtonItem->press();
  };
  // Cancelled is what URL loading reports for a load that another one replaced, so it must leave
  // no trace in the answer. The time-out is a real failure, and its code comes back as "error
  // -1001" once the user cancels.
  const base::Error superseded(platform::net::kURLErrorDomain, platform::net::kURLErrorCancelled);
  const base::Error timedOut(platform::net::kURLErrorDomain, platform::net::kURLErrorTimedOut);
  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> expected;  // "success <state>" / "error <state>"
    bool withState = true;              // else the answers are "success" / "error"
  };
  const Case cases[] = {
      {"a superseded load, then the login",
       [&] {
         loginView_->failLoad(superseded);
         completeWebLogin();
       },
       {"success 0"}},
      {"a failed load, another try, then the login",
       [&] {
         loginView_->failLoad(timedOut);
         completeWebLogin();
       },
       {"success 0"}},
      {"a failed load, then cancel",
       [&] {
         loginView_->failLoad(timedOut);
         cancel();
       },
       {"error -1001"}},
      {"a superseded load, then cancel",
       [&] {
         loginView_->failLoad(superseded);
         cancel();
       },
       {}},
      {"the profile cannot be read",
       [&] {
         operator_.setProfile("<html>busy</html>");
         completeWebLogin();
       },
       {"error"},
       false},  // the state is the transport's code for a reply that is no JSON
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored in each round, so that the profile one case sets cannot reach the case after it.
    operator_.setProfile(
        R"({"result":0,"nickName":"Lumo","gender":"1","userIconUrl":"http://img.example/u.png"})");
    const std::string id = "op" + std::to_string(++n);
    // Answers pile up over the rounds. Reading from this index on gives just the current round's,
    // and the id check below then catches an answer meant for an earlier login.
    const size_t before = answers().size();
    call(*lumo_, "doOpAccountRegister", base::Dictionary::make(), id);
    c.run();
    // Waits for the requests to end, not for an answer, because one case expects none and a
    // surplus second answer must have its chance to show up.
    spinUntil([&] { return !account_->running(); }, kPeerWait, "the requests");
    std::vector<std::string> got;
    const std::vector<PageAnswer> all = answers();
    for (size_t i = before; i < all.size(); ++i) {
      const PageAnswer& answer = all[i];
      EXPECT_EQ(answer.callbackId, id);
      base::DictionaryRef reply = parseAnswer(answer);
      ASSERT_TRUE(reply);
      std::string text = answer.success ? "success" : "error";
      if (c.withState) text += " " + std::to_string(reply->get("state").intValue());
      got.push_back(text);
    }
    EXPECT_EQ(got, c.expected);
    // An answered login clears the waiting id. After a superseded load and a cancel nothing is
    // answered and the id stays: the fourth round ends with "op4" still waiting, and the next call
    // takes its place.
    EXPECT_EQ(lumo_->callBackId(), c.expected.empty() ? id : "");
  }
}

// The operator login belongs to the document that asked for it: when that document ends while the
// login waits, the login page closes as its Cancel would and nobody is answered; the end of a
// frame leaves the page's login alone, which then answers the page.
TEST_F(LoginPluginsTest, TheOperatorLoginEndsWithTheDocumentThatAskedForIt) {
  // Swapped in before the plug-in is built, since this test needs a page that has a document and
  // can take frames.
  page_ = platform::FakeWebView::showingAPage();
  lumo_ = std::make_shared<LumoOpAccount>(context());
  for (const bool byFrame : {true, false}) {
    SCOPED_TRACE(byFrame ? "the frame's login" : "the page's login");
    const uint64_t page = page_->pageDocument();
    const uint64_t frame =
        page_->commitFrameDocument(page, "https://frame.test/", "https://frame.test");
    // The bound id carries the document, which is how the plug-in learns whether the frame or the
    // page is asking. The answer comes back under the plain id "login".
    call(*lumo_, "doOpAccountRegister", base::Dictionary::make(),
         container::bindCallbackId(byFrame ? frame : page, "login"));
    ASSERT_TRUE(root_->presentedViewController());
    // The frame is removed in both rounds, but it is the caller only in the first. There the
    // screen must close and the id clear; in the second both must stay.
    page_->removeFrameDocument(frame);
    EXPECT_EQ(root_->presentedViewController() != nullptr, !byFrame);
    EXPECT_EQ(lumo_->callBackId().empty(), byFrame);
    if (!byFrame) {
      completeWebLogin();
      ASSERT_TRUE(answered(1));
      EXPECT_EQ(answers().back().callbackId, "login");
      EXPECT_TRUE(answers().back().success);
    }
    // Any request still running could bring a late answer, so the count is taken after the last
    // one ends: 0 after the frame's round, 1 after the page's.
    spinUntil([&] { return !account_->running(); }, std::chrono::seconds(60), "the requests");
    EXPECT_EQ(answers().size(), byFrame ? 0u : 1u);
  }
  EXPECT_TRUE(page_->scriptsForOtherPages().empty());
}

TEST_F(LoginPluginsTest, ParleyLoginWithoutParleyAnswersMinusSix) {
  parley_->installed = false;
  auto plugin = std::make_shared<ParleyAccount>(context());
  call(*plugin, "login", base::Dictionary::make({{"state", "s"}}), "p1");
  // Checked without spinning the loop: the refusal is given during the call itself. It holds just
  // the code unless the caller passes a text of its own, as the second call does, which then comes
  // back as responseMsg.
  ASSERT_EQ(answers().size(), 1u);
  base::DictionaryRef reply = parseAnswer(answers()[0]);
  EXPECT_EQ(reply->count(), 1u);
  EXPECT_EQ(reply->get("responseCode"), base::Value(-6));
  call(*plugin, "login", base::Dictionary::make({{"errorMsgWidthNoInstalled", "装一下"}}), "p2");
  EXPECT_EQ(parseAnswer(answers().back())->get("responseMsg"), base::Value("装一下"));
  EXPECT_TRUE(parley_->requests.empty());
}

// Parley's open platform on loopback TLS: it decodes the code exchange and the profile request.
class ParleyOpenPlatformTest : public LoginPluginsTest {
 protected:
  ParleyOpenPlatformTest() {
    server_.setHandler([this](const testing::RecordedRequest& r) {
      if (r.path() == "/oauth2/access_token") {
        // The wait gives up the lock while it sleeps, so the test can still call tokenAsked() and
        // releaseToken(). The arrival is noted before the wait, which lets a test see that the
        // request is in while its reply is held. With holdToken_ false the wait ends at once.
        std::unique_lock<std::mutex> lock(holdMutex_);
        tokenAsked_ = true;
        // Held until the test lets it go (at most 20 s).
        held_.wait_for(lock, std::chrono::seconds(20), [this] { return !holdToken_; });
        if (failToken) return testing::ScriptedResponse::drop();
        return testing::ScriptedResponse::ok(tokenReply, "application/json");
      }
      if (r.path() == "/oauth2/userinfo") {
        return testing::ScriptedResponse::ok(R"({"openid":"POID","nickname":"小畅"})",
                                             "application/json");
      }
      return testing::ScriptedResponse::ok("{}");
    });
  }
  // OpenAPIURL sends the plug-in's requests to the loopback server instead of the public service.
  std::shared_ptr<ParleyAccount> plugin() {
    return std::make_shared<ParleyAccount>(context(base::Dictionary::make(
        {{"AppSecret", "5ef2d776f85feb48d66bd6a647f49bc8"}, {"OpenAPIURL", server_.url("")}})));
  }
  // Lets the token requests held so far go.
  void releaseToken() {
    {
      // Changed under the mutex so that a handler between its check and its sleep cannot miss the
      // wake-up. The flag stays false, so later token requests pass without a hold.
      std::lock_guard<std::mutex> lock(holdMutex_);
      holdToken_ = false;
    }
    held_.notify_all();
  }
  bool tokenAsked() {
    std::lock_guard<std::mutex> lock(holdMutex_);
    return tokenAsked_;
  }

  // Before the server, which goes first: its handler uses them.
  std::mutex holdMutex_;
  std::condition_variable held_;
  bool holdToken_ = false;  // guarded by holdMutex_, as tokenAsked_
  bool tokenAsked_ = false;
  testing::LoopbackHttpServer server_{
      {certificate_.certificateFile(), certificate_.privateKeyFile()}};
  // The token contains & and = on purpose: the profile request must carry it escaped, as
  // PAT%26x%3D1, or the server would read x=1 as a parameter of its own.
  std::string tokenReply = R"({"access_token":"PAT&x=1","openid":"POID","expires_in":7200})";
  bool failToken = false;
};

TEST_F(ParleyOpenPlatformTest, CodeThenTokenThenUserInfo) {
  auto account = plugin();
  call(*account, "login", base::Dictionary::make({{"state", "st"}, {"scope", "snsapi_userinfo"}}),
       "pl");
  ASSERT_EQ(parley_->requests.size(), 1u);
  const auto& auth = std::get<py::SendAuthReq>(parley_->requests[0]);
  EXPECT_EQ(auth.scope, "snsapi_userinfo");
  EXPECT_EQ(auth.state, "st");
  // Plays Parley's return to the app with an authorization code. The & in the code has to reach
  // the server as C%26D.
  account->getUserInfo(sdk::parley::SendAuthResp{0, "", "C&D", "st"});
  ASSERT_TRUE(answered(1));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target,
            "/oauth2/access_token?appid=pyapp01&secret=5ef2d776f85feb48d66bd6a647f49bc8"
            "&code=C%26D&grant_type=authorization_code");
  EXPECT_EQ(requests[1].target, "/oauth2/userinfo?access_token=PAT%26x%3D1&openid=POID");
  PageAnswer answer = answers().back();
  EXPECT_TRUE(answer.success);
  base::DictionaryRef reply = parseAnswer(answer);
  EXPECT_EQ(reply->get("state"), base::Value(0));
  EXPECT_EQ(reply->get("loginEntity").asDictionary()->get("openid"), base::Value("POID"));
  EXPECT_EQ(reply->get("userInfo").asDictionary()->get("nickname"), base::Value("小畅"));
}

TEST_F(ParleyOpenPlatformTest, FailedOrUnusableTokenRepliesEndTheLogin) {
  auto account = plugin();
  call(*account, "login", base::Dictionary::make(), "x");
  // Set before getUserInfo, which is the step that starts the token request; the login call alone
  // sends nothing to the server.
  failToken = true;
  account->getUserInfo(sdk::parley::SendAuthResp{0, "", "C", ""});
  ASSERT_TRUE(answered(1));
  base::DictionaryRef failed = parseAnswer(answers().back());
  EXPECT_FALSE(answers().back().success);
  // The state is 0 even though the login failed, so the failure shows in the error answer and its
  // responseMsg, not in the state.
  EXPECT_EQ(failed->get("state"), base::Value(0));
  EXPECT_TRUE(failed->get("responseMsg").isString());
  EXPECT_EQ(server_.requests().size(), 1u);  // no user-info request

  failToken = false;
  tokenReply = R"({"errcode":40029,"errmsg":"invalid code"})";
  call(*account, "login", base::Dictionary::make(), "y");
  account->getUserInfo(sdk::parley::SendAuthResp{0, "", "C", ""});
  ASSERT_TRUE(answered(2));
  EXPECT_EQ(answers().back().callbackId, "y");
  base::DictionaryRef unusable = parseAnswer(answers().back());
  EXPECT_EQ(unusable->get("state"), base::Value(0));
  // A token reply without a usable token is passed to the page word for word. The request total of
  // 2 is one token request per login, so neither login asked for a profile.
  EXPECT_EQ(unusable->get("responseMsg"), base::Value(tokenReply));
  EXPECT_EQ(server_.requests().size(), 2u);
}

// One Parley login call hears once: after its answer, a late or repeated authorization from
// Parley fetches nothing and answers nobody, and a login refused for want of Parley answers its
// own call while the one waiting for Parley keeps waiting.
TEST_F(ParleyOpenPlatformTest, EachLoginIsAnsweredOnce) {
  auto account = plugin();
  call(*account, "login", base::Dictionary::make(), "cancelled");
  account->callErrorResult(R"({"responseCode":-2})");  // the user cancelled in Parley
  // The cancel has already used up the waiting call, so this authorization finds nobody to fetch
  // for.
  account->getUserInfo(sdk::parley::SendAuthResp{0, "", "LATE", ""});
  account->callErrorResult(R"({"responseCode":-4})");
  loop().runUntilIdle();
  EXPECT_TRUE(server_.requests().empty());

  call(*account, "login", base::Dictionary::make(), "waiting");
  // Parley is absent just for the refused call. The waiting login was sent before that and its
  // authorization comes after, so the refusal must not disturb it.
  parley_->installed = false;
  call(*account, "login", base::Dictionary::make(), "refused");
  parley_->installed = true;
  account->getUserInfo(sdk::parley::SendAuthResp{0, "", "C", ""});
  // Three in total: the cancelled, the refused and the waiting login. The refused one is answered
  // within its own call, which puts it ahead of the waiting one in the list below.
  ASSERT_TRUE(answered(3));
  account->getUserInfo(sdk::parley::SendAuthResp{0, "", "AGAIN", ""});
  loop().runUntilIdle();
  EXPECT_EQ(server_.requests().size(), 2u);  // one token and one profile request

  std::vector<std::string> got;
  for (const PageAnswer& answer : answers()) {
    base::DictionaryRef reply = parseAnswer(answer);
    ASSERT_TRUE(reply);
    got.push_back(answer.callbackId + (answer.success ? " success" : " error"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"cancelled error", "refused error", "waiting success"}));
}

// A Parley login belongs to the document that asked for it: when that document ends, the open
// platform's request under way for it stops (its token is never used to ask for the profile) and
// nobody is answered; the page's next login goes on as usual.
TEST_F(ParleyOpenPlatformTest, ALoginsRequestsEndWithItsDocument) {
  page_ = platform::FakeWebView::showingAPage();
  auto account = plugin();
  const uint64_t page = page_->pageDocument();
  const uint64_t frame =
      page_->commitFrameDocument(page, "https://frame.test/", "https://frame.test");
  {
    // Set before the login starts and under the mutex, as the server's handler reads the flag
    // while the test goes on.
    std::lock_guard<std::mutex> lock(holdMutex_);
    holdToken_ = true;
  }
  call(*account, "login", base::Dictionary::make(), container::bindCallbackId(frame, "frame"));
  account->getUserInfo(sdk::parley::SendAuthResp{0, "", "C", ""});
  // Makes sure the token request has reached the server before the frame goes, so the removal
  // meets a request under way and not one yet to start.
  ASSERT_TRUE(spinUntil([&] { return tokenAsked(); }, std::chrono::seconds(30), "the token"));
  page_->removeFrameDocument(frame);
  EXPECT_EQ(account->callBackId(), "");
  EXPECT_FALSE(account->getAccessToken());  // the token request has stopped
  // Let go only after the checks above, so it is the removal that stopped the request and not an
  // arriving reply.
  releaseToken();

  call(*account, "login", base::Dictionary::make(), container::bindCallbackId(page, "page"));
  account->getUserInfo(sdk::parley::SendAuthResp{0, "", "D", ""});
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(answers()[0].callbackId, "page");
  EXPECT_TRUE(answers()[0].success);
  loop().runUntilIdle();
  std::vector<std::string> paths;
  for (const testing::RecordedRequest& r : server_.requests()) paths.push_back(r.path());
  // The first token request is the frame's, the other two the page's. Had the frame's login gone
  // on after its release, a second profile request would be in the list.
  EXPECT_EQ(paths, (std::vector<std::string>{"/oauth2/access_token", "/oauth2/access_token",
                                             "/oauth2/userinfo"}));
  EXPECT_TRUE(page_->scriptsForOtherPages().empty());
}

}  // namespace
}  // namespace portico::plugins
