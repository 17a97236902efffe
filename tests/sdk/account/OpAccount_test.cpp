/*
 * Runs whole logins and API calls of an account against a loopback operator platform, a fake web
 * view, a fake location service and a scripted client application. A login goes to the client
 * application if one is installed, whose answer returns through `handleOpenURL`, and otherwise to
 * a login page in `webView_`, which a callback navigation ends. On either road the reply is stored
 * in the token file, passed to the delegate and followed by an encrypted response log, which
 * `logItem` waits for. The delegate closures set up in `make` collect everything in `told_`.
 * Accounts stay in `accounts_` until their requests have ended.
 */
#include "sdk/account/OpAccount.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/device/DeviceProfile.h"
#include "platform/device/fake/FakeLocationService.h"
#include "platform/ipc/AppRouter.h"
#include "platform/media/Image.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/ViewController.h"
#include "platform/webview/fake/FakeWebView.h"
#include "sdk/account/OpAccountAuthorizeViewController.h"
#include "tests/sdk/account/AccountFixture.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/FakeOperatorClientApp.h"
#include "tests/support/InterruptedWrites.h"

namespace portico::sdk::account {
namespace {

using testing::LoopbackOperatorPlatform;

// What the account told its owner.
struct Told {
  std::vector<base::DictionaryRef> auth;
  std::vector<base::Error> failures;
  int cancels = 0;
  int logOuts = 0;
  std::vector<std::pair<std::string, base::Value>> results;  // tag, result
  // Filled by tagged API calls, tag first; a failed login goes to `failures`.
  std::vector<std::pair<std::string, base::Error>> loadFailures;
};

class OpAccountTest : public AccountFixture {
 protected:
  OpAccountTest() {
    logQueue_ = std::make_shared<platform::OperationQueue>("account log");
    root_ = std::make_shared<platform::ViewController>();
  }
  ~OpAccountTest() override {
    // The log uploads still on their way end before the loader goes.
    logQueue_->waitUntilAllOperationsAreFinished();
    spinUntil([&] {
      for (const auto& account : accounts_) {
        if (account->hasRunningRequests()) return false;
      }
      return true;
    });
  }

  // Everything comes from the fixture's fakes and the loopback URLs, except the clock, which is
  // the system's.
  OpAccountServices services() {
    OpAccountServices s;
    s.location = location_;
    s.mainRunLoop = platform().mainRunLoop;
    s.sandbox = platform().sandbox;
    s.bundle = platform().bundle;
    s.deviceProfile = platform().deviceProfile;
    s.appRouter = platform().appRouter;
    s.urlLoader = loader_;
    s.reachability = reachability_;
    // Each login page asks for a view of its own, and `webView_` follows the newest. That is why
    // `loads()[0]` after a second login is that login's first load and not the earlier one's.
    s.webViewFactory = [this] {
      webView_ = std::make_shared<platform::FakeWebView>();
      return webView_;
    };
    s.logQueue = logQueue_;
    s.clock = platform::Clock::system();
    s.urls.apiURL = operator_.apiURL();
    s.urls.webURL = operator_.webURL();
    s.urls.pointsURL = operator_.pointsURL();
    return s;
  }

  // All accounts of a test report into the same `told_`, so a test that makes several has to count
  // across them. The root controller is what the login page is presented from; `accounts_` shares
  // ownership, so an account outlives the test body that made it.
  std::shared_ptr<OpAccount> make() {
    OpAccountDelegate d;
    d.opAccountDidAuthCallBack = [this](const base::DictionaryRef& r) { told_.auth.push_back(r); };
    d.authorizeViewDidFailWithErrorInfo = [this](const base::Error& e) {
      told_.failures.push_back(e);
    };
    d.authorizeViewDidCancel = [this] { ++told_.cancels; };
    d.opAccountDidLogOut = [this] { ++told_.logOuts; };
    d.finishLodingWithResult = [this](OpAccountClient&, const base::Value& r,
                                      const std::string& tag) {
      told_.results.emplace_back(tag, r);
    };
    d.failLodingWithError = [this](OpAccountClient&, const base::Error& e, const std::string& tag) {
      told_.loadFailures.emplace_back(tag, e);
    };
    auto account = OpAccount::create(services(), kAppKey, kAppSecret, std::move(d));
    account->setRootViewController(root_);
    accounts_.push_back(account);
    return account;
  }

  // The navigation controller the login page was presented in.
  std::shared_ptr<platform::NavigationController> presentedNavigation() {
    return std::dynamic_pointer_cast<platform::NavigationController>(
        root_->presentedViewController());
  }

  // Reads the file from disk and not through the account, so that a test sees what was really
  // stored. Null stands for a missing file as well as for bytes that cannot be unarchived.
  base::DictionaryRef tokenFile(const OpAccount& account) {
    std::ifstream in(account.tokenFilePath(), std::ios::binary);
    if (!in) return nullptr;
    base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto root = platform::KeyedUnarchiver::unarchiveObjectWithData(bytes);
    return root.ok() ? root->value().asDictionary() : nullptr;
  }

