/*
 * Follows the sign-in that runs on web pages when Parley is not installed, from presenting the
 * screen to the reply at the delegate. A fake web view stands for the pages: tests navigate it,
 * and URLs in the application's own scheme come back to the API, either to load the next page or
 * to finish. Whichever way a flow ends, by a code, a cancel or a crash, the tests expect one
 * reply, a closed screen and nothing left to end. Starting a second flow is the exception, as the
 * first one then ends without a reply.
 */
#include "sdk/parley/WapAuthHandler.h"

#include "platform/ipc/AppRouter.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/webview/fake/FakeWebView.h"
#include "sdk/parley/PYApi.h"
#include "tests/sdk/stats/StatsFixture.h"

namespace portico::sdk::parley {
namespace {

namespace m = message;

class WapAuthHandlerTest : public stats::StatsFixture {
 protected:
  WapAuthHandlerTest() {
    router_ = std::make_shared<platform::AppRouter>(platform().mainRunLoop, "com.portico.demo");
    router_->setOwnURLSchemes({"py1"});
    router_->setIncomingURLHandler([this](const std::string& url, const std::string&) {
      api().handleOpenURL(url, &delegate_);
    });
    // Keeps the error code and the auth code, "-" meaning none, so a cancelled flow reads "-2 -".
    delegate_.onResp = [this](const m::BaseResp& r) {
      if (auto* auth = dynamic_cast<const m::SendAuthResp*>(&r)) {
        replies_.push_back(std::to_string(r.errCode) + " " + auth->code.value_or("-"));
      }
    };
    root_ = std::make_shared<platform::ViewController>();
  }

  // The address counts only on the call that builds the object. A test that wants another one has
  // to call this before begin(), which asks for the default.
  PYApi& api(std::optional<std::string> webAuthURL = "https://auth.test") {
    if (!api_) {
      ParleyServices services{pasteboards_, bundle_, platform().notificationCenter, clock_, device_,
                              router_,      nullptr};
      services.mainRunLoop = platform().mainRunLoop;
      // Each web view is kept as it is created, so a test can steer the page and count how many
      // were made.
      services.webViewFactory = [this] {
        auto view = std::make_shared<platform::FakeWebView>();
        webViews_.push_back(view);
        return view;
      };
      ParleySettings settings;
      settings.webAuthURL = std::move(webAuthURL);
      api_ = std::make_unique<PYApi>(std::move(services), std::move(settings));
      EXPECT_TRUE(api_->registerApp("py1"));
    }
    return *api_;
  }
  // Starts a flow and moves the fake time on by 100 ms, so that work queued or delayed within that
  // time is done before the test looks at the screen.
  bool begin(std::optional<std::string> state = "s") {
    m::SendAuthReq request;
    request.scope = "snsapi_userinfo";
    request.state = std::move(state);
    bool begun = api().sendAuthReq(&request, root_, delegate_);
    loop().advance(std::chrono::milliseconds(100));
    return begun;
  }
  // Requires that a web view has been created, since back() on an empty vector is undefined. Gives
  // an empty string when nothing was loaded or the last load had no request.
  std::string lastLoad() {
    auto& loads = webViews_.back()->loads();
    return loads.empty() || !loads.back().request ? ""
                                                  : loads.back().request->url().absoluteString();
  }
  // Null means either that no screen is open or that the page has hidden the button. Tests that
  // expect it hidden first make sure the flow is running.
  std::shared_ptr<platform::BarButtonItem> cancelButton() {
    auto screen = api().wapAuthHandler().webViewController();
    return screen ? screen->navigationItem().leftBarButtonItem : nullptr;
  }

