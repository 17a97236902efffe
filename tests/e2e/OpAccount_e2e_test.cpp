// The operator account SDK's web login page on the real engine, against the operator's platform
// on loopback: the signed login page loads, titles the screen, reports no failure for a load the
// next navigation replaced, goes back a page, and its callback page closes the screen with the
// decrypted record.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/OperationQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "sdk/account/OpAccount.h"
#include "sdk/account/OpAccountAuthorizeViewController.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/LoopbackOperatorPlatform.h"

namespace portico::sdk::account {
namespace {

constexpr const char* kKey = "1000012345";
constexpr const char* kSecret = "Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e";

class OpAccountE2ETest : public testing::E2EFixture {};

TEST_F(OpAccountE2ETest, TheLoginPageSignsInOnTheRealEngine) {
  auto root = std::make_shared<platform::ViewController>();
  auto window = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 568}});
  window->setRootViewController(root);
  window->makeKeyAndVisible(platform().application);
  testing::LoopbackOperatorPlatform operatorPlatform(kKey, kSecret);
  auto logQueue = std::make_shared<platform::OperationQueue>("account log");

  OpAccountServices services;
  services.mainRunLoop = platform().mainRunLoop;
  services.sandbox = platform().sandbox;
  services.bundle = platform().bundle;
  services.deviceProfile = platform().deviceProfile;
  services.appRouter = platform().appRouter;
  services.urlLoader = platform().urlLoader;
  services.reachability = platform().reachability;
  services.webViewFactory = []() -> std::shared_ptr<platform::WebView> {
    return platform::WebKitGtkWebView::createUnprivileged();
  };
  services.logQueue = logQueue;
  services.clock = platform::Clock::system();
  services.urls.apiURL = operatorPlatform.apiURL();
  services.urls.webURL = operatorPlatform.webURL();
  services.urls.pointsURL = operatorPlatform.pointsURL();

  std::vector<base::DictionaryRef> records;
  std::vector<base::Error> failures;
  int cancels = 0;
  OpAccountDelegate delegate;
  delegate.opAccountDidAuthCallBack = [&](const base::DictionaryRef& r) { records.push_back(r); };
  delegate.authorizeViewDidCancel = [&] { ++cancels; };
  delegate.authorizeViewDidFailWithErrorInfo = [&](const base::Error& e) { failures.push_back(e); };
  auto account = OpAccount::create(services, kKey, kSecret, std::move(delegate));
  account->setRootViewController(root);
  account->authorizeLogin(true);
  std::shared_ptr<OpAccountAuthorizeViewController> page = account->authorizeViewController();
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->webView());

  // The platform checked the signature and decrypted the page parameters.
  ASSERT_TRUE(spinUntil(
      [&] { return !operatorPlatform.calls("/api/clientSuit/wapLogin4third.do").empty(); },
      "the login page"));
  auto call = operatorPlatform.calls("/api/clientSuit/wapLogin4third.do")[0];
  EXPECT_TRUE(call.signatureValid);
  EXPECT_EQ(call.paras["wqPass"], "0");
  EXPECT_EQ(call.paras["switchAble"], "true");
  ASSERT_TRUE(spinUntil([&] { return page->title() == "统一登录"; }, "the page's title"));

  // A page that never answers, replaced by a second page before it comes: the engine cancels the
  // first load, which is no failure of the login. Back: the screen stays.
  operatorPlatform.setStalled("/api/stalled.jsp");
  page->webView()->evaluateJavaScript("location.href = '/api/stalled.jsp';");
  ASSERT_TRUE(spinUntil([&] { return !operatorPlatform.calls("/api/stalled.jsp").empty(); },
                        "the stalled page"));
  page->webView()->evaluateJavaScript("document.getElementById('next').click();");
  ASSERT_TRUE(spinUntil([&] { return page->title() == "下一页"; }, "the next page"));
  EXPECT_TRUE(failures.empty()) << failures[0].code();
  page->navigationItem().leftBarButtonItem->press();
  ASSERT_TRUE(spinUntil([&] { return page->title() == "统一登录"; }, "back on the login page"));
  EXPECT_EQ(cancels, 0);
  EXPECT_TRUE(root->presentedViewController());

  // The callback page closes the screen and hands over the record.
  page->webView()->evaluateJavaScript("document.getElementById('login').click();");
  ASSERT_TRUE(spinUntil([&] { return records.size() == 1; }, "the authorization record"));
  EXPECT_EQ(records[0]->get("accessToken"), base::Value("AT-1"));
  EXPECT_FALSE(records[0]->contains("userToken"));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_TRUE(account->isAuthValid());
  EXPECT_EQ(account->userToken(), "UT-1");

  // The login's response log reaches the platform before the test ends.
  ASSERT_TRUE(spinUntil([&] { return !operatorPlatform.logItems().empty(); }, "the log"));
  logQueue->waitUntilAllOperationsAreFinished();
  spinUntil([&] { return !account->hasRunningRequests(); }, "the log upload");
  EXPECT_EQ(operatorPlatform.logItems()[0]->get("optionAction"), base::Value("399"));
}

}  // namespace
}  // namespace portico::sdk::account
