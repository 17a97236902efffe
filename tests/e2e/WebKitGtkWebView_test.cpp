// The WebKitGTK web view against the real engine: load decisions, load events, script evaluation
// and the host allow-list.

#include "platform/webview/webkitgtk/WebKitGtkWebView.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "app/LinuxPlatform.h"
#include "container/PTWhitelist.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/URLError.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/webkitgtk/ContentRules.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/SetAside.h"
#include "tests/support/SqliteSyncRecorder.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// Logging and the services it reads need the test platform.
class ContentRulesTest : public portico::testing::PlatformFixture {};

using testing::E2EFixture;

class WebKitGtkWebViewTest : public E2EFixture {
 protected:
  struct Decision {
    std::string url;
    NavigationType type;
    NavigationFacts facts;
    std::string mainDocument;
  };

  void SetUp() override {
    E2EFixture::SetUp();
    if (IsSkipped()) return;
    webView_ = WebKitGtkWebView::create();
    WebViewDelegate delegate;
    delegate.shouldStartLoadWithRequest = [this](const net::URLRequest& request,
                                                 NavigationType type) {
      decisions_.push_back({request.url().absoluteString(), type, webView_->decidingNavigation(),
                            request.mainDocumentURL().absoluteString()});
      return !refuse_ || !refuse_(request.url().absoluteString());
    };
    delegate.webViewDidStartLoad = [this] { ++started_; };
    delegate.webViewDidFinishLoad = [this] { ++finished_; };
    delegate.didFailLoadWithError = [this](const base::Error& error) {
      failures_.push_back(error);
    };
    webView_->setDelegate(std::move(delegate));
    prepare();
    // Shown in a window, as in the application (WebKit draws only what is on screen).
    window_ = std::make_shared<Window>(Rect{{0, 0}, {320, 480}});
    auto controller = std::make_shared<ViewController>();
    controller->view()->addWebView(webView_);
    window_->setRootViewController(controller);
    window_->makeKeyAndVisible(platform().application);
    base::Result<std::unique_ptr<GtkShell>> shell =
        GtkShell::create(platform().application, &WebKitGtkWebView::widgetOf);
    ASSERT_TRUE(shell.ok());
    shell_ = std::move(*shell);
    ASSERT_TRUE(shell_->show(window_, "web view").ok());
  }

  void TearDown() override {
    shell_.reset();
    window_.reset();
    webView_.reset();
    E2EFixture::TearDown();
  }

  // Called once the view is made, before it is shown.
  virtual void prepare() {}

  void loadFile(const std::filesystem::path& path) {
    webView_->loadRequest(net::URLRequest(net::URL::fileURLWithPath(path.string())));
  }

  // Loads `html` as the file page.html of a temporary folder and waits for it.
  void loadPage(std::string_view html) {
    testing::writeFile(pages_.path() / "page.html", html);
    int before = finished_;
    loadFile(pages_.path() / "page.html");
    spinUntil([&] { return finished_ > before; }, "the page load");
  }

  bool decided(std::string_view fragment, NavigationType type) const {
    for (const Decision& decision : decisions_) {
      if (decision.url.find(fragment) != std::string::npos && decision.type == type) return true;
    }
    return false;
  }

  testing::TempDir pages_;
  std::shared_ptr<WebKitGtkWebView> webView_;
  std::shared_ptr<Window> window_;
  std::unique_ptr<GtkShell> shell_;
  std::function<bool(const std::string&)> refuse_;
  std::vector<Decision> decisions_;
  std::vector<base::Error> failures_;
  int started_ = 0;
  int finished_ = 0;
};

TEST_F(WebKitGtkWebViewTest, EvaluatesScriptsSynchronouslyAsText) {
  loadPage("<html><body><p id=p>text</p></body></html>");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("document.getElementById('p').id"),
            "p");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("6 * 7"), "42");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("1 < 2"), "true");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("window.x = 'kept'; undefined"), "");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("x"), "kept");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("null"), "");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("throw new Error('no')"), "");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("'\\u00e9\\u4e2d'"),
            "\xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ(started_, 1);
  EXPECT_TRUE(failures_.empty());
  ASSERT_TRUE(webView_->request().has_value());
  EXPECT_EQ(webView_->request()->mainDocumentURL().absoluteString(),
            net::URL::fileURLWithPath((pages_.path() / "page.html").string()).absoluteString());
}

TEST_F(WebKitGtkWebViewTest, TheRequestCarriesTheUserAgentThePageWasLoadedWith) {
  testing::LoopbackHttpServer server;
  server.route("/page", testing::ScriptedResponse::ok("<html><body>x</body></html>", "text/html"));
  int before = finished_;
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server.url("/page"))));
  spinUntil([&] { return finished_ > before; }, "the page load");
  ASSERT_GE(server.requestCount(), 1u);
  std::optional<std::string> sent = server.requests().front().header("User-Agent");
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(webView_->request().has_value());
  EXPECT_EQ(webView_->request()->valueForHTTPHeaderField("User-Agent"), sent);
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("navigator.userAgent"), *sent);
}

TEST_F(WebKitGtkWebViewTest, TheNetworkActivityIndicatorTurnsInTheStatusArea) {
  const char* kName = "network-activity-indicator";
  auto spinner = [&] {
    return testing::findWidget(shell_->widget(), [&](GtkWidget* widget) {
      return gtk_widget_is_visible(widget) &&
             std::string_view(gtk_widget_get_name(widget)) == kName;
    });
  };
  EXPECT_EQ(spinner(), nullptr);
  platform().application->setNetworkActivityIndicatorVisible(true);
  spinUntil([&] { return spinner() != nullptr; }, "the indicator");
  ASSERT_TRUE(GTK_IS_SPINNER(spinner()));
  gboolean active = FALSE;
  g_object_get(spinner(), "active", &active, nullptr);
  EXPECT_TRUE(active);
  // It goes with the status bar, and when the network is no longer in use.
  platform().application->setStatusBarHidden(true);
  spinUntil([&] { return spinner() == nullptr; }, "the indicator to hide with the bar");
  platform().application->setStatusBarHidden(false);
  spinUntil([&] { return spinner() != nullptr; }, "the indicator again");
  platform().application->setNetworkActivityIndicatorVisible(false);
  spinUntil([&] { return spinner() == nullptr; }, "the indicator to go");
}