  // Waits for the `count`th response-log item at the platform.
  base::DictionaryRef logItem(size_t count) {
    EXPECT_TRUE(spinUntil([&] { return operator_.logItems().size() >= count; },
                          std::chrono::seconds(120), "response log"));
    auto items = operator_.logItems();
    return items.size() >= count ? items[count - 1] : base::Dictionary::make();
  }

  // Null when nothing is presented or when something other than the login page is on top, so tests
  // also use it to ask whether the page is open.
  std::shared_ptr<OpAccountAuthorizeViewController> presentedPage() {
    auto navigation =
        std::dynamic_pointer_cast<platform::NavigationController>(root_->presentedViewController());
    if (!navigation) return nullptr;
    return std::dynamic_pointer_cast<OpAccountAuthorizeViewController>(
        navigation->topViewController());
  }

  std::shared_ptr<platform::OperationQueue> logQueue_;
  // This initialiser runs after the base fixture is constructed, which is why `platform()` can be
  // used here.
  std::shared_ptr<platform::FakeLocationService> location_ =
      std::make_shared<platform::FakeLocationService>(platform().mainRunLoop);
  std::shared_ptr<platform::ViewController> root_;
  std::shared_ptr<platform::FakeWebView> webView_;
  std::vector<std::shared_ptr<OpAccount>> accounts_;  // kept until their requests end
  Told told_;
};

TEST_F(OpAccountTest, ClientApplicationRoadStoresThePrefixedTokenAndAnswersWithoutIt) {
  // Installing this application is what sends the login down the client road; the tests without it
  // get the web page.
  testing::FakeOperatorClientApp client(platform().appRouter);
  auto account = make();
  // The reply comes back as a URL whose scheme is `opAccount` followed by the app key. The router
  // has to know that scheme as this application's own before the client answers, or the reply
  // would not reach the handler below.
  platform().appRouter->setOwnURLSchemes({std::string("opAccount") + kAppKey});
  std::vector<std::string> incoming;
  platform().appRouter->setIncomingURLHandler(
      [&](const std::string& url, const std::string&) { incoming.push_back(url); });

  account->authorizeLogin(true);
  ASSERT_TRUE(spinUntil([&] { return client.requests().size() == 1; }));
  EXPECT_EQ(client.requests()[0].url, std::string("OpAccountClient://?appId=") + kAppKey +
                                          "&appSecret=" + kAppSecret + "&loginType=0");
  // On the client road no page is shown; the account only remembers that it expects a reply.
  EXPECT_EQ(root_->presentedViewController(), nullptr);
  EXPECT_TRUE(account->awaitsClientReply());

  client.answer("result=0&msg=ok&userToken=UT-9&accessToken=AT-9&openId=OID-9&userId=U1");
  ASSERT_TRUE(spinUntil([&] { return incoming.size() == 1; }));
  // The reply is handled within the call: delegate and token file are checked next without
  // spinning the loop.
  EXPECT_TRUE(account->handleOpenURL(incoming[0]));

  ASSERT_EQ(told_.auth.size(), 1u);
  // The user token is held back from the delegate and goes only to the file, there with `e07b` in
  // front: `UT-9` is stored as `e07bUT-9`. `userToken()` takes the prefix off again, so a caller
  // gets `UT-9`.
  EXPECT_FALSE(told_.auth[0]->contains("userToken"));
  EXPECT_EQ(told_.auth[0]->get("accessToken"), base::Value("AT-9"));
  base::DictionaryRef stored = tokenFile(*account);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get("userToken"), base::Value("e07bUT-9"));
  struct stat st {};
  ASSERT_EQ(::stat(account->tokenFilePath().c_str(), &st), 0);
  // Read and write for the file's owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(account->isAuthValid());
  EXPECT_EQ(account->userToken(), "UT-9");
  EXPECT_EQ(account->accessToken(), "AT-9");
  // The reply had no such field; the getter answers with an empty text.
  EXPECT_EQ(account->atExpiresIn(), "");

  // The login's response log, decrypted by the platform with every field.
  base::DictionaryRef item = logItem(1);
  EXPECT_EQ(item->get("optionAction"), base::Value("399"));
  // Code and description are the `result` and `msg` of the reply.
  EXPECT_EQ(item->get("responseCode"), base::Value("0"));
  EXPECT_EQ(item->get("responseDesc"), base::Value("ok"));
  EXPECT_EQ(item->get("thirdId"), base::Value(kAppKey));
  EXPECT_EQ(item->get("userId"), base::Value("U1"));
  EXPECT_EQ(item->get("openId"), base::Value("OID-9"));
  EXPECT_EQ(item->get("suiteType"), base::Value("4"));
  EXPECT_EQ(item->get("currentVersion"), base::Value("1.0.2"));
  EXPECT_EQ(item->get("networkType"), base::Value("WiFi"));
  EXPECT_EQ(item->get("imei"), base::Value(platform().deviceProfile->identifierForVendor()));
  EXPECT_EQ(item->get("sysVersion"),
            base::Value("ios" + platform().deviceProfile->systemVersion()));
  // The value depends on the clock, so only its length is compared.
  EXPECT_EQ(item->get("timeStamp").asString()->size(), 14u);
  for (const char* key : {"phoneModels", "appName", "appVersion"}) {
    EXPECT_TRUE(item->contains(key)) << key;
  }
  // No position was delivered and no city set in this test; the keys are then absent, not empty.
  EXPECT_FALSE(item->contains("city"));
  EXPECT_FALSE(item->contains("latitude"));
  auto uploads = operator_.calls("/api/clientSuit/uploadResponseLog.do");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].signatureValid);
  EXPECT_EQ(uploads[0].paras["itemSize"], "1");
  // The upload's own reply never reaches the delegate.
  loop().runUntilIdle();
  EXPECT_TRUE(told_.results.empty());

  // A reply nobody waits for changes nothing.
  EXPECT_FALSE(account->awaitsClientReply());
  EXPECT_FALSE(
      account->handleOpenURL(std::string("opAccount") + kAppKey + "://?result=0&userToken=EVIL"));
  EXPECT_EQ(told_.auth.size(), 1u);
  EXPECT_EQ(tokenFile(*account)->get("userToken"), base::Value("e07bUT-9"));
}

