/*
 * Opens KWebViewController browsers on a fake platform and checks their buttons, loads, callbacks
 * and log lines. SetUp replaces the browser's web view factory, so the views it makes are kept in
 * browserViews, while a UIDriver taps buttons and reads the screen stack. A test acts through the
 * driver, the fake page or the browser itself and compares what they report. The stack holds the
 * root screen plus the open browser: a size of 2 means the browser is still up, 1 that it has
 * closed.
 */
#include "container/KWebViewController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/net/URLError.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/Window.h"
#include "tests/container/ContainerFixture.h"

namespace portico::container {
namespace {

using Names = std::vector<std::string>;
using platform::NavigationType;

class KWebViewControllerTest : public testing::ContainerFixture {
 protected:
  void SetUp() override {
    installPlatform();
    // Set before any browser is presented, because the controller takes its view from this
    // factory. The reference kept here lets a test still inspect the page after the browser has
    // closed.
    platform().browserWebViewFactory = [this]() -> std::shared_ptr<platform::WebView> {
      auto view = std::make_shared<platform::FakeWebView>();
      browserViews.push_back(view);
      return view;
    };
    window->setRootViewController(root);
    window->makeKeyAndVisible(application);
    driver = platform::UIDriver(application);
  }

  // Opens a browser as the openers do and returns its web view.
  std::shared_ptr<platform::FakeWebView> open(const std::string& url, int type) {
    browser = KWebViewController::present(root, url, type, platform());
    EXPECT_NE(browser, nullptr);
    // The newest view belongs to the browser just presented; with none made yet, null is returned
    // for the caller to check.
    return browserViews.empty() ? nullptr : browserViews.back();
  }

  Names screenButtons() {
    auto screens = driver.screens();
    return screens.empty() ? Names{} : screens.back().buttons;
  }

  std::shared_ptr<platform::Window> window =
      std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 480}});
  std::shared_ptr<platform::ViewController> root = std::make_shared<platform::ViewController>();
  std::vector<std::shared_ptr<platform::FakeWebView>> browserViews;
  std::shared_ptr<KWebViewController> browser;
  platform::UIDriver driver{nullptr};
};