TEST_F(WebKitGtkWebViewTest, ScriptsNotWaitedForRunBeforeALaterSynchronousOne) {
  loadPage("<html><body><script>window.seen = [];</script></body></html>");
  constexpr int kWrites = 500;
  for (int i = 0; i < kWrites; ++i) {
    webView_->evaluateJavaScript("seen.push(" + std::to_string(i) + ")");
  }
  // The synchronous evaluation comes after every write, with no loop turn in between.
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("String(seen.length)"),
            std::to_string(kWrites));
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString(
                "String(seen.every(function (v, i) { return v === i; }))"),
            "true");
}

TEST_F(WebKitGtkWebViewTest, TheApplicationsWorkRunsAfterASynchronousEvaluationNeverInside) {
  loadPage("<html><body></body></html>");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> order;
  // A post, a due timer and a ready descriptor, all waiting before the evaluation starts.
  loop().post([&] { order.push_back("post"); });
  std::unique_ptr<Timer> timer =
      loop().postDelayed(Duration::zero(), [&] { order.push_back("timer"); });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  std::unique_ptr<FdWatch> watch = loop().watchFd(fds[0], kReadable, [&](unsigned) {
    order.push_back("watch");
    watch->cancel();
  });
  // The page takes its time to answer.
  order.push_back("evaluated " + webView_->stringByEvaluatingJavaScriptFromString(
                                     "var start = Date.now();"
                                     "while (Date.now() - start < 20) {}"
                                     "'late'"));
  spinUntil([&] { return order.size() == 4; }, "the waiting work");
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "evaluated late");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(WebKitGtkWebViewTest, TellsTheLoadDecisionWhichFrameNavigates) {
  testing::writeFile(pages_.path() / "frame.html", "<html><body>frame</body></html>");
  testing::writeFile(pages_.path() / "next.html", "<html><body>next</body></html>");
  // The page's own script, without the user: a frame in the page, then, once loaded, the page
  // sends itself elsewhere (refused, so that the page stays).
  refuse_ = [](const std::string& url) { return url.find("next.html") != std::string::npos; };
  loadPage(
      "<html><body><iframe src='frame.html'></iframe><script>"
      "window.addEventListener('load', function () {"
      "  setTimeout(function () { location.href = 'next.html'; }, 0); });"
      "</script></body></html>");
  const std::string page =
      net::URL::fileURLWithPath((pages_.path() / "page.html").string()).absoluteString();
  auto decision = [&](std::string_view fragment) -> const Decision* {
    for (const Decision& d : decisions_) {
      if (d.url.find(fragment) != std::string::npos) return &d;
    }
    return nullptr;
  };
  spinUntil([&] { return decision("next.html") != nullptr; }, "the page's load decision");
  const Decision* frame = decision("frame.html");
  ASSERT_NE(frame, nullptr);
  EXPECT_FALSE(frame->facts.mainFrame);
  EXPECT_FALSE(frame->facts.userGesture);
  EXPECT_EQ(frame->mainDocument, page);
  const Decision* next = decision("next.html");
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->facts.mainFrame);
  EXPECT_FALSE(next->facts.userGesture);
  EXPECT_EQ(next->mainDocument, next->url);
  // The page itself was the application's load.
  const Decision* first = decision("page.html");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->facts.mainFrame);
  EXPECT_TRUE(first->facts.userGesture);
  // Outside a decision nothing is claimed.
  EXPECT_TRUE(webView_->decidingNavigation().mainFrame);
  EXPECT_FALSE(webView_->decidingNavigation().userGesture);
}

TEST_F(WebKitGtkWebViewTest, AFailingScriptNotWaitedForStopsNoOther) {
  loadPage("<html><body><script>window.seen = [];</script></body></html>");
  // Scripts known to parse go with the others; the one that does not parse still fails alone.
  webView_->evaluateJavaScript("seen.push(1)", ScriptSyntax::Valid);
  webView_->evaluateJavaScript("throw new Error('thrown')", ScriptSyntax::Valid);
  webView_->evaluateJavaScript("seen.push(2)");
  webView_->evaluateJavaScript("seen.push(3");  // does not parse
  webView_->evaluateJavaScript("var declared = 4; seen.push(declared)", ScriptSyntax::Valid);
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("seen.join(',') + ' ' + declared"),
            "1,2,4 4");
  // A batch of scripts that are all known to parse goes unchecked, an exception stopping none.
  webView_->evaluateJavaScript("seen.push(5)", ScriptSyntax::Valid);
  webView_->evaluateJavaScript("throw new Error('thrown')", ScriptSyntax::Valid);
  webView_->evaluateJavaScript("seen.push(6)", ScriptSyntax::Valid);
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("seen.join(',')"), "1,2,4,5,6");
}

// A page that posts to the handler "h" and runs the scripts of its answers, each on its own, as
// the bridge's page does.
constexpr const char* kAnsweredPage = R"(<html><body><script>
  window.seen = [];
  function post(body) {
    window.webkit.messageHandlers.h.postMessage(body).then(function (scripts) {
      (scripts || []).forEach(function (script) {
        try { (0, eval)(script); } catch (e) {}
      });
    });
  }
</script></body></html>)";

TEST_F(WebKitGtkWebViewTest, ScriptsWrittenWhileAMessageIsHeardKeepTheirOrderWithEverythingElse) {
  // Each message's scripts, handed over while the delegate hears it; a synchronous evaluation in
  // between must see the ones before it.
  std::vector<std::string> heard;
  std::string seenInside;
  WebViewDelegate delegate;
  delegate.webViewDidFinishLoad = [this] { ++finished_; };
  delegate.didReceiveScriptMessage = [&](std::string_view name, std::string_view body) {
    EXPECT_EQ(name, "h");
    heard.emplace_back(body);
    webView_->evaluateJavaScript("seen.push('" + std::string(body) + "1')");
    webView_->evaluateJavaScript("seen.push('" + std::string(body) + "2'", ScriptSyntax::Unchecked);
    if (body == "a") seenInside = webView_->stringByEvaluatingJavaScriptFromString("seen.join()");
    webView_->evaluateJavaScript("seen.push('" + std::string(body) + "3')", ScriptSyntax::Valid);
  };
  webView_->setDelegate(std::move(delegate));
  webView_->addScriptMessageHandler("h", MessageAnswer::Scripts);
  loadPage(kAnsweredPage);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    heard.clear();
    webView_->stringByEvaluatingJavaScriptFromString("seen = []; post('a'); post('b'); 0");
    spinUntil([&] { return heard.size() == 2; }, "the messages");
    // Written right after the answers have gone, without a turn of the loop: each script reaches
    // the page once, after the answers' scripts and before the evaluation that follows.
    webView_->evaluateJavaScript("seen.push('after')");
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("seen.join()"), "a1,a3,b1,b3,after");
    EXPECT_EQ(seenInside, "a1");
    // A script written in a later turn comes after them too, once.
    bool written = false;
    loop().post([&] {
      webView_->evaluateJavaScript("seen.push('later')");
      written = true;
    });
    spinUntil([&] { return written; }, "the later script");
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("seen.join()"),
              "a1,a3,b1,b3,after,later");
  }
}