// A crash in the middle of a write leaves its temporary file beside the token file in Documents,
// where the page would list it: making the account removes it, and only it; the tokens stay.
TEST_F(OpAccountTest, TheTokenFilesLeftoversGoWhenTheClientStarts) {
  const std::filesystem::path file = platform().sandbox->documentsDirectory() / kOpAccountTokenFile;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // leftovers are planted beside it.
  std::ofstream(file, std::ios::binary) << "the archived tokens";
  portico::testing::InterruptedWrites left(file);
  // Planted before the account exists, because the sweep is part of making it.
  left.plant();
  auto account = make();
  EXPECT_EQ(account->tokenFilePath(), file);
  left.expectSwept();
  std::ifstream in(file, std::ios::binary);
  // The content is plain text and no archive, so this also shows that making an account leaves a
  // token file it could not unarchive untouched.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the archived tokens");
}

TEST_F(OpAccountTest, ReplyUrlsOfAnotherSchemeOrWithoutQueryChangeNothing) {
  testing::FakeOperatorClientApp client(platform().appRouter);
  auto account = make();
  account->authorizeLogin(true);
  ASSERT_TRUE(spinUntil([&] { return client.requests().size() == 1; }));
  // The scheme is compared with its case: `opaccount` is not `opAccount`. The second URL has the
  // right word but another key.
  EXPECT_FALSE(account->handleOpenURL(std::string("opaccount") + kAppKey + "://?result=0"));
  EXPECT_FALSE(account->handleOpenURL("opAccount999://?result=0"));
  // With the right scheme the URL is taken as the account's own and answered with true, yet
  // without a query there is no reply in it: nothing is stored and the login goes on waiting.
  EXPECT_TRUE(account->handleOpenURL(std::string("opAccount") + kAppKey + "://"));
  EXPECT_TRUE(account->handleOpenURL(std::string("opAccount") + kAppKey + "://?"));
  EXPECT_TRUE(told_.auth.empty());
  EXPECT_FALSE(std::filesystem::exists(account->tokenFilePath()));
  EXPECT_TRUE(account->awaitsClientReply());
  // Without a reply the login waits; a client reply without a token still replaces the file.
  EXPECT_TRUE(account->handleOpenURL(std::string("opAccount") + kAppKey + "://?result=7&msg=no"));
  // A non-zero `result` from the client still comes through the auth callback, with the code
  // inside, and not as a failure.
  ASSERT_EQ(told_.auth.size(), 1u);
  EXPECT_EQ(told_.auth[0]->get("result"), base::Value("7"));
  EXPECT_EQ(tokenFile(*account)->get("msg"), base::Value("no"));
}

TEST_F(OpAccountTest, NoNetworkFailsTheLoginAndTheCallsBeforeAnyRequest) {
  setNoNetwork();
  auto account = make();
  account->authorizeLogin(true);
  // The failure is reported before `authorizeLogin` returns, so there is no wait here.
  ASSERT_EQ(told_.failures.size(), 1u);
  EXPECT_EQ(told_.failures[0].domain(), "connection_error");
  EXPECT_EQ(told_.failures[0].code(), -1000);
  EXPECT_EQ(told_.failures[0].userInfo()->get("error"), base::Value("网络连接错误"));
  EXPECT_EQ(root_->presentedViewController(), nullptr);

  // Without a network no request object is made; the caller gets null, and the delegate hears the
  // failure under the caller's tag.
  EXPECT_EQ(account->requestWithURL("account/captcha.do", nullptr, "POST", true, "C"), nullptr);
  ASSERT_EQ(told_.loadFailures.size(), 1u);
  EXPECT_EQ(told_.loadFailures[0].first, "C");
  EXPECT_EQ(told_.loadFailures[0].second.code(), -1000);
  // Gives a request or a log upload that was merely put off the chance to show up at the platform.
  loop().runUntilIdle();
  EXPECT_TRUE(operator_.calls().empty());
}

