/*
 * Opens web windows through ZZWebViewKit over a fake web view and checks what the window shows,
 * what commands from the page do and what a delegate hears. The fixture puts an application window
 * on screen first, so that a kit has a key window to take over and give back. A test opens a kit
 * and then plays the page through page(): it navigates, or finishes or fails a load, and the
 * callbacks write to events_ or to locals. An animated close ends when slide() moves the loop
 * forward. Tests that need other settings replace context_ before opening, since a kit takes its
 * environment from it.
 */
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"

#include <fstream>

#include "platform/net/URLError.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "tests/sdk/koko_openapi/KokoFixture.h"

namespace portico::sdk::koko_openapi {
namespace {

using platform::NavigationType;

// Records what a kit tells its delegate.
struct KitEvents {
  int finished = 0;
  std::vector<int64_t> contentErrors, networkErrors;
  std::vector<std::string> asked;
};

class ZZWebViewKitTest : public KokoFixture {
 protected:
  ZZWebViewKitTest() {
    // The application window must be key before a kit opens; the tests compare the key window with
    // it after a close.
    appWindow_ = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 568}});
    appWindow_->setRootViewController(std::make_shared<platform::ViewController>());
    appWindow_->makeKeyAndVisible(platform().application);
    // The callbacks write into events_ through this, so one delegate can serve several kits in a
    // test and their events add up in one record.
    delegate_ = std::make_shared<ZZWebViewKitDelegate>();
    delegate_->webViewKitDidFinishedWithError =
        [this](ZZWebViewKit&, const std::optional<base::Error>&) { ++events_.finished; };
    delegate_->webViewKitDidLoadWithContentError = [this](ZZWebViewKit&, const base::Error& e) {
      events_.contentErrors.push_back(e.code());
    };
    delegate_->webViewKitDidLoadWithNetworkError = [this](ZZWebViewKit&, const base::Error& e) {
      events_.networkErrors.push_back(e.code());
    };
    delegate_->webViewKitShouldStartLoadWithRequest =
        [this](ZZWebViewKit&, const platform::net::URLRequest& r, NavigationType) {
          // The first load of a page asks too, so asked starts with the address given to openKit;
          // later navigations are appended.
          events_.asked.push_back(r.url().absoluteString());
          return true;
        };
  }

  // Opens a kit with the recording delegate. The caller must keep the returned pointer, because a
  // kit that is destroyed closes its window.
  std::shared_ptr<ZZWebViewKit> openKit(const std::string& url,
                                        std::optional<std::string> title = "T") {
    auto kit = ZZWebViewKit::initWithUrl(context().webViewKitEnvironment(), url, std::move(title),
                                         delegate_);
    EXPECT_TRUE(kit->open());
    return kit;
  }
  // The newest web view. Opening a kit again makes another one, so page() then means the new page
  // and no longer the first.
  platform::FakeWebView& page() { return *webViews_.back(); }
  // Moves the loop on by 300 ms, enough for the closing slide to end; until then the kit still
  // holds its window.
  void slide() { loop().advance(std::chrono::milliseconds(300)); }

  std::shared_ptr<platform::Window> appWindow_;
  std::shared_ptr<ZZWebViewKitDelegate> delegate_;
  KitEvents events_;
};