TEST_F(WebKitGtkWebViewTest, AnAnswerCarriesTheScriptsOfWhatTheDelegatePostedMeanwhile) {
  // A plug-in that answers a call on the loop's next turn: its script travels in the answer, as
  // do the scripts written while the message was heard, each as it was handed over (a script that
  // does not parse fails alone). Work posted after the answer has gone is evaluated on its own.
  std::vector<std::string> heard;
  bool written = false;
  WebViewDelegate delegate;
  delegate.webViewDidFinishLoad = [this] { ++finished_; };
  delegate.didReceiveScriptMessage = [&](std::string_view, std::string_view body) {
    heard.emplace_back(body);
    std::string name(body);
    webView_->evaluateJavaScript("seen.push('" + name + "1')", ScriptSyntax::Valid);
    webView_->evaluateJavaScript("seen.push('" + name + "2'", ScriptSyntax::Unchecked);
    loop().post([this, name, &written] {
      webView_->evaluateJavaScript("seen.push('" + name + "3')");
      loop().post([this, name, &written] {
        webView_->evaluateJavaScript("seen.push('" + name + "4')");
        written = true;
      });
    });
  };
  webView_->setDelegate(std::move(delegate));
  webView_->addScriptMessageHandler("h", MessageAnswer::Scripts);
  loadPage(R"(<html><body><script>
  window.seen = [];
  window.answers = [];
  function post(body) {
    window.webkit.messageHandlers.h.postMessage(body).then(function (scripts) {
      answers.push(JSON.stringify(scripts));
      (scripts || []).forEach(function (script) {
        try { (0, eval)(script); } catch (e) {}
      });
    });
  }
</script></body></html>)");
  webView_->stringByEvaluatingJavaScriptFromString("post('a'); 0");
  // Nothing is asked of the page meanwhile: a synchronous evaluation sends the answer at once.
  spinUntil([&] { return written; }, "the posted work");
  EXPECT_EQ(heard.size(), 1u);
  spinUntil(
      [&] { return webView_->stringByEvaluatingJavaScriptFromString("seen.join()") == "a1,a3,a4"; },
      "the scripts");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("answers.join(' ')"),
            R"js(["seen.push('a1')","seen.push('a2'","seen.push('a3')"])js");
}

TEST_F(WebKitGtkWebViewTest, ReportsNavigationTypesToTheLoadDecision) {
  testing::writeFile(pages_.path() / "next.html", "<html><body>next</body></html>");
  loadPage(
      "<html><body><a id=link href='next.html#link'>next</a>"
      "<form id=form action='next.html'><input name=q value=1></form></body></html>");
  EXPECT_TRUE(decided("page.html", NavigationType::Other));

  // Every navigation below is refused, so the page stays and the next one can start from it.
  refuse_ = [](const std::string& url) { return url.find("next.html") != std::string::npos; };
  struct Case {
    const char* script;
    const char* fragment;
    NavigationType type;
  };
  const Case cases[] = {
      {"document.getElementById('link').click()", "next.html#link", NavigationType::LinkClicked},
      {"document.getElementById('form').submit()", "next.html?q=1", NavigationType::FormSubmitted},
      {"location.href = 'next.html#script'", "next.html#script", NavigationType::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    webView_->stringByEvaluatingJavaScriptFromString(c.script);
    spinUntil([&] { return decided(c.fragment, c.type); }, c.fragment);
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("document.body.textContent"),
              "next");  // the link's text: still the first page
  }

  refuse_ = nullptr;
  webView_->reload();
  spinUntil([&] { return decided("page.html", NavigationType::Reload); }, "the reload decision");
  EXPECT_TRUE(failures_.empty());
}

TEST_F(WebKitGtkWebViewTest, ARefusedNavigationLoadsNothing) {
  testing::LoopbackHttpServer server;
  server.route("/page", testing::ScriptedResponse::ok("<html>remote</html>", "text/html"));
  refuse_ = [](const std::string&) { return true; };
  int before = started_;
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server.url("/page"))));
  spinUntil([&] { return !decisions_.empty(); }, "the load decision");
  // The decision has been made; a load that is still coming would start before this page does.
  refuse_ = nullptr;
  loadPage("<html><body>local</body></html>");
  EXPECT_EQ(started_, before + 1);
  EXPECT_EQ(server.requestCount(), 0u);
}

// A load refused in its own load decision never began: no time-out is reported for it, also
// when the time-out passes while the decision is still coming (a 1 ms one may, on a slow machine).
TEST_F(WebKitGtkWebViewTest, ARefusedLoadReportsNoTimeOut) {
  testing::LoopbackHttpServer server;
  refuse_ = [](const std::string&) { return true; };
  for (double interval : {0.5, 0.001}) {
    SCOPED_TRACE(interval);
    decisions_.clear();
    net::URLRequest request(*net::URL::parse(server.url("/page")));
    request.setTimeoutInterval(interval);
    webView_->loadRequest(request);
    spinUntil([&] { return !decisions_.empty(); }, "the load decision");
    (void)loop().runUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_TRUE(failures_.empty());
  }
  EXPECT_EQ(started_, 0);
  EXPECT_EQ(server.requestCount(), 0u);
}