TEST_F(OpAccountTest, WebLoginSignsThePageAndTakesTheCallbackRecord) {
  auto account = make();
  account->authorizeLogin(true);
  auto page = presentedPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title(), "登录");
  ASSERT_TRUE(webView_);
  ASSERT_EQ(webView_->loads().size(), 1u);
  const platform::net::URLRequest& load = *webView_->loads()[0].request;
  EXPECT_EQ(load.timeoutInterval(), 30.0);
  std::string url = load.url().absoluteString();
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(url.rfind(operator_.webURL() + "/api/clientSuit/wapLogin4third.do?", 0), 0u) << url;
  // The platform decodes the page URL as the SDK built it.
  std::map<std::string, std::string> query;
  std::string q = url.substr(url.find('?') + 1);
  // Splits by hand and leaves the values as they stand in the URL, since the signature below is
  // compared over `paras` in that form. Each piece is cut at its first `=`, so a value may hold
  // further ones.
  for (size_t start = 0; start < q.size();) {
    size_t amp = q.find('&', start);
    std::string piece = q.substr(start, amp == std::string::npos ? amp : amp - start);
    query[piece.substr(0, piece.find('='))] = piece.substr(piece.find('=') + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  EXPECT_EQ(query.size(), 6u);
  EXPECT_EQ(query["clientType"], "30301");
  EXPECT_EQ(query["format"], "redirect");
  // The signature is an HMAC-SHA1 keyed with the app secret over app key, client type, format,
  // version and `paras`, joined in this order with nothing between them. A change of order or an
  // added separator gives another signature.
  EXPECT_EQ(query["sign"],
            LoopbackOperatorPlatform::hmacSha1(
                kAppSecret, std::string(kAppKey) + "30301redirectv1.3" + query["paras"]));
  std::optional<std::string> paras = LoopbackOperatorPlatform::decrypt(query["paras"], kAppSecret);
  ASSERT_TRUE(paras);
  // Only the beginning is compared, as further fields may follow. The time stamp is the one the
  // account keeps, so it can be read back from there. `switchAble` repeats the argument of
  // `authorizeLogin`.
  EXPECT_EQ(paras->rfind("wqPass=0&timeStamp=" + account->timeStamp() +
                             "&isTryInput=true&hasAgreement=true&hideTop=true&switchAble=true",
                         0),
            0u)
      << *paras;

  // Another page loads and changes nothing; the title table.
  EXPECT_TRUE(webView_->navigate(operator_.webURL() + "/api/next.jsp",
                                 platform::NavigationType::LinkClicked));
  struct TitleCase {
    const char* title;
    const char* shown;
  };
  // A title with dashes is shown by its middle piece, one without is shown whole, and an empty one
  // falls back to the default.
  for (TitleCase c : {TitleCase{"运营商-统一登录-账号", "统一登录"}, TitleCase{"账号", "账号"},
                      TitleCase{"", "登录"}}) {
    // The answer has to be in place before the load ends, because that is when the page asks for
    // the document's title.
    webView_->answerScript("document.title", c.title);
    webView_->finishLoad();
    EXPECT_EQ(page->title(), c.shown);
  }
  EXPECT_TRUE(told_.auth.empty());

  std::string record = "result=0&accessToken=A&userToken=U";
  // The callback page is recognised by its address; its `paras` is the login record encrypted with
  // the app secret.
  EXPECT_TRUE(webView_->navigate(operator_.webURL() + "/api/oauthLoginSuitCallBack.jsp?x=1&paras=" +
                                     LoopbackOperatorPlatform::encrypt(record, kAppSecret),
                                 platform::NavigationType::Other));
  EXPECT_EQ(root_->presentedViewController(), nullptr);
  ASSERT_EQ(told_.auth.size(), 1u);
  // The record has three fields; the delegate gets two, since the user token is taken out.
  EXPECT_EQ(told_.auth[0]->count(), 2u);
  EXPECT_EQ(told_.auth[0]->get("accessToken"), base::Value("A"));
  EXPECT_EQ(tokenFile(*account)->get("userToken"), base::Value("e07bU"));
  EXPECT_EQ(logItem(1)->get("optionAction"), base::Value("399"));

  // A second login page carries the stored user token; log-out forgets it.
  account->authorizeLogin(false);
  ASSERT_TRUE(presentedPage());
  std::string second = webView_->loads()[0].request->url().absoluteString();
  // `paras=` is six characters long; the value runs from there to the next `&`.
  std::string secondParas = second.substr(second.find("paras=") + 6);
  secondParas = secondParas.substr(0, secondParas.find('&'));
  // The token is sent as `U`, without the prefix it has in the file, and `switchAble` is now false
  // as asked for in the second login.
  EXPECT_NE(LoopbackOperatorPlatform::decrypt(secondParas, kAppSecret)
                ->find("&userToken=U&switchAble=false"),
            std::string::npos);
  account->authorizeLogOut();
  EXPECT_EQ(told_.logOuts, 1);
  EXPECT_FALSE(account->isAuthValid());
  EXPECT_FALSE(std::filesystem::exists(account->tokenFilePath()));
}

TEST_F(OpAccountTest, UnreadableCallbackIsAFailureAndTheScreenCloses) {
  auto account = make();
  account->authorizeLogin(true);
  ASSERT_TRUE(presentedPage());
  // The first query has a `paras` that does not decrypt, the second has none at all. Both have to
  // end in one failure and no auth callback.
  for (const char* query : {"paras=zz", "other=1"}) {
    SCOPED_TRACE(query);
    told_.failures.clear();
    // The failure of the first pass closed the page, so the second pass opens a new one; the first
    // uses the page opened above the loop. After this line `webView_` is the view of the page that
    // is open.
    if (!presentedPage()) account->authorizeLogin(true);
    EXPECT_TRUE(webView_->navigate(operator_.webURL() + "/api/oauthLoginSuitCallBack.jsp?" + query,
                                   platform::NavigationType::Other));
    EXPECT_EQ(root_->presentedViewController(), nullptr);
    ASSERT_EQ(told_.failures.size(), 1u);
    EXPECT_EQ(told_.failures[0].domain(), kOpAccountErrorDomain);
    EXPECT_TRUE(told_.auth.empty());
  }
}

TEST_F(OpAccountTest, TheEndOfTheLoginPagesProcessFailsTheLoginAndClosesTheScreen) {
  auto account = make();
  account->authorizeLogin(true);
  ASSERT_TRUE(presentedPage());
  // Kept to show below that the ended page is not loaded again.
  size_t loads = webView_->loads().size();
  webView_->endWebProcess(platform::WebProcessEnd::ExceededMemoryLimit);
  EXPECT_EQ(root_->presentedViewController(), nullptr);
  ASSERT_EQ(told_.failures.size(), 1u);
  EXPECT_EQ(told_.failures[0].domain(), kOpAccountErrorDomain);
  EXPECT_EQ(told_.failures[0].code(), kOpAccountPageEndedCode);
  EXPECT_TRUE(told_.auth.empty());
  // Counts as a failure and not as a cancel, so the owner hears of it once. The view shows no
  // error of its own either, as the screen is already gone.
  EXPECT_EQ(told_.cancels, 0);
  EXPECT_EQ(webView_->loads().size(), loads);
  EXPECT_TRUE(webView_->shownErrors().empty());
}

TEST_F(OpAccountTest, BackGoesBackWithHistoryElseCancelsAndLoadFailuresKeepTheScreen) {
  auto account = make();
  account->authorizeLogin(true);
  auto page = presentedPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->navigationItem().leftBarButtonItem->title(), "返回");
  EXPECT_EQ(page->navigationItem().rightBarButtonItem->title(), "取消");
  // Gives the view a history, so that the back button has a page to go back to and leaves the
  // screen open.
  webView_->navigate(operator_.webURL() + "/api/next.jsp", platform::NavigationType::LinkClicked);
  ASSERT_TRUE(webView_->canGoBack());
  page->navigationItem().leftBarButtonItem->press();
  EXPECT_EQ(webView_->goBackCount(), 1);
  EXPECT_TRUE(presentedPage());

  // A load that the next navigation replaced (WebKit cancels it) is no failure; a time-out is.
  webView_->failLoad(base::Error("NSURLErrorDomain", -999));
  EXPECT_TRUE(told_.failures.empty());
  webView_->failLoad(base::Error("NSURLErrorDomain", -1001));
  ASSERT_EQ(told_.failures.size(), 1u);
  EXPECT_EQ(told_.failures[0].code(), -1001);
  EXPECT_TRUE(presentedPage());

  // Closing is left to the cancel button here: the reported time-out did not take the screen away.
  page->navigationItem().rightBarButtonItem->press();
  EXPECT_EQ(root_->presentedViewController(), nullptr);
  EXPECT_EQ(told_.cancels, 1);
  EXPECT_TRUE(told_.auth.empty());
}

