// One suite for every WebView implementation: the fake that other modules' tests drive must keep
// the promises WebKitGTK keeps. The WebKitGTK instances need a display (the suite runs under
// Xvfb) and skip without one.
#include "platform/webview/WebView.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/fake/FakeWebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// Generous: the first page may have to start WebKit's processes.
constexpr Duration kLimit = std::chrono::seconds(60);

// The fake, driven as a page engine would drive it: the test ends loads and posts messages.
class FakeEngine {
 public:
  static constexpr const char* kName = "Fake";
  std::string start() {
    view_ = std::make_shared<FakeWebView>();
    return {};
  }
  // Replaces the view with a new one (its process's ends counted afresh).
  void newView() { view_ = std::make_shared<FakeWebView>(); }
  WebView& webView() { return *view_; }
  // Lets the load in progress end; `finished` tells when it has.
  void completeLoad(const std::function<bool()>& finished) {
    view_->finishLoad();
    ASSERT_TRUE(finished());
  }
  void pagePosts(const std::string& name, const std::string& body) {
    (void)view_->postScriptMessage(name, body);  // an unregistered name is part of the contract
  }
  void waitFor(const std::function<bool()>& done) { ASSERT_TRUE(done()); }
  // Ends the page's process as the application can (the engine's API).
  void endProcess() { view_->endWebProcess(WebProcessEnd::TerminatedByAPI); }
  void setErrorPresenter(WebProcessErrorPresenter presenter) {
    view_->setWebProcessErrorPresenter(std::move(presenter));
  }
  // The page changes its own address to `address` (`script` is what a page runs for it).
  void pageChangesAddress(const std::string&, const std::string& address, bool newEntry) {
    view_->changeAddressInPage(address, newEntry);
  }
  // The load in progress has started (the fake starts it as it is asked for), and its request
  // has reached the server (`served`; the fake asks no server).
  void waitForStart(const std::function<bool()>& started, const std::function<bool()>&) {
    ASSERT_TRUE(started());
  }

 private:
  std::shared_ptr<FakeWebView> view_;
};

// The real engine: pages are files, and the main loop turns until WebKit has answered.
class WebKitEngine {
 public:
  static constexpr const char* kName = "WebKitGtk";
  std::string start() {
    if (!gtk_init_check(nullptr, nullptr)) return "no display";
    loop_ = GlibRunLoop::createForMainThread();
    // A page here shares the machine with other test programs and may answer late: a late
    // answer is no fault.
    WebKitGtkWebView::setScriptTimeout(std::chrono::seconds(20));
    view_ = WebKitGtkWebView::create();
    return {};
  }
  void newView() { view_ = WebKitGtkWebView::create(); }
  ~WebKitEngine() {
    view_.reset();
    loop_.reset();
    WebKitGtkWebView::setScriptTimeout(std::nullopt);
  }
  WebView& webView() { return *view_; }
  void completeLoad(const std::function<bool()>& finished) { waitFor(finished); }
  void pagePosts(const std::string& name, const std::string& body) {
    view_->evaluateJavaScript("window.webkit.messageHandlers['" + name + "'].postMessage('" + body +
                              "')");
  }
  void waitFor(const std::function<bool()>& done) {
    ASSERT_TRUE(loop_->runUntil(done, kLimit)) << "WebKit did not answer in time";
  }
  void endProcess() { webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view_->widget())); }
  void setErrorPresenter(WebProcessErrorPresenter presenter) {
    view_->setWebProcessErrorPresenter(std::move(presenter));
  }
  void pageChangesAddress(const std::string& script, const std::string& address, bool) {
    view_->evaluateJavaScript(script);
    waitFor([&] {
      std::optional<net::URLRequest> request = view_->request();
      return request && request->url().absoluteString() == address;
    });
  }
  void waitForStart(const std::function<bool()>& started, const std::function<bool()>& served) {
    waitFor([&] { return started() && served(); });
  }

 private:
  std::unique_ptr<GlibRunLoop> loop_;
  std::shared_ptr<WebKitGtkWebView> view_;
};