// A load that runs out of time reports exactly one failure, the time-out, whichever of WebKit's
// signals the time-out comes between: while the load decision is coming, as the load is allowed,
// after the web process has started the load but before WebKit has said so here, or while it
// runs.
TEST_F(WebKitGtkWebViewTest, ALoadPastItsTimeOutFailsWithTheTimeOutError) {
  testing::LoopbackHttpServer server;
  server.route("/slow", testing::ScriptedResponse::stall());
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    double interval;
    // The decision keeps the main loop this long before it allows the load: the time-out is due
    // the moment the load is allowed.
    milliseconds holdBefore;
    // The main loop is kept this long right after the load is allowed: the web process starts
    // the load meanwhile, and the time-out, due by then, runs before WebKit's word of the start.
    milliseconds holdAfter;
  } cases[] = {
      {"during the decision", 0.001, milliseconds(0), milliseconds(0)},
      {"as the load is allowed", 0.05, milliseconds(150), milliseconds(0)},
      {"before WebKit says the load started", 0.2, milliseconds(0), milliseconds(600)},
      {"while the load runs", 0.3, milliseconds(0), milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failures_.clear();
    finished_ = 0;
    refuse_ = [this, &c](const std::string&) {
      // Holding the main loop is the point here: no event could stand in for it.
      std::this_thread::sleep_for(c.holdBefore);
      if (c.holdAfter.count() > 0) {
        loop().post([hold = c.holdAfter] { std::this_thread::sleep_for(hold); });
      }
      return false;
    };
    net::URLRequest request(*net::URL::parse(server.url("/slow")));
    request.setTimeoutInterval(c.interval);
    webView_->loadRequest(request);
    spinUntil([&] { return !failures_.empty(); }, "the time-out");
    refuse_ = nullptr;
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].domain(), net::kURLErrorDomain);
    EXPECT_EQ(failures_[0].code(), net::kURLErrorTimedOut);
    // What WebKit still says of the stopped load comes before the next page has loaded: it is
    // not reported, and the next page's load is reported as it happens.
    loadPage("<html><body>after</body></html>");
    EXPECT_EQ(failures_.size(), 1u);
    EXPECT_EQ(finished_, 1);
  }
}

TEST_F(WebKitGtkWebViewTest, AFailedLoadReportsOnlyTheFailure) {
  webView_->loadRequest(net::URLRequest(
      *net::URL::parse("http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + "/")));
  spinUntil([&] { return !failures_.empty(); }, "the failure");
  EXPECT_EQ(failures_[0].domain(), net::kURLErrorDomain);
  EXPECT_EQ(failures_[0].code(), net::kURLErrorCannotConnectToHost);
  loadPage("<html><body>after</body></html>");
  EXPECT_EQ(finished_, 1);  // only the page after it
  EXPECT_EQ(failures_.size(), 1u);
}

// The owner may let the web view go from inside its own callbacks: at the end of a load, and at a
// time-out (where the web view still has to stop the load).
TEST_F(WebKitGtkWebViewTest, ADelegateMayReleaseTheWebViewFromItsCallbacks) {
  testing::LoopbackHttpServer server;
  server.route("/slow", testing::ScriptedResponse::stall());
  testing::writeFile(pages_.path() / "page.html", "<html><body>page</body></html>");
  for (bool timeOut : {false, true}) {
    SCOPED_TRACE(timeOut ? "time-out" : "finish");
    std::shared_ptr<WebKitGtkWebView> other = WebKitGtkWebView::create();
    bool released = false;
    WebViewDelegate delegate;
    auto release = [&other, &released] {
      other.reset();
      released = true;
    };
    delegate.webViewDidFinishLoad = release;
    delegate.didFailLoadWithError = [release](const base::Error&) { release(); };
    other->setDelegate(std::move(delegate));
    net::URLRequest request(
        timeOut ? *net::URL::parse(server.url("/slow"))
                : net::URL::fileURLWithPath((pages_.path() / "page.html").string()));
    request.setTimeoutInterval(1.0);
    other->loadRequest(request);
    spinUntil([&] { return released; }, "the release");
    EXPECT_EQ(other, nullptr);
  }
}

// A view made with storage folders keeps its pages' data there, and a page's localStorage works.
TEST_F(WebKitGtkWebViewTest, KeepsPageStorageInTheFoldersItWasGiven) {
  const std::filesystem::path local = home() / "Library" / "Caches" / "local";
  const std::filesystem::path databases = home() / "Library" / "Caches" / "db";
  EXPECT_EQ(WebKitGtkWebView::create({{}, databases})->dataDirectory(), databases);
  std::shared_ptr<WebKitGtkWebView> view = WebKitGtkWebView::create({local, databases});
  EXPECT_EQ(view->dataDirectory(), local);
  EXPECT_NE(webView_->dataDirectory(), local);  // the default view keeps WebKit's own
  testing::writeFile(pages_.path() / "store.html", "<html><body>store</body></html>");
  bool loaded = false;
  WebViewDelegate delegate;
  delegate.webViewDidFinishLoad = [&loaded] { loaded = true; };
  view->setDelegate(std::move(delegate));
  view->loadRequest(
      net::URLRequest(net::URL::fileURLWithPath((pages_.path() / "store.html").string())));
  spinUntil([&] { return loaded; }, "the page");
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString(
                "localStorage.setItem('k', 'v'); localStorage.getItem('k')"),
            "v");
}

TEST_F(WebKitGtkWebViewTest, MapsTheMediaFlagsToWebKitSettings) {
  EXPECT_FALSE(webView_->allowsInlineMediaPlayback());
  EXPECT_TRUE(webView_->mediaPlaybackRequiresUserAction());
  webView_->setAllowsInlineMediaPlayback(true);
  webView_->setMediaPlaybackRequiresUserAction(false);
  EXPECT_TRUE(webView_->allowsInlineMediaPlayback());
  EXPECT_FALSE(webView_->mediaPlaybackRequiresUserAction());
  webView_->setHidden(true);
  EXPECT_TRUE(webView_->isHidden());
  webView_->setFrame(Rect{{0, 0}, {320, 480}});
  EXPECT_EQ(webView_->frame(), (Rect{{0, 0}, {320, 480}}));
}

// Hands the web view's widget what GTK hands it for a turn of the mouse wheel (down, at `x`, `y`
// in the widget) or a key press and release (`keyval`).
GdkEvent* newEvent(GtkWidget* widget, GdkEventType type, GdkDevice* (*device)(GdkSeat*)) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return nullptr;
  GdkEvent* event = gdk_event_new(type);
  event->any.window = GDK_WINDOW(g_object_ref(window));
  event->any.send_event = TRUE;
  gdk_event_set_device(event, device(gdk_display_get_default_seat(gdk_window_get_display(window))));
  return event;
}

void sendWheel(GtkWidget* widget, double x, double y) {
  GdkEvent* event = newEvent(widget, GDK_SCROLL, &gdk_seat_get_pointer);
  ASSERT_NE(event, nullptr);
  event->scroll.x = x;
  event->scroll.y = y;
  event->scroll.direction = GDK_SCROLL_DOWN;
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

void sendKey(GtkWidget* widget, guint keyval) {
  guint16 keycode = 0;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(widget)),
                                        keyval, &keys, &count)) {
    keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
  }
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = newEvent(widget, type, &gdk_seat_get_keyboard);
    ASSERT_NE(event, nullptr);
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