// A login given up by its owner ends as the user's Cancel would, whichever road it took: the login
// page closes and says so, and a client application's late reply is taken no more.
TEST_F(OpAccountTest, CancellingTheLoginClosesThePageAndStopsWaitingForTheClient) {
  auto account = make();
  account->authorizeLogin(true);
  ASSERT_TRUE(presentedPage());
  account->cancelLogin();
  EXPECT_EQ(root_->presentedViewController(), nullptr);
  EXPECT_EQ(told_.cancels, 1);
  account->cancelLogin();  // nothing under way any more
  EXPECT_EQ(told_.cancels, 1);

  // Installed only now: the login above had to find no client application and open the page, while
  // the next one has to find it.
  testing::FakeOperatorClientApp client(platform().appRouter);
  auto byClient = make();
  byClient->authorizeLogin(true);
  ASSERT_TRUE(spinUntil([&] { return client.requests().size() == 1; }));
  ASSERT_TRUE(byClient->awaitsClientReply());
  // Cancelling ends the wait, so the reply that follows is refused as one nobody asked for.
  byClient->cancelLogin();
  EXPECT_FALSE(byClient->awaitsClientReply());
  EXPECT_FALSE(byClient->handleOpenURL(std::string("opAccount") + kAppKey + "://?result=0&msg=ok"));
  EXPECT_TRUE(told_.auth.empty());
}