template <typename Engine>
class WebViewContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip = engine_.start();
    if (!skip.empty()) GTEST_SKIP() << skip;
    setDelegate();
  }

  // The delegate that records the events, on the engine's view.
  void setDelegate() {
    WebViewDelegate delegate;
    delegate.shouldStartLoadWithRequest = [this](const net::URLRequest& request,
                                                 NavigationType type) {
      NavigationFacts facts = engine_.webView().decidingNavigation();
      events_.push_back(
          "decide " + name(request) + " type " + std::to_string(static_cast<int>(type)) + " main " +
          std::to_string(facts.mainFrame) + " gesture " + std::to_string(facts.userGesture));
      return !refuseAll_;
    };
    delegate.webViewDidStartLoad = [this] { events_.push_back("start"); };
    delegate.webViewDidFinishLoad = [this] {
      events_.push_back("finish");
      ++finished_;
    };
    delegate.didFailLoadWithError = [this](const base::Error& error) {
      events_.push_back("fail " + error.localizedDescription());
    };
    delegate.didReceiveScriptMessage = [this](std::string_view handler, std::string_view body,
                                              uint64_t document) {
      messages_.push_back(std::string(handler) + ":" + std::string(body));
      posters_.push_back(document);
    };
    delegate.documentDidCommit = [this](const WebDocument& document) {
      committed_[document.id] = document;
    };
    engine_.webView().setDelegate(std::move(delegate));
  }

  // A file page named `page` in the test's folder.
  net::URLRequest pageRequest(const std::string& page) {
    std::filesystem::path path = pages_.path() / (page + ".html");
    std::ofstream(path) << "<html><body>" << page << "</body></html>";
    return net::URLRequest(net::URL::fileURLWithPath(path.string()));
  }
  // The page name of a request of pageRequest().
  static std::string name(const net::URLRequest& request) {
    return std::filesystem::path(request.url().path()).stem().string();
  }
  // Loads `page` and waits until it has finished.
  void load(const std::string& page) {
    int before = finished_;
    engine_.webView().loadRequest(pageRequest(page));
    engine_.completeLoad([&] { return finished_ > before; });
  }
  std::string shownPage() {
    std::optional<net::URLRequest> request = engine_.webView().request();
    return request ? name(*request) : "";
  }

  // A page of the test's server named `page`; the server holds the first request of a page
  // named "held..." unanswered, so that its load stays in flight.
  net::URLRequest servedPage(const std::string& page) {
    if (!serving_) {
      serving_ = true;
      server_.setHandler([this](const testing::RecordedRequest& request) {
        if (request.path().starts_with("/held") && heldOnce_.insert(request.path()).second) {
          ++held_;
          return testing::ScriptedResponse::stall();
        }
        testing::ScriptedResponse response = testing::ScriptedResponse::ok(
            "<html><body>" + request.path() + "</body></html>", "text/html");
        response.headers.emplace_back("Cache-Control", "no-store");
        return response;
      });
    }
    return net::URLRequest(*net::URL::parse(server_.url("/" + page)));
  }

  Engine engine_;
  testing::TempDir pages_;
  testing::LoopbackHttpServer server_;
  bool serving_ = false;
  std::set<std::string> heldOnce_;  // only touched on the server's thread
  std::atomic<int> held_{0};        // the requests held so far
  std::vector<std::string> events_;
  std::vector<std::string> messages_;
  std::vector<uint64_t> posters_;  // the document that posted each message
  std::map<uint64_t, WebDocument> committed_;  // the documents reported, by id
  int finished_ = 0;
  bool refuseAll_ = false;
};

class EngineNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return T::kName;
  }
};
using Engines = ::testing::Types<FakeEngine, WebKitEngine>;
TYPED_TEST_SUITE(WebViewContractTest, Engines, EngineNames);

TYPED_TEST(WebViewContractTest, AnApplicationLoadIsDecidedAsAUserGestureThenStartsAndFinishes) {
  WebView& view = this->engine_.webView();
  EXPECT_FALSE(view.request().has_value());
  this->load("first");
  EXPECT_EQ(this->events_,
            (std::vector<std::string>{"decide first type 5 main 1 gesture 1", "start", "finish"}));
  EXPECT_EQ(this->shownPage(), "first");
  EXPECT_EQ(view.request()->mainDocumentURL().absoluteString(),
            view.request()->url().absoluteString());
}