// A page far taller than the view, with a scrolling element of its own at its top; it counts
// the keys pressed and the wheel turns in it.
constexpr const char* kTallPage =
    "<!doctype html><html><body style='margin:0'>"
    "<div id=inner style='height:200px; overflow:auto'><div style='height:3000px'></div></div>"
    "<div style='height:6000px'></div>"
    "<script>"
    "window.inputs = 0;"
    "addEventListener('keydown', function () { ++inputs; });"
    "addEventListener('wheel', function () { ++inputs; }, {passive: true});"
    "</script></body></html>";

TEST_F(WebKitGtkWebViewTest, WithScrollingOffOnlyThePagesElementsAndScriptsScrollIt) {
  GtkWidget* widget = webView_->widget();
  struct Input {
    const char* name;
    std::function<void()> send;
    int from;  // where the page stands before
  };
  const Input inputs[] = {
      {"the wheel over the page", [&] { sendWheel(widget, 160, 400); }, 0},
      {"Page Down", [&] { sendKey(widget, GDK_KEY_Page_Down); }, 0},
      {"space", [&] { sendKey(widget, GDK_KEY_space); }, 0},
      {"the down arrow", [&] { sendKey(widget, GDK_KEY_Down); }, 0},
      {"End", [&] { sendKey(widget, GDK_KEY_End); }, 0},
      {"Home", [&] { sendKey(widget, GDK_KEY_Home); }, 500},
  };
  auto drawTwice = [&] {
    webView_->evaluateJavaScript(
        "window.drawn = false;"
        "requestAnimationFrame(function () {"
        "  requestAnimationFrame(function () { drawn = true; });"
        "});");
    evaluateUntil(*webView_, "String(drawn)", "true");
  };
  // The page stands at `y`, drawn there (WebKit hands the page the wheel turns it was drawn to
  // hear).
  auto scrollTo = [&](int y) {
    std::string at = std::to_string(y);
    webView_->evaluateJavaScript("scrollTo(0, " + at + "); inputs = 0;");
    evaluateUntil(*webView_, "String(scrollY)", at);
    drawTwice();
  };
  // The view is done with the input once the page has seen it and has drawn twice since: a scroll
  // the input started has moved the page by then.
  auto settle = [&] {
    evaluateUntil(*webView_, "String(inputs)", "1");
    drawTwice();
  };

  webView_->setScrollEnabled(false);
  loadPage(kTallPage);
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    scrollTo(input.from);
    input.send();
    settle();
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("String(scrollY)"),
              std::to_string(input.from));
  }
  // The page's own element scrolls under the wheel, and its scripts scroll the page.
  scrollTo(0);
  sendWheel(widget, 160, 100);
  evaluateUntil(*webView_, "String(inner.scrollTop > 0)", "true");
  webView_->evaluateJavaScript("document.scrollingElement.scrollTop = 700;");
  evaluateUntil(*webView_, "String(scrollY)", "700");

  // Scrolling on again, the page shown scrolls under each of them.
  webView_->setScrollEnabled(true);
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    scrollTo(input.from);
    input.send();
    evaluateUntil(*webView_, "String(scrollY != " + std::to_string(input.from) + ")", "true");
  }
}

// Each flag turned off is style on the top document's root; the page's frames keep their own.
TEST_F(WebKitGtkWebViewTest, TheScrollFlagsStyleTheRootOfTheTopDocumentOnly) {
  loadPage(
      "<html><body><iframe srcdoc='<p>frame</p>'></iframe>"
      "<script>"
      "function rootStyle(document) {"
      "  var style = getComputedStyle(document.documentElement);"
      "  return [style.overflowY, style.overscrollBehaviorY, style.scrollbarWidth].join(' ');"
      "}"
      "</script></body></html>");
  evaluateUntil(*webView_, "String(frames[0].document.readyState)", "complete");
  struct Case {
    bool scroll;
    bool bounce;
    bool indicators;
    const char* root;  // overflow, overscroll behaviour and scroll-bar width of the root
  };
  const Case cases[] = {
      {false, true, true, "hidden auto auto"},  {true, false, true, "visible none auto"},
      {true, true, false, "visible auto none"}, {false, false, false, "hidden none none"},
      {true, true, true, "visible auto auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    webView_->setScrollEnabled(c.scroll);
    webView_->setBounces(c.bounce);
    webView_->setShowsScrollIndicators(c.indicators);
    evaluateUntil(*webView_, "rootStyle(document)", c.root);
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("rootStyle(frames[0].document)"),
              "visible auto auto");
  }
}

// A host pattern WebKit cannot take as a filter (not ASCII) does not cost the web view its list.
TEST_F(WebKitGtkWebViewTest, CompilesTheHostListWhateverThePatterns) {
  testing::TempDir store;
  base::Status restricted = webView_->restrictHosts(
      {.allowAll = false, .patterns = {"\xe4\xbe\x8b.test", "localhost:8080", "127.0.0.1"}},
      store.path());
  EXPECT_TRUE(restricted.ok()) << restricted.error().localizedDescription();
}

TEST_F(WebKitGtkWebViewTest, WritesAPictureOfThePage) {
  loadPage("<html><body style='background:#08f'>picture</body></html>");
  std::filesystem::path picture = pages_.path() / "shot.png";
  base::Status written = webView_->writeSnapshotPNG(picture);
  ASSERT_TRUE(written.ok()) << written.error().localizedDescription();
  std::ifstream in(picture, std::ios::binary);
  std::string signature(8, '\0');
  in.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
}