TEST_F(ZZWebViewKitTest, OpensOverTheApplicationAndGivesTheKeyWindowBackOnClose) {
  auto kit = openKit("http://pages.koko.invalid/share?x=1", "分享");
  ASSERT_TRUE(kit->window());
  EXPECT_EQ(platform().application->keyWindow(), kit->window());
  EXPECT_EQ(kit->window()->frame(), platform::Screen::mainScreen(*device_).bounds);
  auto navigation = kit->navigationController();
  ASSERT_TRUE(navigation);
  EXPECT_EQ(navigation->topViewController(), kit->webViewController());
  EXPECT_EQ(kit->webViewController()->title(), "分享");
  auto close = kit->webViewController()->navigationItem().leftBarButtonItem;
  ASSERT_TRUE(close);
  EXPECT_EQ(close->title(), "关闭");
  EXPECT_EQ(close->style(), platform::BarButtonItemStyle::Bordered);
  // Opening starts exactly one load, and its request carries the address unchanged, query
  // included.
  ASSERT_EQ(page().loads().size(), 1u);
  const auto& request = *page().loads()[0].request;
  EXPECT_EQ(request.url().absoluteString(), "http://pages.koko.invalid/share?x=1");
  EXPECT_EQ(request.timeoutInterval(), 30);
  EXPECT_EQ(request.cachePolicy(),
            platform::net::URLRequestCachePolicy::kReloadIgnoringLocalCacheData);
  EXPECT_FALSE(navigation->isNavigationBarHidden());
  // The spinner turns while the page loads.
  auto spinner = kit->webViewController()->activityIndicatorView();
  ASSERT_TRUE(spinner);
  EXPECT_EQ(spinner->style(), platform::ActivityIndicatorViewStyle::Gray);
  EXPECT_TRUE(spinner->isAnimating());
  page().finishLoad();
  EXPECT_FALSE(spinner->isAnimating());
  EXPECT_EQ(kit->webViewController()->webTitle(), "分享");  // a given title stays

  // The close button: the delegate hears once, the window slides out and the key window returns.
  close->press();
  EXPECT_EQ(events_.finished, 1);
  EXPECT_TRUE(kit->isClosing());
  // A second close during the slide changes nothing: the window stays until the slide ends and
  // finished remains 1.
  kit->doClose();
  EXPECT_TRUE(kit->window());
  slide();
  EXPECT_FALSE(kit->window());
  EXPECT_FALSE(kit->isClosing());
  EXPECT_EQ(events_.finished, 1);
  // The key window is compared after the slide, when the kit has let its window go.
  EXPECT_EQ(platform().application->keyWindow(), appWindow_);
  kit->doClose();  // closed: nothing
  EXPECT_EQ(events_.finished, 1);
}

TEST_F(ZZWebViewKitTest, PageCommandsFromTheAllowList) {
  auto kit = openKit("http://pages.koko.invalid/");
  // Capturing starts before the first command so that the refusal further down is found in the
  // log.
  captureLog();
  // The name of the command ends in a hyphen for its one argument, which follows as a path
  // component and is percent-decoded: "Hello%20World" becomes "Hello World". The navigation itself
  // is refused, so the web view does not leave its page.
  EXPECT_FALSE(
      page().navigate("ZZWebViewKit://setNavigationTitle-/Hello%20World", NavigationType::Other));
  EXPECT_EQ(kit->webViewController()->title(), "Hello World");
  // Extra components are ignored; "完成" is the Done system button, bound to its script.
  EXPECT_FALSE(page().navigate(
      "ZZWebViewKit://setRightNavigationBarButton-bindingJS-/%E5%AE%8C%E6%88%90/done()/extra",
      NavigationType::LinkClicked));
  auto right = std::static_pointer_cast<ZZBindingBarButtonItem>(
      kit->webViewController()->navigationItem().rightBarButtonItem);
  // The static cast above does not check the type; this only catches a missing button.
  ASSERT_TRUE(right);
  EXPECT_EQ(right->systemItem(), platform::BarButtonSystemItem::Done);
  right->press();
  EXPECT_EQ(page().evaluatedScripts().back(), "done()");
  // A missing script: a button whose tap does nothing; it replaces the close button.
  page().clearEvaluatedScripts();
  // Empties the record first, since "done()" from the right button is still in it and would hide
  // whether the left button runs something.
  EXPECT_FALSE(page().navigate("zzwebviewkit://setLeftNavigationBarButton-bindingJS-/Back",
                               NavigationType::Other));
  auto left = kit->webViewController()->navigationItem().leftBarButtonItem;
  ASSERT_TRUE(left);
  EXPECT_EQ(left->title(), "Back");
  left->press();
  EXPECT_TRUE(page().evaluatedScripts().empty());
  // Two hyphens take two components in order: YES hides the bar and NO answers animated.
  EXPECT_FALSE(page().navigate("ZZWebViewKit://setNavigationBarHidden-animated-/YES/NO",
                               NavigationType::Other));
  EXPECT_TRUE(kit->navigationController()->isNavigationBarHidden());
  // Not on the list: refused and logged, nothing happens.
  EXPECT_FALSE(page().navigate("ZZWebViewKit://dealloc", NavigationType::Other));
  // Knowing a setter's name is not enough: the command has the right form but is refused because
  // the list lacks it.
  EXPECT_FALSE(page().navigate("ZZWebViewKit://setDelegate-/x", NavigationType::Other));
  EXPECT_TRUE(logged("refused the page's command dealloc"));
  EXPECT_TRUE(kit->window());
  // None of these reached the delegate; other navigations do.
  EXPECT_EQ(events_.asked, std::vector<std::string>{"http://pages.koko.invalid/"});
  // An ordinary address goes to the delegate, whose answer of true lets the navigation through.
  EXPECT_TRUE(page().navigate("http://pages.koko.invalid/next", NavigationType::LinkClicked));
  EXPECT_EQ(events_.asked.back(), "http://pages.koko.invalid/next");
  // The lower-case scheme closes the page as the close button does.
  EXPECT_FALSE(page().navigate("zzwebviewkit://onClickClose", NavigationType::Other));
  EXPECT_EQ(events_.finished, 1);
  slide();
  EXPECT_FALSE(kit->window());
  EXPECT_EQ(events_.finished, 1);
}