  std::shared_ptr<platform::AppRouter> router_;
  std::unique_ptr<PYApi> api_;
  PYApiInternalDelegate delegate_;
  std::shared_ptr<platform::ViewController> root_;
  std::vector<std::shared_ptr<platform::FakeWebView>> webViews_;
  std::vector<std::string> replies_;
};

TEST_F(WapAuthHandlerTest, WithoutAnAuthorizationAddressNothingOpens) {
  // Builds the object without an address; the default that begin() passes later is then ignored.
  api(std::nullopt);
  EXPECT_FALSE(begin());
  EXPECT_FALSE(root_->presentedViewController());
}

TEST_F(WapAuthHandlerTest, TheFlowGoesFromMobileCheckToSmsToTheReply) {
  ASSERT_TRUE(begin());
  auto navigation =
      std::dynamic_pointer_cast<platform::NavigationController>(root_->presentedViewController());
  ASSERT_TRUE(navigation);
  EXPECT_EQ(navigation->topViewController()->title(), "畅聊登录");
  ASSERT_EQ(webViews_.size(), 1u);
  std::string check = lastLoad();
  ASSERT_TRUE(check.starts_with("https://auth.test/connect/mobilecheck?appid=py1&uid=")) << check;
  // The uid is made by the handler, so the test takes it from the first URL, skipping the four
  // characters of "uid=", and expects the same value in the SMS page's URL.
  std::string uid = check.substr(check.find("uid=") + 4);

  ASSERT_TRUE(cancelButton());
  EXPECT_EQ(cancelButton()->title(), "取消");
  // A page hides the cancel button by ending its URL in "#hide". The next page without it brings
  // the button back, so hiding lasts for one page and not for the flow.
  webViews_[0]->navigate("https://auth.test/page#hide", platform::NavigationType::Other);
  EXPECT_FALSE(cancelButton());
  webViews_[0]->navigate("https://auth.test/next", platform::NavigationType::Other);
  EXPECT_TRUE(cancelButton());

  // The page asks for the SMS page through the application's own scheme.
  EXPECT_FALSE(webViews_[0]->navigate("py1://wapoauth?x=1", platform::NavigationType::Other));
  loop().runUntilIdle();
  EXPECT_EQ(lastLoad(),
            "https://auth.test/connect/smsauthorize?appid=py1&redirect_uri=py1%3A%2F%2F"
            "oauth&response_type=code&scope=snsapi_userinfo&state=s&uid=" +
                uid + "&x=1");
  // Its answer closes the screen and reaches the delegate.
  EXPECT_FALSE(
      webViews_[0]->navigate("py1://oauth?code=c&state=s", platform::NavigationType::Other));
  loop().runUntilIdle();
  EXPECT_EQ(replies_, std::vector<std::string>{"0 c"});
  EXPECT_FALSE(root_->presentedViewController());
  // False shows that the flow has already ended, so there is nothing left to close.
  EXPECT_FALSE(api().wapAuthHandler().endWapAuth());
}

TEST_F(WapAuthHandlerTest, ANilStateIsWrittenAsNull) {
  // Without a state the URL gets the literal text "(null)", not an empty value. The last line
  // shows that a wapoauth URL with an empty query is refused, even while a flow is running.
  ASSERT_TRUE(begin(std::nullopt));
  EXPECT_TRUE(api().handleOpenURL("py1://wapoauth?x=1", &delegate_));
  EXPECT_NE(lastLoad().find("&state=(null)&uid="), std::string::npos) << lastLoad();
  EXPECT_FALSE(api().handleOpenURL("py1://wapoauth?", &delegate_));
}

TEST_F(WapAuthHandlerTest, CancelGivesOneMinusTwoAndASecondFlowClosesTheFirstSilently) {
  ASSERT_TRUE(begin());
  // Holding the first screen keeps it alive, so the second cannot be created at the same address
  // and the comparison below is meaningful.
  auto first = root_->presentedViewController();
  ASSERT_TRUE(begin());
  EXPECT_TRUE(replies_.empty());
  EXPECT_NE(root_->presentedViewController(), first);
  ASSERT_TRUE(cancelButton());
  cancelButton()->press();
  loop().runUntilIdle();
  // One reply for two flows: it belongs to the second, which the user cancelled, while the first
  // was closed silently.
  EXPECT_EQ(replies_, std::vector<std::string>{"-2 -"});
  EXPECT_FALSE(root_->presentedViewController());
  EXPECT_FALSE(api().wapAuthHandler().endWapAuth());
}

TEST_F(WapAuthHandlerTest, TheEndOfThePagesProcessEndsTheFlowWithAnError) {
  // The SMS page hides the cancel button: a page loaded again would hold the user there.
  ASSERT_TRUE(begin());
  webViews_[0]->navigate("https://auth.test/sms#hide", platform::NavigationType::Other);
  ASSERT_FALSE(cancelButton());
  // Counted before the crash, so that a reload after it would show as a higher number.
  size_t loads = webViews_[0]->loads().size();
  webViews_[0]->endWebProcess(platform::WebProcessEnd::Crashed);
  loop().runUntilIdle();
  EXPECT_EQ(replies_, std::vector<std::string>{"-1 -"});
  EXPECT_FALSE(root_->presentedViewController());
  EXPECT_FALSE(api().wapAuthHandler().running());
  // Nothing is loaded again, and nobody is shown an error to try again from.
  EXPECT_EQ(webViews_[0]->loads().size(), loads);
  EXPECT_TRUE(webViews_[0]->shownErrors().empty());
}

TEST_F(WapAuthHandlerTest, WithParleyInstalledTheRequestGoesToParley) {
  std::vector<std::string> opened;
  // Installing Parley is the only difference from the tests above: the same call now opens the
  // application with an auth URL, and no screen is presented.
  router_->installApp({"com.parley.app",
                       {"parley"},
                       [&](const std::string& url, const std::string&) { opened.push_back(url); }});
  ASSERT_TRUE(begin());
  EXPECT_FALSE(root_->presentedViewController());
  loop().runUntilIdle();
  EXPECT_EQ(opened,
            std::vector<std::string>{"parley://app/py1/auth/?scope=snsapi_userinfo&state=s"});
}

}  // namespace
}  // namespace portico::sdk::parley