// The content rules must agree with the container's whitelist, host by host; the rules are
// checked here with ECMAScript expressions, case-insensitive like WebKit's URL filters.
TEST_F(ContentRulesTest, AllowExactlyTheHostsTheWhitelistAllows) {
  struct Case {
    const char* pattern;
    std::vector<const char*> hosts;
  };
  const Case cases[] = {
      {"*.site.test",
       {"site.test", "a.b.site.test", "badsite.test", "site.test.evil", "SITE.test"}},
      {"site.*", {"site.com", "site.de", "site.xyz", "site.museum", "site.com.evil", "xsite.com"}},
      {"host.site.test", {"host.site.test", "hostxsite.test", "a.host.site.test", "host.site.te"}},
      {"127.0.0.1", {"127.0.0.1", "127.0.0.10", "127.0.0.1.evil", "127a0a0a1"}},
      {"a*.test", {"a.test", "abc.test", "b.test", "a.test.evil"}},
      // Characters that never stand in a host: the whitelist matches no host with them.
      {"localhost:8080", {"localhost"}},
      {"user@host.test", {"host.test", "user@host.test"}},
      {"host.test/path", {"host.test"}},
      {"*:8080", {"localhost", "a.test"}},
  };
  auto allowedByRules = [](const std::vector<std::string>& filters, const std::string& url) {
    for (const std::string& filter : filters) {
      if (std::regex_search(url, std::regex(filter, std::regex::ECMAScript | std::regex::icase))) {
        return true;
      }
    }
    return false;
  };
  for (const Case& c : cases) {
    std::vector<std::string> filters = urlFiltersForHostPattern(c.pattern);
    container::PTWhitelist whitelist(base::Array::make({base::Value(c.pattern)}));
    for (const char* host : c.hosts) {
      std::string url = std::string("http://") + host + ":8080/path?q=1";
      SCOPED_TRACE(std::string(c.pattern) + " / " + url);
      EXPECT_EQ(allowedByRules(filters, url), whitelist.URLIsAllowed(*net::URL::parse(url)));
    }
  }
  // User information never passes for the host; a host without a port or path ends at "/".
  std::vector<std::string> filters = urlFiltersForHostPattern("127.0.0.1");
  EXPECT_FALSE(allowedByRules(filters, "http://127.0.0.1:80@evil.test/"));
  EXPECT_FALSE(allowedByRules(filters, "http://127.0.0.1@evil.test/"));
  EXPECT_TRUE(allowedByRules(filters, "http://user:pw@127.0.0.1/"));
  EXPECT_TRUE(allowedByRules(filters, "HTTPS://127.0.0.1/"));
  // WebKit takes only ASCII filters: a pattern with other characters gives none.
  EXPECT_TRUE(urlFiltersForHostPattern("\xe4\xbe\x8b.test").empty());
  // Expression characters in a pattern are literal.
  EXPECT_FALSE(allowedByRules(urlFiltersForHostPattern("we(ird)|x"), "http://weird/"));
  EXPECT_FALSE(allowedByRules(urlFiltersForHostPattern("a.test"), "http://axtest/"));
}