TEST_F(ZZWebViewKitTest, LoadErrorsAreRoutedAndNeverClose) {
  auto kit = openKit("http://pages.koko.invalid/");
  // Three failures take three ways: -999 in the URL error domain goes to the content callback, 102
  // in WebKitErrorDomain to neither callback, and -1001 in the URL error domain to the network
  // callback.
  page().failLoad(base::Error(platform::net::kURLErrorDomain, -999));
  page().failLoad(base::Error("WebKitErrorDomain", 102));
  page().failLoad(base::Error(platform::net::kURLErrorDomain, -1001));
  EXPECT_EQ(events_.contentErrors, std::vector<int64_t>{-999});
  EXPECT_EQ(events_.networkErrors, std::vector<int64_t>{-1001});
  // The window survives all three failures; closing is left to the user, the page or the caller.
  EXPECT_TRUE(kit->window());
  // The last error goes with the close.
  std::optional<base::Error> last;
  // The callback is swapped on the delegate the kit already has, so the kit must look it up when
  // it closes rather than keep the earlier one.
  delegate_->webViewKitDidFinishedWithError =
      [&last](ZZWebViewKit&, const std::optional<base::Error>& e) { last = e; };
  // Without animation the window is gone when the call returns, so no slide() is needed here.
  kit->doCloseWithNotAnimation();
  EXPECT_FALSE(kit->window());
  ASSERT_TRUE(last);
  // Of the three failures the latest, -1001, is handed over.
  EXPECT_EQ(last->code(), -1001);
}