TEST_F(KWebViewControllerTest, BarButtonsFollowTheLocationTypeAndTheStringsFile) {
  auto page = open("https://example.test/", 1);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(driver.screens().back().className, "KWebViewController");
  EXPECT_EQ(screenButtons(), (Names{"Goback", "Exit"}));
  EXPECT_EQ(browser->navigationItem().rightBarButtonItem->style(),
            platform::BarButtonItemStyle::Bordered);
  EXPECT_TRUE(page->scalesPageToFit());
  EXPECT_EQ(page->frame(), browser->view()->bounds());
  EXPECT_EQ(browser->view()->autoresizingMask(),
            platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  EXPECT_EQ(driver.screens().back().url, "https://example.test/");
  ASSERT_TRUE(driver.tap("Exit").ok());
  EXPECT_EQ(driver.screens().size(), 1u);

  writeText(
      "LocalResources.strings",
      R"(<plist version="1.0"><dict><key>browser_goback_title</key><string>Back &lt;b&gt;</string>)"
      R"(<key>browser_cancel_title</key><string>Close</string><key>other</key><string>x</string>)"
      R"(</dict></plist>)");
  // The strings file is read again for a new browser: the one above was titled Exit, this one
  // Close. Type 0 shows the close button alone, so the Back title appears only in the type 1
  // opening below, with its escaped angle brackets decoded.
  open("/tmp/report.html", 0);
  EXPECT_EQ(screenButtons(), Names{"Close"});  // a local file has no Back
  ASSERT_TRUE(driver.tap("Close").ok());
  open("https://example.test/", 1);
  EXPECT_EQ(screenButtons(), (Names{"Back <b>", "Close"}));
}

TEST_F(KWebViewControllerTest, BackOnTheFirstPageClosesAndCallsBackWhenAsked) {
  for (bool need : {true, false}) {
    SCOPED_TRACE(need);
    auto page = open("https://example.test/", 1);
    std::vector<std::string> closed;
    browser->initWithCallbackId("cb7", [&](const std::string& id) { closed.push_back(id); });
    // The page has no history, so Goback closes the browser in both passes; this flag alone
    // decides whether the id cb7 reaches the callback.
    browser->setNeedCloseCallback(need);
    ASSERT_TRUE(driver.tap("Goback").ok());
    EXPECT_EQ(driver.screens().size(), 1u);
    EXPECT_EQ(closed, need ? Names{"cb7"} : Names{});
    EXPECT_GE(page->stopLoadingCount(), 1);
    // An empty handler means that load events the view still sends have no way back to the closed
    // controller.
    EXPECT_FALSE(page->delegate().webViewDidStartLoad);  // detached
    EXPECT_TRUE(root->lastTransitionAnimated());
  }
}

TEST_F(KWebViewControllerTest, BackWithHistoryGoesBackAndAnyHostLoads) {
  auto page = open("https://example.test/", 1);
  // A host outside the whitelist ("ExternalHosts" is not consulted here).
  EXPECT_TRUE(page->navigate("http://elsewhere.test/next", NavigationType::LinkClicked));
  EXPECT_TRUE(page->navigate("portico://ready", NavigationType::LinkClicked));
  ASSERT_TRUE(driver.tap("Goback").ok());
  EXPECT_EQ(page->request()->url().absoluteString(), "http://elsewhere.test/next");
  browser->gofoward();
  EXPECT_EQ(page->request()->url().absoluteString(), "portico://ready");
  EXPECT_EQ(driver.screens().size(), 2u);  // still open

  browser->openSafari();
  EXPECT_EQ(desktop->opened, Names{"https://example.test/"});
}

TEST_F(KWebViewControllerTest, TheActivityIndicatorFollowsLoadsAndFailuresKeepTheBrowser) {
  auto page = open("https://example.test/", 1);
  EXPECT_TRUE(application->isNetworkActivityIndicatorVisible());
  page->finishLoad();
  EXPECT_FALSE(application->isNetworkActivityIndicatorVisible());
  page->navigate("https://example.test/b", NavigationType::LinkClicked);
  EXPECT_TRUE(application->isNetworkActivityIndicatorVisible());
  // A failed load has to switch the indicator off just as a finished one does, or it would stay on
  // with nothing loading.
  page->failLoad(platform::net::makeURLError(platform::net::kURLErrorTimedOut));
  EXPECT_FALSE(application->isNetworkActivityIndicatorVisible());
  EXPECT_EQ(driver.screens().size(), 2u);
}

TEST_F(KWebViewControllerTest, ItsLinesFollowTheLogSwitch) {
  // An unreadable strings file and no web view for the browser: two lines of the browser.
  writeText("LocalResources.strings", "not a property list");
  platform().browserWebViewFactory = nullptr;
  for (bool logOutput : {true, false}) {
    SCOPED_TRACE(logOutput);
    // The switch is rewritten before each opening and the lines are cleared after that, so the
    // count covers this pass alone.
    writeSettings(base::makeDictionary({{"LogOutput", logOutput}}));
    logLines.clear();
    KWebViewController::present(root, "https://example.test/", 1, platform());
    size_t browserLines = 0;
    for (const std::string& line : logLines) {
      if (line.starts_with("KWebViewController: ")) ++browserLines;
    }
    EXPECT_EQ(browserLines, logOutput ? 2u : 0u);
  }
}

TEST_F(KWebViewControllerTest, URLTextsAreEscapedOnce) {
  struct Case {
    const char* text;
    const char* url;
  };
  // An escape that is already valid stays, so %20 doesn't turn into %2520, while a % with no hex
  // digits after it becomes %25. A # starts the fragment of a web address but belongs to the file
  // name in a plain path, where it becomes %23.
  const Case cases[] = {
      {"https://example.test/a b?q=x y", "https://example.test/a%20b?q=x%20y"},
      {"https://example.test/\xE4\xB8\xAD", "https://example.test/%E4%B8%AD"},
      {"https://example.test/a%20b", "https://example.test/a%20b"},
      {"https://example.test/100%", "https://example.test/100%25"},
      {"https://example.test/\"<x>\"#top", "https://example.test/%22%3Cx%3E%22#top"},
      {"/tmp/Down loads/a#1.html", "file:///tmp/Down%20loads/a%231.html"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KWebViewController::escapedURLText(c.text), c.url) << c.text;
  }
  auto page = open("/tmp/report 1.html", 0);
  ASSERT_EQ(page->loads().size(), 1u);
  EXPECT_EQ(page->loads()[0].request->url().absoluteString(), "file:///tmp/report%201.html");
  auto empty = open("", 1);
  ASSERT_EQ(empty->loads().size(), 1u);
  EXPECT_EQ(empty->loads()[0].html, "");  // an empty page
}

}  // namespace
}  // namespace portico::container