TEST_F(ContentRulesTest, BlockTheGovernedSchemesUnlessAllHostsAreAllowed) {
  EXPECT_EQ(contentRulesForHosts({.allowAll = true, .patterns = {}}), "");
  EXPECT_EQ(contentRulesForHosts({.allowAll = false, .patterns = {"a.test", "*"}}), "");
  std::string none = contentRulesForHosts({});
  EXPECT_EQ(none, R"([{"trigger":{"url-filter":"^https?://"},"action":{"type":"block"}},)"
                  R"({"trigger":{"url-filter":"^ftps?://"},"action":{"type":"block"}}])");
  std::string one = contentRulesForHosts({.allowAll = false, .patterns = {"a\"b"}});
  EXPECT_NE(one.find(R"("url-filter":"^[a-z0-9+.-]+://([^/?#@]*@)?a\"b(:[0-9]*)?/")"),
            std::string::npos)
      << one;
}

// The folders of a view as the application gives them, in `home`, sharing `storage`.
WebKitGtkWebView::StorageFolders foldersIn(const std::filesystem::path& home,
                                           std::shared_ptr<net::CookieStorage> storage) {
  WebKitGtkWebView::StorageFolders folders;
  folders.data = home / "Library/WebKit";
  folders.cache = home / "Library/Caches/WebKit";
  folders.cookies = home / "Library/Cookies/Cookies.sqlite";
  folders.cookieStorage = std::move(storage);
  return folders;
}

// A view over `folders` that counts its finished loads in `loads`.
std::shared_ptr<WebKitGtkWebView> viewCountingLoads(const WebKitGtkWebView::StorageFolders& folders,
                                                    int& loads) {
  std::shared_ptr<WebKitGtkWebView> view = WebKitGtkWebView::create(folders);
  WebViewDelegate delegate;
  delegate.webViewDidFinishLoad = [&loads] { ++loads; };
  view->setDelegate(std::move(delegate));
  return view;
}

// A view given the process's cookie store shares its cookies with it: the page's response
// cookies reach the store; the store's cookies reach the page's requests (a Secure one only over
// https, an HttpOnly one never to script), and a cookie deleted from the store leaves the page.
TEST_F(WebKitGtkWebViewTest, SharesItsCookiesWithTheProcesssCookieStore) {
  auto storage = std::make_shared<net::CookieStorage>();
  auto native = [](const char* name, bool secure, bool httpOnly) {
    net::HTTPCookie cookie;
    cookie.name = name;
    cookie.value = "1";
    cookie.domain = "127.0.0.1";
    cookie.isSecure = secure;
    cookie.isHTTPOnly = httpOnly;
    return cookie;
  };
  storage->setCookie(native("plain", false, false));
  storage->setCookie(native("secure", true, false));
  storage->setCookie(native("hidden", false, true));
  testing::LoopbackHttpServer server;
  testing::ScriptedResponse page = testing::ScriptedResponse::ok("<html>page</html>", "text/html");
  page.headers = {{"Set-Cookie", "fromPage=2; Max-Age=100"}};
  server.route("/page", page);

  WebKitGtkWebView::StorageFolders folders = foldersIn(home(), storage);
  int loads = 0;
  std::shared_ptr<WebKitGtkWebView> view = viewCountingLoads(folders, loads);
  view->loadRequest(net::URLRequest(*net::URL::parse(server.url("/page"))));
  spinUntil([&] { return loads == 1; }, "the page");
  spinUntil(
      [&] {
        return storage->cookieHeaderForURL(*net::URL::parse(server.url("/"))) ==
               "plain=1; hidden=1; fromPage=2";
      },
      "the page's cookie in the store");

  const std::string script = "document.cookie.split('; ').sort().join(' ')";
  evaluateUntil(*view, script, "fromPage=2 plain=1");
  view->reload();
  spinUntil([&] { return loads == 2; }, "the page again");
  std::vector<testing::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string sent = requests[1].header("Cookie").value_or("");
  for (const char* cookie : {"plain=1", "hidden=1", "fromPage=2"}) {
    EXPECT_NE(sent.find(cookie), std::string::npos) << sent;
  }
  EXPECT_EQ(sent.find("secure"), std::string::npos) << sent;
  EXPECT_TRUE(std::filesystem::exists(folders.cookies));

  storage->deleteCookie(native("plain", false, false));
  evaluateUntil(*view, script, "fromPage=2");
}

// A cookie jar WebKit cannot open (garbage where its SQLite file should be) is set aside as it
// was, and WebKit keeps the page's persistent cookies in a new one, as the sqlite3 program reads.
TEST_F(WebKitGtkWebViewTest, ADamagedCookieJarIsSetAsideAndANewOneKeepsTheCookies) {
  WebKitGtkWebView::StorageFolders folders =
      foldersIn(home(), std::make_shared<net::CookieStorage>());
  std::filesystem::create_directories(folders.cookies.parent_path());
  const std::string garbage(8192, 'g');
  std::ofstream(folders.cookies, std::ios::binary) << garbage;

  testing::LoopbackHttpServer server;
  testing::ScriptedResponse page = testing::ScriptedResponse::ok("<html>page</html>", "text/html");
  page.headers = {{"Set-Cookie", "kept=1; Max-Age=1000"}};
  server.route("/page", page);
  int loads = 0;
  std::shared_ptr<WebKitGtkWebView> view = viewCountingLoads(folders, loads);
  view->loadRequest(net::URLRequest(*net::URL::parse(server.url("/page"))));
  spinUntil([&] { return loads == 1; }, "the page");

  std::vector<std::filesystem::path> asides = testing::setAsideCopies(folders.cookies);
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(testing::contentOf(asides[0]), garbage);
  spinUntil(
      [&] {
        return testing::sqliteProgram(folders.cookies, "SELECT name FROM moz_cookies") == "kept\n";
      },
      "the cookie in the new jar");
}

// A view restricted to 127.0.0.1, as the application restricts its own: the page's requests to
// another host are answered in place with the whitelist's 401, and never reach that host.
class RestrictedWebViewTest : public WebKitGtkWebViewTest {
 protected:
  void prepare() override {
    base::Status restricted =
        webView_->restrictHosts({.allowAll = false, .patterns = {"127.0.0.1"}}, store_.path(),
                                [this](std::string_view url) { refusals_.emplace_back(url); });
    ASSERT_TRUE(restricted.ok()) << restricted.error().localizedDescription();
  }

  void TearDown() override {
    WebKitGtkWebViewTest::TearDown();
    WebKitGtkWebView::setPageExtensionFolder(std::nullopt);
  }

  // The page script: probe(urls...) answers, in window.results, how fetch, XMLHttpRequest and an
  // image fared with each address ("status|WWW-Authenticate|body", or "error"), and sends a
  // beacon to the first.
  static constexpr const char* kProbe = R"(<html><body><script>
    function fetched(url) {
      return fetch(url).then(function (r) {
        return r.text().then(function (t) {
          return r.status + '|' + r.headers.get('WWW-Authenticate') + '|' + t;
        });
      }, function () { return 'error'; });
    }
    function requested(url) {
      return new Promise(function (done) {
        var r = new XMLHttpRequest();
        r.open('GET', url);
        r.onload = function () {
          done(r.status + '|' + r.getResponseHeader('WWW-Authenticate') + '|' + r.responseText);
        };
        r.onerror = function () { done('error'); };
        r.send();
      });
    }
    function shown(url) {
      return new Promise(function (done) {
        var image = new Image();
        image.onload = function () { done('load'); };
        image.onerror = function () { done('error'); };
        image.src = url;
      });
    }
    function probe(refused, redirected, allowed) {
      window.results = '';
      navigator.sendBeacon(refused + '&beacon', 'x');
      Promise.all([fetched(refused), requested(refused), shown(refused), fetched(redirected),
                   requested(redirected), fetched(allowed), requested(allowed)])
          .then(function (all) { window.results = all.join('\n'); });
    }
  </script></body></html>)";

  // The answers probe() is expected to give when refused requests are answered in place.
  std::string answered(const std::string& refused, const std::string& redirectTarget) const {
    auto rejection = [](const std::string& url) {
      return "401|Digest realm = \"Portico.plist/ExternalHosts\"|ERROR whitelist rejection: url='" +
             url + "'";
    };
    return rejection(refused) + "\n" + rejection(refused) + "\nerror\n" +
           rejection(redirectTarget) + "\n" + rejection(redirectTarget) +
           "\n200|null|fine\n200|null|fine";
  }

  // Runs probe() in the page shown and returns its answers.
  std::string probe(const std::string& expected) {
    std::string call = "probe('" + refusedURL("/refused?x=1") + "', '" +
                       allowedServer_.url("/redirect") + "', '" + allowedServer_.url("/fine") +
                       "'); 0";
    webView_->stringByEvaluatingJavaScriptFromString(call);
    return evaluateUntil(*webView_, "window.results || ''", expected);
  }

  std::string refusedURL(std::string_view path) const {
    return "http://localhost:" + std::to_string(refusedServer_.port()) + std::string(path);
  }

  void SetUp() override {
    WebKitGtkWebViewTest::SetUp();
    allowedServer_.route("/fine", testing::ScriptedResponse::ok("fine"));
    allowedServer_.route("/redirect",
                         testing::ScriptedResponse::redirect(302, refusedURL("/target")));
    allowedServer_.route("/page.html", testing::ScriptedResponse::ok(kProbe, "text/html"));
    refusedServer_.setHandler(
        [](const testing::RecordedRequest&) { return testing::ScriptedResponse::ok("reached"); });
  }

  testing::TempDir store_;
  testing::LoopbackHttpServer allowedServer_;
  // Reached as "localhost", which the list refuses: it must never see a request.
  testing::LoopbackHttpServer refusedServer_;
  std::vector<std::string> refusals_;
};

TEST_F(RestrictedWebViewTest, RefusedRequestsAreAnsweredInPlaceFromFileAndHttpPages) {
  const std::string refused = refusedURL("/refused?x=1");
  const std::string target = refusedURL("/target");
  struct Page {
    const char* name;
    std::function<void()> load;
  };
  const Page pages[] = {
      {"file page", [&] { loadPage(kProbe); }},
      {"http page",
       [&] {
         int before = finished_;
         webView_->loadRequest(net::URLRequest(*net::URL::parse(allowedServer_.url("/page.html"))));
         spinUntil([&] { return finished_ > before; }, "the http page");
       }},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    refusals_.clear();
    page.load();
    probe(answered(refused, target));
    // Each answered refusal is told, with the address refused.
    EXPECT_NE(std::find(refusals_.begin(), refusals_.end(), refused), refusals_.end());
    EXPECT_NE(std::find(refusals_.begin(), refusals_.end(), target), refusals_.end());
  }
  // Answered without the network: the refused host heard nothing (the beacon included).
  EXPECT_EQ(refusedServer_.requestCount(), 0u);
  EXPECT_EQ(refusedServer_.acceptedConnections(), 0);
  // The answer is the refusal scheme's, and it is not stored.
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString(
                "(async () => { const r = await fetch('" + refused +
                "'); window.answer = r.url + '|' + r.headers.get('Cache-Control') + '|' + "
                "r.headers.get('Content-Type'); })(); 0"),
            "0");
  evaluateUntil(*webView_, "window.answer || ''",
                "portico-refused:" + refused + "|no-store|text/plain; charset=us-ascii");
}