TEST_F(ZZWebViewKitTest, ReopeningClosesAtOnceAndAKitWithoutDelegateWorks) {
  auto kit = ZZWebViewKit::initWithUrl(context().webViewKitEnvironment(),
                                       "http://pages.koko.invalid/a", std::nullopt, nullptr);
  kit->open();
  // Keeps the first window alive beyond the second open, so that its hidden state can still be
  // read.
  auto first = kit->window();
  page().finishLoad();
  kit->open();
  EXPECT_NE(kit->window(), first);
  // The old window is hidden with no slide() in between: reopening does not wait for an animation.
  EXPECT_TRUE(first->isHidden());
  EXPECT_EQ(webViews_.size(), 2u);
  // With no delegate to ask, a navigation is let through.
  EXPECT_TRUE(page().navigate("http://elsewhere.invalid/", NavigationType::LinkClicked));
  // A title read from the page when none was given.
  page().answerScript("document.title", "From the page");
  // The answer for "document.title" has to be in place before the load finishes, because that is
  // when the title is read.
  page().finishLoad();
  EXPECT_EQ(kit->webViewController()->webTitle(), "From the page");
  // Another page in the same window keeps the navigation title.
  kit->setNavigationTitle("Kept");
  // The title "B" passed here does not replace "Kept", which was set on the kit before.
  kit->loadReqURL("http://pages.koko.invalid/b", "B", nullptr);
  EXPECT_EQ(page().loads().back().request->url().absoluteString(), "http://pages.koko.invalid/b");
  EXPECT_EQ(kit->webViewController()->title(), "Kept");
  // A kit that goes away closes its window at once.
  auto window = kit->window();
  // The local pointer to the window outlives the kit, so the hidden state can be checked after the
  // kit is destroyed.
  kit.reset();
  EXPECT_TRUE(window->isHidden());
  EXPECT_EQ(platform().application->keyWindow(), appWindow_);
}

TEST_F(ZZWebViewKitTest, AWebWindowDelegateIsHeardWhileItLives) {
  auto kit = ZZWebViewKit::make(context().webViewKitEnvironment());
  // The same object seen through the KokoWebWindow interface, which uses a delegate type of its
  // own with callbacks that do not receive the kit.
  std::shared_ptr<KokoWebWindow> window = kit;
  std::vector<std::string> asked;
  std::vector<int64_t> networkErrors;
  int finished = 0;
  auto delegate = std::make_shared<KokoWebWindowDelegate>();
  delegate->shouldStartLoadWithRequest = [&asked](const platform::net::URLRequest& r,
                                                  NavigationType) {
    asked.push_back(r.url().absoluteString());
    // Refuses one path, so the test can tell an answer from this delegate from the default, which
    // allows.
    return r.url().path() != "/blocked";
  };
  delegate->didLoadWithNetworkError = [&networkErrors](const base::Error& e) {
    networkErrors.push_back(e.code());
  };
  delegate->didFinishWithError = [&finished](const std::optional<base::Error>&) { ++finished; };
  delegate->supportedInterfaceOrientations = [] { return 2u; };
  // The kit does not keep this delegate alive; the local pointer does, until the reset below.
  window->openPage("http://pages.koko.invalid/", "T", delegate);
  ASSERT_TRUE(kit->window());
  EXPECT_EQ(window->pageWebView(), kit->webViewController()->webview());
  EXPECT_FALSE(page().navigate("http://pages.koko.invalid/blocked", NavigationType::LinkClicked));
  EXPECT_EQ(asked, (std::vector<std::string>{"http://pages.koko.invalid/",
                                             "http://pages.koko.invalid/blocked"}));
  page().failLoad(base::Error(platform::net::kURLErrorDomain, -1001));
  EXPECT_EQ(networkErrors, std::vector<int64_t>{-1001});
  // The mask of 2 comes from the delegate and is passed on by the view controller.
  EXPECT_EQ(kit->webViewController()->supportedInterfaceOrientations(), 2u);

  // Once the delegate is gone the window answers as one without a delegate.
  delegate.reset();
  // The address refused above is allowed now, and asked stays at two entries because the callback
  // no longer runs.
  EXPECT_TRUE(page().navigate("http://pages.koko.invalid/blocked", NavigationType::LinkClicked));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(kit->webViewController()->supportedInterfaceOrientations(),
            platform::kInterfaceOrientationMaskAll);
  window->doClose();
  slide();
  EXPECT_FALSE(kit->window());
  // The close came after the delegate had gone, so its finish callback was not called.
  EXPECT_EQ(finished, 0);
  // After the close there is no web view to hand out, so callers of pageWebView() must expect
  // null.
  EXPECT_EQ(window->pageWebView(), nullptr);
}