TYPED_TEST(WebViewContractTest, OutsideADecisionTheNavigationIsTopLevelWithoutAGesture) {
  NavigationFacts facts = this->engine_.webView().decidingNavigation();
  EXPECT_TRUE(facts.mainFrame);
  EXPECT_FALSE(facts.userGesture);
  this->load("first");
  facts = this->engine_.webView().decidingNavigation();
  EXPECT_TRUE(facts.mainFrame);
  EXPECT_FALSE(facts.userGesture);
}

TYPED_TEST(WebViewContractTest, ARefusedLoadStartsNothingAndKeepsThePageShown) {
  this->load("first");
  this->refuseAll_ = true;
  this->events_.clear();
  this->engine_.webView().loadRequest(this->pageRequest("second"));
  // A message handled after the refusal shows that the engine has moved on without a load.
  this->engine_.webView().addScriptMessageHandler("done");
  this->engine_.pagePosts("done", "yes");
  this->engine_.waitFor([&] { return !this->messages_.empty(); });
  EXPECT_EQ(this->events_, (std::vector<std::string>{"decide second type 5 main 1 gesture 1"}));
  EXPECT_EQ(this->shownPage(), "first");
}

TYPED_TEST(WebViewContractTest, HistoryMovesBetweenLoadedPages) {
  WebView& view = this->engine_.webView();
  EXPECT_FALSE(view.canGoBack());
  EXPECT_FALSE(view.canGoForward());
  view.goBack();  // nothing happens without history
  view.goForward();
  this->load("first");
  this->load("second");
  EXPECT_TRUE(view.canGoBack());
  EXPECT_FALSE(view.canGoForward());

  int before = this->finished_;
  view.goBack();
  this->engine_.completeLoad([&] { return this->finished_ > before; });
  EXPECT_EQ(this->shownPage(), "first");
  EXPECT_FALSE(view.canGoBack());
  EXPECT_TRUE(view.canGoForward());

  before = this->finished_;
  view.goForward();
  this->engine_.completeLoad([&] { return this->finished_ > before; });
  EXPECT_EQ(this->shownPage(), "second");
  EXPECT_TRUE(view.canGoBack());
  EXPECT_FALSE(view.canGoForward());
}

TYPED_TEST(WebViewContractTest, ScriptMessagesReachTheDelegateOnlyFromRegisteredHandlers) {
  WebView& view = this->engine_.webView();
  this->load("first");
  view.addScriptMessageHandler("bridge");
  view.addScriptMessageHandler("bridge");  // twice is once
  this->engine_.pagePosts("other", "lost");
  this->engine_.pagePosts("bridge", "one");
  this->engine_.pagePosts("bridge", "two");
  this->engine_.waitFor([&] { return this->messages_.size() >= 2; });
  EXPECT_EQ(this->messages_, (std::vector<std::string>{"bridge:one", "bridge:two"}));
}

// The page's document is known by what the engine says of it: its origin (a file page of the
// application's is "file://") and address, and a message it posts is its document's.
TYPED_TEST(WebViewContractTest, AMessageIsTheDocumentsThatPostedItWithItsOriginAndAddress) {
  WebView& view = this->engine_.webView();
  this->load("first");
  const std::string address = view.request()->url().absoluteString();
  ASSERT_EQ(this->committed_.count(view.pageDocument()), 1u);
  const WebDocument& page = this->committed_[view.pageDocument()];
  EXPECT_EQ(page.parent, 0u);
  EXPECT_EQ(page.origin, "file://");
  EXPECT_EQ(page.url, address);
  EXPECT_FALSE(page.opaque());
  view.addScriptMessageHandler("bridge");
  this->engine_.pagePosts("bridge", "one");
  this->engine_.waitFor([&] { return !this->messages_.empty(); });
  EXPECT_EQ(this->posters_, std::vector<uint64_t>{page.id});
}