TEST_F(OpAccountTest, ProfileAndApiCallsAnswerAndLogTheirActionCodes) {
  auto account = make();
  account->getUserInfoWithToken("AT-1", "GetUserInfo");
  ASSERT_TRUE(spinUntil([&] { return told_.results.size() == 1; }, std::chrono::seconds(120)));
  EXPECT_EQ(told_.results[0].first, "GetUserInfo");
  EXPECT_EQ(told_.results[0].second.asDictionary()->get("nickName"), base::Value("Lumo"));
  auto profile = operator_.calls("/api/oauth2/account/getUserInfo.do");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].request.method, "POST");
  EXPECT_EQ(profile[0].query["accessToken"], "AT-1");
  EXPECT_EQ(profile[0].query["clientId"], kAppKey);
  EXPECT_EQ(profile[0].query["version"], "v1.3");
  // A call that has no action code is logged all the same, with an empty `optionAction`.
  EXPECT_EQ(logItem(1)->get("optionAction"), base::Value(""));

  // A non-zero `result` is still a finished load: the delegate gets it as a result, and its code
  // and message go into the log, here 1201 and `busy`.
  operator_.setReply("/api/account/captcha.do", R"({"result":1201,"msg":"busy"})");
  ASSERT_TRUE(account->requestWithURL(
      "account/captcha.do", base::Dictionary::make({{"mobile", "138"}}), "POST", true, "C"));
  base::DictionaryRef item = logItem(2);
  EXPECT_EQ(item->get("optionAction"), base::Value("111"));
  EXPECT_EQ(item->get("responseCode"), base::Value("1201"));
  EXPECT_EQ(item->get("responseDesc"), base::Value("busy"));
  auto captcha = operator_.calls("/api/account/captcha.do");
  ASSERT_EQ(captcha.size(), 1u);
  EXPECT_TRUE(captcha[0].signatureValid);
  EXPECT_EQ(captcha[0].parasText, "mobile=138");
  loop().runUntilIdle();
  // Two API calls give two results, although two log uploads were answered as well; those replies
  // stay inside the account.
  EXPECT_EQ(told_.results.size(), 2u);
  // The action codes are keyed by the full URL, so calls under the points URL are found with that
  // base and not with the API's.
  EXPECT_EQ(account->urlDict().at(operator_.pointsURL() + "getUserCoin.do"), "411");
  EXPECT_EQ(account->urlDict().size(), 27u);
}