// A navigation redirected to a refused host is offered to the load decision with the refused
// address, as a navigation to it would be, and refusing it loads nothing from there.
TEST_F(RestrictedWebViewTest, ARedirectedNavigationIsDecidedOnTheRefusedAddress) {
  const std::string target = refusedURL("/target");
  refuse_ = [&](const std::string& url) { return url == target; };
  webView_->loadRequest(net::URLRequest(*net::URL::parse(allowedServer_.url("/redirect"))));
  auto decidedOn = [&](const std::string& url) {
    return std::any_of(decisions_.begin(), decisions_.end(),
                       [&](const Decision& decision) { return decision.url == url; });
  };
  spinUntil([&] { return decidedOn(target); }, "the decision on the redirect");
  for (const Decision& decision : decisions_) {
    EXPECT_TRUE(decision.url.starts_with("http://")) << decision.url;
  }
  spinUntil([&] { return !failures_.empty() || finished_ > 0; }, "the end of the load");
  EXPECT_TRUE(refusals_.empty());
  EXPECT_EQ(refusedServer_.requestCount(), 0u);
}

// Sends `request` to 127.0.0.1:`port` and returns all that comes back until the peer closes.
std::string exchangeWithLoopback(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

// The loopback endpoint that answers redirects to refused hosts answers nothing else: an address
// no restricted page was refused gets 404, and a request head that does not end is dropped.
TEST_F(RestrictedWebViewTest, TheRefusalEndpointAnswersOnlyRefusals) {
  loadPage(kProbe);
  webView_->stringByEvaluatingJavaScriptFromString("fetch('" + allowedServer_.url("/redirect") +
                                                   "').then(r => { window.endpoint = r.url; }); 0");
  std::string endpoint;
  spinUntil(
      [&] {
        endpoint = webView_->stringByEvaluatingJavaScriptFromString("window.endpoint || ''");
        return !endpoint.empty();
      },
      "the redirected fetch");
  std::smatch port;
  ASSERT_TRUE(std::regex_search(endpoint, port, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)/")))
      << endpoint;
  auto exchange = [&](std::string request) {
    std::future<std::string> answer =
        std::async(std::launch::async, exchangeWithLoopback,
                   static_cast<uint16_t>(std::stoi(port[1].str())), std::move(request));
    // Nothing on the loop announces the answer: it is looked for every few milliseconds.
    EXPECT_TRUE(testing::pollUntil(
        loop(),
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        kLimit));
    return answer.get();
  };
  // Page ids start at 1; the view's own page may not name an address its list allows.
  std::string query = endpoint.substr(endpoint.find('?'));
  std::string page = query.substr(0, query.find('&'));
  EXPECT_TRUE(exchange("GET /refused?page=0&url=" + refusedURL("/x") + " HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(exchange("GET /refused" + page + "&url=http%3A%2F%2F127.0.0.1%2F HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(exchange("GET /refused" + page + "&url=http%3A%2F%2Flocalhost%2Fy HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 401 "));
  EXPECT_EQ(exchange("GET /" + std::string(20000, 'x')), "");
  // Connections that say nothing take at most 64 places: one more is closed unanswered, and once
  // they are gone the endpoint answers again.
  const std::string refusal =
      "GET /refused" + page + "&url=http%3A%2F%2Flocalhost%2Fz HTTP/1.1\r\n\r\n";
  const auto endpointPort = static_cast<uint16_t>(std::stoi(port[1].str()));
  std::vector<int> silent;
  std::future<std::string> crowded = std::async(std::launch::async, [&] {
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(endpointPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ::close(fd);
      else
        silent.push_back(fd);
    }
    return exchangeWithLoopback(endpointPort, refusal);
  });
  EXPECT_TRUE(testing::pollUntil(
      loop(),
      [&] { return crowded.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      kLimit));
  EXPECT_EQ(crowded.get(), "");
  EXPECT_EQ(silent.size(), 64u);
  for (int fd : silent) ::close(fd);
  // The endpoint sees those connections end as its loop turns, which each exchange lets it do.
  bool answeredAgain = false;
  for (int attempt = 0; attempt < 50 && !answeredAgain; ++attempt) {
    answeredAgain = exchange(refusal).starts_with("HTTP/1.1 401 ");
  }
  EXPECT_TRUE(answeredAgain);
  // Only the refusals were told.
  EXPECT_EQ(refusals_, (std::vector<std::string>{refusedURL("/target"), "http://localhost/y",
                                                 "http://localhost/z"}));
}

// Without the page extension nothing is answered in place, but the refused host still hears
// nothing: the content rules block what the extension would have answered.
class UnextendedWebViewTest : public RestrictedWebViewTest {
 protected:
  void prepare() override {
    WebKitGtkWebView::setPageExtensionFolder(empty_.path());
    RestrictedWebViewTest::prepare();
  }
  testing::TempDir empty_;
};

TEST_F(UnextendedWebViewTest, RefusedRequestsStillNeverLeave) {
  loadPage(kProbe);
  probe("error\nerror\nerror\nerror\nerror\n200|null|fine\n200|null|fine");
  EXPECT_EQ(refusedServer_.requestCount(), 0u);
  EXPECT_EQ(refusedServer_.acceptedConnections(), 0);
  EXPECT_TRUE(refusals_.empty());
}

}  // namespace
}  // namespace portico::platform