TYPED_TEST(WebViewContractTest, PageSettingsStartAsThePlatformsAndKeepWhatIsSet) {
  WebView& view = this->engine_.webView();
  struct Setting {
    const char* name;
    bool initial;
    std::function<bool()> get;
    std::function<void(bool)> set;
  };
  const Setting settings[] = {
      {"scalesPageToFit", false, [&] { return view.scalesPageToFit(); },
       [&](bool on) { view.setScalesPageToFit(on); }},
      {"allowsInlineMediaPlayback", false, [&] { return view.allowsInlineMediaPlayback(); },
       [&](bool on) { view.setAllowsInlineMediaPlayback(on); }},
      {"mediaPlaybackRequiresUserAction", true,
       [&] { return view.mediaPlaybackRequiresUserAction(); },
       [&](bool on) { view.setMediaPlaybackRequiresUserAction(on); }},
      {"dataDetectorsEnabled", true, [&] { return view.dataDetectorsEnabled(); },
       [&](bool on) { view.setDataDetectorsEnabled(on); }},
      {"scrollEnabled", true, [&] { return view.scrollEnabled(); },
       [&](bool on) { view.setScrollEnabled(on); }},
      {"bounces", true, [&] { return view.bounces(); }, [&](bool on) { view.setBounces(on); }},
      {"scrollsToTop", true, [&] { return view.scrollsToTop(); },
       [&](bool on) { view.setScrollsToTop(on); }},
      {"showsScrollIndicators", true, [&] { return view.showsScrollIndicators(); },
       [&](bool on) { view.setShowsScrollIndicators(on); }},
      {"isHidden", false, [&] { return view.isHidden(); }, [&](bool on) { view.setHidden(on); }},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    EXPECT_EQ(setting.get(), setting.initial);
    setting.set(!setting.initial);
    EXPECT_EQ(setting.get(), !setting.initial);
    setting.set(setting.initial);
    EXPECT_EQ(setting.get(), setting.initial);
  }
  Rect frame{{10, 20}, {300, 400}};
  view.setFrame(frame);
  EXPECT_EQ(view.frame(), frame);
}

}  // namespace
}  // namespace portico::platform