TEST_F(OpAccountTest, NavigationStyleTitlesThePageAndKeepsButtonsWithoutABackDescription) {
  auto account = make();
  // Background, title and title colour come in this order, then the back and cancel descriptions.
  account->setNavigationBarStyle("#000", "", "#fff", nullptr, nullptr);
  account->authorizeLogin(true);
  ASSERT_TRUE(presentedPage());
  EXPECT_EQ(presentedPage()->title(), "登录");  // an empty title is not applied
  // The colours reach the bar: the background as a one-point picture of it, the title's colour.
  const platform::NavigationBar& bar = presentedNavigation()->navigationBar();
  ASSERT_TRUE(bar.backgroundImagePath);
  auto picture = platform::Image::decodeFile(*bar.backgroundImagePath);
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture->pixelWidth(), 1u);
  // `#000` has one digit for each channel and no alpha, which makes the pixel opaque: 255 in the
  // last byte. The title colour uses fractions instead, so `#fff` is four times 1.
  EXPECT_EQ(picture->rgba(), (base::Bytes{0, 0, 0, 255}));
  EXPECT_EQ(bar.titleTextColor, (platform::Color{1, 1, 1, 1}));
  // Closes this page, so that the login further down can present a new one.
  presentedPage()->navigationItem().rightBarButtonItem->press();

  // Colour texts: "#RRGGBB" and "#RRGGBBAA" too; other texts colour nothing.
  struct Case {
    const char* text;
    std::optional<base::Bytes> rgba;
  };
  // The fourth pair of an eight-digit text is the alpha: `80` gives 0x80, about half. A word
  // without `#`, a text of five digits and letters that are no hex digits give no picture.
  for (const Case& c :
       {Case{"#3366cc", base::Bytes{0x33, 0x66, 0xcc, 255}},
        Case{"#11223380", base::Bytes{0x11, 0x22, 0x33, 0x80}}, Case{"red", std::nullopt},
        Case{"#12345", std::nullopt}, Case{"#ggg", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    std::optional<std::filesystem::path> file = account->imageWithColor(c.text);
    ASSERT_EQ(file.has_value(), c.rgba.has_value());
    if (file) {
      EXPECT_EQ(platform::Image::decodeFile(*file)->rgba(), *c.rgba);
    }
  }

  auto back = base::Dictionary::make({{"rect", "{{0,0},{44,44}}"}});
  account->setNavigationBarStyle(std::nullopt, "运营商登录", std::nullopt, back,
                                 base::Dictionary::make({{"fontColor", "#f00"}}));
  // Leaving out a value does not mean the same for all of them. The title of the call before stays
  // in force, while the colours set by the first call in this test are gone, as the bar checks
  // below show.
  account->setNavigationBarStyle(std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr);
  EXPECT_EQ(account->navBarTitleText(), "运营商登录");
  account->authorizeLogin(true);
  ASSERT_TRUE(presentedPage());
  EXPECT_FALSE(presentedNavigation()->navigationBar().backgroundImagePath);
  EXPECT_FALSE(presentedNavigation()->navigationBar().titleTextColor);
  EXPECT_EQ(presentedPage()->title(), "运营商登录");
  EXPECT_EQ(presentedPage()->customTitle(), "运营商登录");
  // An empty page title falls back to the custom title.
  webView_->answerScript("document.title", "");
  webView_->finishLoad();
  EXPECT_EQ(presentedPage()->title(), "运营商登录");
}

TEST_F(OpAccountTest, TheLoginPageDrawsItsButtonDescriptionsAndAGreySpinnerWhileLoading) {
  struct Case {
    const char* name;
    base::DictionaryRef back;
    base::DictionaryRef cancel;
    std::string backTitle;  // empty: an image button
    std::optional<std::string> normal, held;
    double width, height;
    std::optional<platform::Color> tint;
  };
  // A missing back description keeps the text button, whereas an empty dictionary already turns it
  // into an image button without title or image. In `rect` the second pair is the size, so `{30.5,
  // 22}` becomes width and height. `#ff8000` gives 1, 128/255, 0 and full alpha; `orange` is no
  // colour text and leaves the tint unset.
  const Case cases[] = {
      {"no descriptions", nullptr, nullptr, "返回", std::nullopt, std::nullopt, 0, 0, std::nullopt},
      {"images, frame and tint",
       base::Dictionary::make({{"rect", "{{0, 0}, {30.5, 22}}"},
                               {"normalImage", "/b/back.png"},
                               {"selectedImage", "/b/back-down.png"}}),
       base::Dictionary::make({{"fontColor", "#ff8000"}}), "", "/b/back.png", "/b/back-down.png",
       30.5, 22, platform::Color{1, 128 / 255.0, 0, 1}},
      {"an empty back description, a colour that is none", base::Dictionary::make(),
       base::Dictionary::make({{"fontColor", "orange"}}), "", std::nullopt, std::nullopt, 0, 0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account for each case, so that no style set by an earlier one carries over.
    auto account = make();
    account->setNavigationBarStyle(std::nullopt, std::nullopt, std::nullopt, c.back, c.cancel);
    account->authorizeLogin(true);
    auto page = presentedPage();
    ASSERT_TRUE(page);
    const platform::BarButtonItem& back = *page->navigationItem().leftBarButtonItem;
    EXPECT_EQ(back.title(), c.backTitle);
    // The button keeps its name even when it has no title to show.
    EXPECT_EQ(back.displayName(), "返回");
    EXPECT_EQ(back.imagePath(), c.normal);
    EXPECT_EQ(back.highlightedImagePath(), c.held);
    EXPECT_EQ(back.width(), c.width);
    EXPECT_EQ(back.height(), c.height);
    const platform::BarButtonItem& cancel = *page->navigationItem().rightBarButtonItem;
    EXPECT_EQ(cancel.title(), "取消");
    EXPECT_EQ(cancel.tintColor(), c.tint);

    // The grey spinner over the page's middle turns from the load of the login page to its end,
    // and again for a later page until it fails.
    const auto& spinner = page->activityView();
    ASSERT_TRUE(spinner);
    EXPECT_EQ(spinner->style(), platform::ActivityIndicatorViewStyle::Gray);
    EXPECT_EQ(spinner->superview(), page->view());
    EXPECT_EQ(spinner->center(), page->view()->center());
    // Already turning, since `authorizeLogin` has started the load and nothing has ended it.
    EXPECT_TRUE(spinner->isShown());
    webView_->finishLoad();
    EXPECT_FALSE(spinner->isShown());
    webView_->navigate(operator_.webURL() + "/api/next.jsp", platform::NavigationType::LinkClicked);
    EXPECT_TRUE(spinner->isShown());
    webView_->failLoad(base::Error("NSURLErrorDomain", -1001));
    EXPECT_FALSE(spinner->isShown());
    // Closes the page before the next case presents its own from the same root controller.
    page->navigationItem().rightBarButtonItem->press();
  }
}

TEST_F(OpAccountTest, TheLogCarriesAKnownPlaceAndCity) {
  auto account = make();
  account->setCheckinLocation(31.5, 121.25);
  account->setCityName("上海");
  // The arguments are action code, description and response code. The upload is asked for
  // directly, so no login or API call is needed.
  account->uploadResponseLogWithOptionAction("111", "m", "0");
  base::DictionaryRef item = logItem(1);
  EXPECT_EQ(item->get("city"), base::Value("上海"));
  // Fixed notation with six decimals: 31.5 becomes `31.500000`.
  EXPECT_EQ(item->get("latitude"), base::Value("31.500000"));
  EXPECT_EQ(item->get("longitude"), base::Value("121.250000"));
  EXPECT_EQ(item->get("optionAction"), base::Value("111"));
}

// Under a locale with a decimal comma the log still carries the place in the C form, and a button
// description's frame is still read in the C form.
TEST_F(OpAccountTest, NumbersKeepTheCFormUnderACommaLocale) {
  portico::testing::CommaLocale comma;
  ASSERT_NO_FATAL_FAILURE(comma.enter());
  auto account = make();
  account->setCheckinLocation(31.5, 121.25);
  account->uploadResponseLogWithOptionAction("111", "m", "0");
  base::DictionaryRef item = logItem(1);
  EXPECT_EQ(item->get("latitude"), base::Value("31.500000"));
  EXPECT_EQ(item->get("longitude"), base::Value("121.250000"));

  account->setNavigationBarStyle(std::nullopt, std::nullopt, std::nullopt,
                                 base::Dictionary::make({{"rect", "{{0, 0}, {30.5, 22.25}}"}}),
                                 nullptr);
  account->authorizeLogin(true);
  auto page = presentedPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->navigationItem().leftBarButtonItem->width(), 30.5);
  EXPECT_EQ(page->navigationItem().leftBarButtonItem->height(), 22.25);
  page->navigationItem().rightBarButtonItem->press();
}

// The account asks for the position whenever location services are on: whether the application
// may have it is the location service's question (it asks the user when updates start).
TEST_F(OpAccountTest, TheDevicesPositionGoesInTheLogWhenLocationServicesAreOn) {
  struct Case {
    bool enabled;
    platform::LocationAuthorizationStatus status;
    bool located;
  };
  using Status = platform::LocationAuthorizationStatus;
  // Only the switch for location services decides. An undetermined permission still leads to a
  // position, while a granted one is of no use with the services off.
  for (const Case& c :
       {Case{true, Status::AuthorizedWhenInUse, true}, Case{true, Status::AuthorizedAlways, true},
        Case{false, Status::AuthorizedAlways, false}, Case{true, Status::NotDetermined, true}}) {
    // Gives every case a number of its own in the failure output, as two of them share a status.
    SCOPED_TRACE(static_cast<int>(c.status) * 2 + c.enabled);
    // Both settings have to be in place before the account is made, because it starts asking for
    // the position then.
    location_->setLocationServicesEnabled(c.enabled);
    location_->setAuthorizationStatus(c.status);
    auto account = make();
    platform::LocationFix fix;
    fix.latitude = 31.5;
    fix.longitude = 121.25;
    location_->deliverLocation(fix);
    loop().runUntilIdle();
    // Only the first position is taken: the account stops asking.
    fix.latitude = 10;
    location_->deliverLocation(fix);
    loop().runUntilIdle();
    // The second fix had latitude 10, so finding 31.5 still there shows that it was ignored.
    EXPECT_EQ(account->checkinLocation().has_value(), c.located);
    if (c.located) {
      EXPECT_EQ(*account->checkinLocation(), std::make_pair(31.5, 121.25));
    }
    EXPECT_FALSE(account->cityName());
  }
  // The log of a located account carries the position; without a geocoder nothing names its
  // city.
  location_->setLocationServicesEnabled(true);
  location_->setAuthorizationStatus(Status::AuthorizedWhenInUse);
  auto account = make();
  loop().runUntilIdle();  // the latest fix, handed to a manager that starts
  account->uploadResponseLogWithOptionAction("111", "m", "0");
  base::DictionaryRef item = logItem(1);
  // Latitude 10 comes from the last fix delivered in the loop above; its longitude was left at
  // 121.25. Making a new account thus picks up the newest known position, and the accounts of the
  // loop, which uploaded nothing, leave this item as the first.
  EXPECT_EQ(item->get("latitude"), base::Value("10.000000"));
  EXPECT_EQ(item->get("longitude"), base::Value("121.250000"));
  EXPECT_FALSE(item->contains("city"));
}

// The pairs are joined in the dictionary's order and then encrypted with the secret. A text under
// the name `pic` stays in, since the name alone does not take a parameter out. With no parameters
// there is nothing to encrypt, and the result is empty and not an encrypted empty text.
TEST(OpAccountSigningTest, InnerSignAndParasKeepEveryPiece) {
  auto params = base::Dictionary::make({{"a", "1"}, {"pic", "p"}});
  std::optional<std::string> paras = OpAccount::getInnerParas(*params, kAppSecret);
  ASSERT_TRUE(paras);
  EXPECT_EQ(LoopbackOperatorPlatform::decrypt(*paras, kAppSecret), "a=1&pic=p");
  EXPECT_EQ(OpAccount::getInnerParas(*base::Dictionary::make(), kAppSecret), std::nullopt);
}

TEST(OpAccountQueryTest, AccountParserKeepsEmptyValues) {
  // `b=` stays as a key with an empty text, `c=x=y` is cut at its first `=` only, and the `&` at
  // the end adds no fourth key.
  base::DictionaryRef d = OpAccount::getParamValueFromUrl("a=1&b=&c=x=y&");
  EXPECT_EQ(d->keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d->get("b"), base::Value(""));
  EXPECT_EQ(d->get("c"), base::Value("x=y"));
}

}  // namespace
}  // namespace portico::sdk::account