TEST_F(ZZWebViewKitTest, LocalPagesHideTheBarAndLoadUnderTheWebPageBase) {
  testing::TempDir folder;
  const auto file = folder.path() / "local.html";
  std::ofstream(file) << "<p>local</p>";
  KokoOpenApiSettings settings = settingsForServer();
  settings.webPageURL = "http://pages.koko.invalid";
  // Built here with the changed settings, ahead of openKit, which takes its environment from
  // context().
  context_ = std::make_unique<KokoOpenApiContext>(services(), settings);
  auto kit = openKit("file://localhost" + file.string() + "?iface=AppInvitation&v=a%20b");
  EXPECT_TRUE(kit->navigationController()->isNavigationBarHidden());
  ASSERT_EQ(page().loads().size(), 1u);
  // The file's text is loaded as HTML instead of through a request. Its base address is webPageURL
  // with "/?" and the query of the file address, in which "%20" stays encoded.
  EXPECT_EQ(page().loads()[0].html, "<p>local</p>");
  EXPECT_EQ(page().loads()[0].baseURL.absoluteString(),
            "http://pages.koko.invalid/?iface=AppInvitation&v=a%20b");

  // An address of the local page's form that names no file here shows an empty page: a "%00"
  // does not cut the name short at another file, and another host's file is not this one's.
  std::ofstream(folder.path() / "x") << "<p>cut short</p>";
  // The second folder is named x.d because "x" already exists as a file. Both files are real, so a
  // wrongly resolved address would show their text instead of an empty page.
  std::filesystem::create_directories(folder.path() / "x.d");
  std::ofstream(folder.path() / "x.d/local.html") << "<p>elsewhere</p>";
  for (const std::string& address :
       {"file://localhost" + folder.path().string() + "/x%00/local.html?iface=AppInvitation",
        "http://localhost" + folder.path().string() + "/x.d/local.html?iface=AppInvitation"}) {
    SCOPED_TRACE(address);
    auto other = openKit(address);
    // One load with empty HTML still takes place, so the window shows a blank page and opening
    // succeeds.
    ASSERT_EQ(page().loads().size(), 1u);
    EXPECT_EQ(page().loads()[0].html, "");
  }
}

TEST_F(ZZWebViewKitTest, TheBarImageComesFromTheSettingOrTheSdkBundle) {
  std::filesystem::create_directories(bundleFolder_.path() / "ZuzurivOpenApi_IOS_Bundle.bundle");
  const auto sdkBar =
      bundleFolder_.path() / "ZuzurivOpenApi_IOS_Bundle.bundle/zuzurivSDKNavigationBar.png";
  std::ofstream(sdkBar) << "png";
  std::ofstream(bundleFolder_.path() / "bar.png") << "png";
  struct {
    // A null setting stands for a missing NavigationBar entry. The expected path is empty when the
    // bar must have no image: a missing file or a value that is not a string does not fall back to
    // the SDK's own picture.
    base::Value setting;
    std::optional<std::string> path;
  } const cases[] = {
      {base::Value(), sdkBar.string()},
      {base::Value("bar.png"), (bundleFolder_.path() / "bar.png").string()},
      {base::Value("ZuzurivOpenApi_IOS_Bundle.bundle/zuzurivSDKNavigationBar.png"),
       sdkBar.string()},
      {base::Value("missing.png"), std::nullopt},
      {base::Value(int64_t{3}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto resource = base::Dictionary::make();
    // Left out for the null case, so that the absent key is tested and not a null value under it.
    if (!c.setting.isNull()) resource->set("NavigationBar", c.setting);
    setInfo(base::Dictionary::make({{"CFBundleIdentifier", "com.portico.demo"},
                                    {"zuzurivSDKResource", base::Value(resource)}}));
    // Drops the context built from the earlier info, so that openKit works with the dictionary
    // just set. The kit of the previous round is already gone, as it lives inside the loop body.
    context_.reset();
    auto kit = openKit("http://pages.koko.invalid/");
    EXPECT_EQ(kit->navigationController()->navigationBar().backgroundImagePath, c.path)
        << c.setting.debugDescription();
  }
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