namespace portico::platform {
namespace {

TYPED_TEST(WebViewContractTest, AfterThePagesProcessEndsThePageLoadsAgainUntilItEndsTooOften) {
  WebView& view = this->engine_.webView();
  std::vector<WebProcessEnd> shown;
  std::function<void()> tryAgain;
  this->engine_.setErrorPresenter([&](const WebProcessError& error, std::function<void()> again,
                                      std::function<void()>) -> std::unique_ptr<WithdrawableAlert> {
    shown.push_back(error.reason);
    tryAgain = std::move(again);
    return nullptr;
  });
  this->load("first");
  // Each end before the limit loads the page again: decided (as a reload the application asked
  // for), started and finished as any load.
  for (size_t end = 1; end < WebProcessRecovery::kMaxEnds; ++end) {
    SCOPED_TRACE(end);
    this->events_.clear();
    int before = this->finished_;
    this->engine_.endProcess();
    this->engine_.completeLoad([&] { return this->finished_ > before; });
    EXPECT_EQ(this->events_, (std::vector<std::string>{"decide first type 3 main 1 gesture 1",
                                                       "start", "finish"}));
    EXPECT_EQ(this->shownPage(), "first");
    EXPECT_TRUE(shown.empty());
  }
  // The last end within the window shows the error instead, and loads nothing.
  this->events_.clear();
  this->engine_.endProcess();
  this->engine_.waitFor([&] { return !shown.empty(); });
  EXPECT_EQ(shown, std::vector<WebProcessEnd>{WebProcessEnd::TerminatedByAPI});
  EXPECT_TRUE(this->events_.empty());
  // Nothing handed over meanwhile reaches a page: there is none.
  EXPECT_EQ(view.stringByEvaluatingJavaScriptFromString("1 + 1"), "");
  // Trying again loads the page, and the ends are counted afresh.
  int before = this->finished_;
  tryAgain();
  this->engine_.completeLoad([&] { return this->finished_ > before; });
  EXPECT_EQ(this->shownPage(), "first");
  before = this->finished_;
  this->engine_.endProcess();
  this->engine_.completeLoad([&] { return this->finished_ > before; });
  EXPECT_EQ(shown.size(), 1u);
}

TYPED_TEST(WebViewContractTest, ADelegateThatTakesTheEndOverGetsItAndNothingIsLoaded) {
  WebView& view = this->engine_.webView();
  this->load("first");
  std::vector<WebProcessEnd> ends;
  WebViewDelegate delegate;
  delegate.webViewDidStartLoad = [this] { this->events_.push_back("start"); };
  delegate.webContentProcessDidTerminate = [&](WebProcessEnd reason) { ends.push_back(reason); };
  view.setDelegate(std::move(delegate));
  this->events_.clear();
  this->engine_.endProcess();
  this->engine_.waitFor([&] { return !ends.empty(); });
  EXPECT_EQ(ends, std::vector<WebProcessEnd>{WebProcessEnd::TerminatedByAPI});
  // The owner's own load is what shows next.
  int before = this->finished_;
  view.setDelegate({});
  WebViewDelegate again;
  again.webViewDidFinishLoad = [this] { ++this->finished_; };
  view.setDelegate(std::move(again));
  view.loadRequest(this->pageRequest("second"));
  this->engine_.completeLoad([&] { return this->finished_ > before; });
  EXPECT_EQ(this->shownPage(), "second");
  EXPECT_TRUE(this->events_.empty());
}

TYPED_TEST(WebViewContractTest, APageThatChangedItsOwnAddressComesBackAtThatAddress) {
  struct Change {
    const char* name;
    const char* script;
    const char* suffix;
    bool newEntry;
  };
  const Change changes[] = {
      {"fragment", "location.hash = 'h2'", "#h2", true},
      {"pushState", "history.pushState({}, '', '?pushed')", "?pushed", true},
      {"replaceState", "history.replaceState({}, '', '?replaced')", "?replaced", false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // A view of its own for each, so that no end counts towards the next one's.
    this->engine_.newView();
    this->setDelegate();
    this->load(change.name);
    const std::string address =
        this->engine_.webView().request()->url().absoluteString() + change.suffix;
    this->engine_.pageChangesAddress(change.script, address, change.newEntry);
    this->events_.clear();
    int before = this->finished_;
    this->engine_.endProcess();
    this->engine_.completeLoad([&] { return this->finished_ > before; });
    // The current history entry, reloaded as the application's reload.
    EXPECT_EQ(this->events_, (std::vector<std::string>{
                                 "decide " + std::string(change.name) + " type 3 main 1 gesture 1",
                                 "start", "finish"}));
    ASSERT_TRUE(this->engine_.webView().request());
    EXPECT_EQ(this->engine_.webView().request()->url().absoluteString(), address);
  }
}

TYPED_TEST(WebViewContractTest, ALoadInFlightWhenThePagesProcessEndsIsAskedForAgain) {
  WebView& view = this->engine_.webView();
  int before = this->finished_;
  view.loadRequest(this->servedPage("first"));
  this->engine_.completeLoad([&] { return this->finished_ > before; });
  this->events_.clear();
  view.loadRequest(this->servedPage("held-second"));
  this->engine_.waitForStart([&] { return this->events_.size() == 2; },
                             [&] { return this->held_ > 0; });
  ASSERT_EQ(this->events_,
            (std::vector<std::string>{"decide held-second type 5 main 1 gesture 1", "start"}));
  // The load has not committed: the page shown is still the first.
  this->events_.clear();
  before = this->finished_;
  this->engine_.endProcess();
  this->engine_.completeLoad([&] { return this->finished_ > before; });
  EXPECT_EQ(this->events_, (std::vector<std::string>{"decide held-second type 5 main 1 gesture 1",
                                                     "start", "finish"}));
  EXPECT_EQ(this->shownPage(), "held-second");
}

}  // namespace
}  // namespace portico::platform
