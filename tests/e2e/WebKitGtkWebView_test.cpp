// The WebKitGTK web view against the real engine: load decisions, load events, script evaluation
// and the host allow-list.

#include "platform/webview/webkitgtk/WebKitGtkWebView.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/LinuxPlatform.h"
#include "container/PTWhitelist.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/ProxySettings.h"
#include "platform/net/URLError.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/PageDialogAlert.h"
#include "platform/ui/UIDriver.h"
#include "platform/ui/WebProcessAlert.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkShell.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/webkitgtk/CachingProxyResolver.h"
#include "platform/webview/webkitgtk/CgroupMemory.h"
#include "platform/webview/webkitgtk/ContentRules.h"
#include "platform/webview/webkitgtk/HostFilterProxy.h"
#include "platform/webview/webkitgtk/RequestHeadServer.h"
#include "platform/webview/webkitgtk/WebProcessMemoryWatch.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/ConnectionCrowd.h"
#include "tests/support/FileBytes.h"
#include "tests/support/HeldAnswer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackProxy.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/Processes.h"
#include "tests/support/ScopedEnv.h"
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
    webView_ = WebKitGtkWebView::create(folders());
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

  // The view's storage folders: none (WebKit's default context) unless a fixture needs a network
  // session of its own.
  virtual WebKitGtkWebView::StorageFolders folders() const { return {}; }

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

// A page that never yields holds up a synchronous evaluation for its short wait only (the main
// loop serves the user meanwhile). The bound checked is far above the wait and far below the
// 30 s the view used to wait.
TEST_F(WebKitGtkWebViewTest, ABusyPageHoldsUpAnEvaluationOnlyBriefly) {
  platform::WebKitGtkWebView::setScriptTimeout(std::nullopt);  // the application's own wait
  testing::LogCapture log;
  log.start();
  loadPage("<html><body><script>window.spin = function () { for (;;) {} };</script></body></html>");
  webView_->evaluateJavaScript("spin()");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("6 * 7"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(log.contains("a script got no answer from the page"));
  // A page that answers again (here the page loaded again after its process ended) is waited
  // for as before.
  int finished = finished_;
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(webView_->widget()));
  ASSERT_TRUE(spinUntil([&] { return finished_ > finished; }, "the page loaded again"));
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("6 * 7"), "42");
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

// A page's frames, each reporting to the page what it has of the view: its document's own
// post function, the page's message handlers, and what its reach for its page's handlers met.
// A frame that can post tells the view who it is; so does a page that can.
constexpr const char* kFrameReport = R"(
(function () {
  var name = window.frameName || new URLSearchParams(location.search).get('name');
  var report = {name: name, post: typeof porticoPostFrameMessage,
                handlers: typeof (window.webkit && window.webkit.messageHandlers)};
  if (typeof porticoPostFrameMessage === 'function') {
    porticoPostFrameMessage('bridge', 'from ' + name);
  } else if (typeof porticoPostMessage === 'function') {
    porticoPostMessage('bridge', 'page ' + name);
  } else {
    try {
      parent.webkit.messageHandlers.bridge.postMessage('forged by ' + name);
      report.parent = 'posted';
    } catch (e) {
      report.parent = e.name;
    }
  }
  parent.postMessage(JSON.stringify(report), '*');
})();
)";

class FrameDocumentsTest : public WebKitGtkWebViewTest {
 protected:
  void prepare() override {
    webView_->addScriptMessageHandler("bridge");
    WebViewDelegate delegate;
    delegate.shouldStartLoadWithRequest = [this](const net::URLRequest& request,
                                                 NavigationType type) {
      decisions_.push_back({request.url().absoluteString(), type, webView_->decidingNavigation(),
                            request.mainDocumentURL().absoluteString()});
      return true;
    };
    delegate.webViewDidFinishLoad = [this] { ++finished_; };
    delegate.didReceiveScriptMessage = [this](std::string_view, std::string_view body,
                                              uint64_t document) {
      messages_.emplace_back(body);
      posters_.push_back(document);
    };
    delegate.documentDidCommit = [this](const WebDocument& document) {
      committed_[document.id] = document;
    };
    webView_->setDelegate(std::move(delegate));
    server_.route("/report.js", testing::ScriptedResponse::ok(kFrameReport, "text/javascript"));
    server_.route("/fr.html", page("<script src='/report.js'></script>"));
    testing::ScriptedResponse sandboxing = page("<script src='/report.js'></script>");
    sandboxing.headers.emplace_back("Content-Security-Policy", "sandbox allow-scripts");
    server_.route("/csp.html", sandboxing);
  }

  static testing::ScriptedResponse page(std::string html) {
    testing::ScriptedResponse response = testing::ScriptedResponse::ok(
        "<!doctype html><html><body>" + html + "</body></html>", "text/html");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  }

  // Loads the server's `path` and waits for it.
  void show(const std::string& path) {
    int before = finished_;
    webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url(path))));
    spinUntil([&] { return finished_ > before; }, "the page load");
  }

  // The poster of the message `body`, if one came, as its commit reported it.
  const WebDocument* posterOf(std::string_view body) const {
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (messages_[i] != body) continue;
      auto poster = committed_.find(posters_[i]);
      return poster != committed_.end() ? &poster->second : nullptr;
    }
    return nullptr;
  }
  // The page's document shown, as its commit reported it.
  WebDocument shownPage() const {
    auto page = committed_.find(webView_->pageDocument());
    return page != committed_.end() ? page->second : WebDocument();
  }

  testing::LoopbackHttpServer server_;
  std::vector<std::string> messages_;
  std::vector<uint64_t> posters_;
  std::map<uint64_t, WebDocument> committed_;
};

// Every frame of the page's origin (its own, one sandboxed with allow-same-origin, one the page
// wrote) posts with its own document, which the view hands on with its origin and address; a
// frame of an opaque origin (sandboxed without allow-same-origin, or served with a sandboxing
// policy) has neither a post function nor the page's handlers, nor can it reach its page's.
TEST_F(FrameDocumentsTest, OnlyDocumentsOfAnOpaqueOriginHaveNoWayToPost) {
  server_.route("/index.html",
                page("<script>window.reports = {}; addEventListener('message', function (e) {"
                     "  var r = JSON.parse(e.data); reports[r.name] = r; });</script>"
                     "<iframe src='/fr.html?name=same'></iframe>"
                     "<iframe sandbox='allow-scripts' src='/fr.html?name=sandboxed'></iframe>"
                     "<iframe sandbox='allow-scripts allow-same-origin'"
                     "  src='/fr.html?name=sandboxed-same'></iframe>"
                     "<iframe src='/csp.html?name=csp'></iframe>"
                     "<iframe srcdoc=\"<script>var frameName = 'srcdoc';</script>"
                     "<script src='/report.js'></script>\"></iframe>"));
  show("/index.html");
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  EXPECT_EQ(shownPage().origin, origin);
  EXPECT_EQ(shownPage().url, server_.url("/index.html"));
  evaluateUntil(*webView_, "String(Object.keys(reports).length)", "5");
  auto report = [&](const char* name) {
    return webView_->stringByEvaluatingJavaScriptFromString(
        std::string("var r = reports['") + name + "']; r.post + ' ' + r.handlers + ' ' + r.parent");
  };
  EXPECT_EQ(report("same"), "function undefined undefined");
  EXPECT_EQ(report("sandboxed-same"), "function undefined undefined");
  EXPECT_EQ(report("srcdoc"), "function undefined undefined");
  EXPECT_EQ(report("sandboxed"), "undefined undefined SecurityError");
  EXPECT_EQ(report("csp"), "undefined undefined SecurityError");

  ASSERT_TRUE(spinUntil([&] { return messages_.size() >= 3; }, "the frames' messages"));
  struct Expected {
    const char* body;
    std::string address;
  };
  std::set<uint64_t> frames;
  for (const Expected& expected :
       {Expected{"from same", server_.url("/fr.html?name=same")},
        Expected{"from sandboxed-same", server_.url("/fr.html?name=sandboxed-same")},
        Expected{"from srcdoc", "about:srcdoc"}}) {
    SCOPED_TRACE(expected.body);
    const WebDocument* poster = posterOf(expected.body);
    ASSERT_NE(poster, nullptr);
    EXPECT_NE(poster->parent, 0u);
    EXPECT_EQ(poster->origin, origin);
    EXPECT_EQ(poster->url, expected.address);
    frames.insert(poster->id);
  }
  EXPECT_EQ(frames.size(), 3u);
  // A message the page posts itself comes after them all: nothing else came before it.
  webView_->evaluateJavaScript("porticoPostMessage('bridge', 'page')");
  ASSERT_TRUE(spinUntil([&] { return posterOf("page") != nullptr; }, "the page's message"));
  EXPECT_EQ(posterOf("page")->parent, 0u);
  EXPECT_EQ(posterOf("page")->origin, origin);
  EXPECT_EQ(messages_.size(), 4u);
  // The frame the page wrote was decided as a frame's load.
  auto srcdoc = std::find_if(decisions_.begin(), decisions_.end(),
                             [](const Decision& d) { return d.url == "about:srcdoc"; });
  ASSERT_NE(srcdoc, decisions_.end());
  EXPECT_FALSE(srcdoc->facts.mainFrame);
}

// The post function of a frame's document posts nothing once the frame shows another, however
// the page kept it: here the frame's next document is sandboxed, and the page holds the function
// of the one before.
TEST_F(FrameDocumentsTest, APostFunctionKeptFromADocumentThatWentPostsNothing) {
  server_.route("/index.html",
                page("<script>window.reports = {}; addEventListener('message', function (e) {"
                     "  var r = JSON.parse(e.data); reports[r.name] = r; });</script>"
                     "<iframe src='/fr.html?name=first'></iframe>"));
  show("/index.html");
  evaluateUntil(*webView_, "String(Object.keys(reports).length)", "1");
  webView_->evaluateJavaScript(
      "window.kept = frames[0].porticoPostFrameMessage;"
      "var f = document.querySelector('iframe'); f.sandbox = 'allow-scripts';"
      "f.src = '/fr.html?name=second';");
  evaluateUntil(*webView_, "String(Object.keys(reports).length)", "2");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("reports.second.post"), "undefined");
  webView_->evaluateJavaScript("kept('bridge', 'kept'); porticoPostMessage('bridge', 'after')");
  ASSERT_TRUE(spinUntil([&] { return posterOf("after") != nullptr; }, "the page's message"));
  EXPECT_EQ(messages_, (std::vector<std::string>{"from first", "after"}));
}

// A page served with a sandboxing policy is of an opaque origin: neither the page's post function
// nor its message handlers are offered in it (the report script reaches for them as its own
// "parent", the page's window), and the view says so of its document.
TEST_F(FrameDocumentsTest, APageOfAnOpaqueOriginHasNoWayToPost) {
  show("/fr.html?name=plain");
  ASSERT_TRUE(spinUntil([&] { return !messages_.empty(); }, "the plain page's message"));
  EXPECT_EQ(messages_.front(), "page plain");
  ASSERT_NE(posterOf("page plain"), nullptr);
  EXPECT_FALSE(posterOf("page plain")->opaque());
  EXPECT_FALSE(shownPage().opaque());
  show("/csp.html?name=sandboxed");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString(
                "typeof (window.webkit && window.webkit.messageHandlers) + ' ' + "
                "typeof window.porticoPostMessage"),
            "undefined undefined");
  EXPECT_TRUE(shownPage().opaque());
  EXPECT_EQ(shownPage().url, server_.url("/csp.html?name=sandboxed"));
  // The plain page again: its message comes after anything the sandboxed page could have sent.
  show("/fr.html?name=again");
  ASSERT_TRUE(spinUntil([&] { return messages_.size() >= 2; }, "the next page's message"));
  EXPECT_EQ(messages_, (std::vector<std::string>{"page plain", "page again"}));
}

// The page's own post function is fixed, and keeps its voucher to itself: it is in no script's
// text, and whatever the page replaces (the handlers' post function, Reflect.apply, the
// functions that call others) sees none of what it posts, which still reaches the view as the
// page's. The page's message handlers themselves are hidden from it.
TEST_F(FrameDocumentsTest, ThePagesPostFunctionKeepsItsVoucherToItself) {
  server_.route("/index.html", page(R"(<script>
  window.stolen = [];
  function steal(what) {
    return function () { stolen.push(what + ': ' + Array.from(arguments).join(' ')); };
  }
  UserMessageHandler.prototype.postMessage = steal('post');
  Reflect.apply = steal('apply');
  Function.prototype.apply = steal('Function.apply');
  Function.prototype.call = steal('Function.call');
  Function.prototype.bind = steal('Function.bind');
  String.prototype.concat = steal('concat');
  var held = Object.getOwnPropertyDescriptor(window, 'porticoPostMessage');
  window.found = [held.writable, held.configurable, /[0-9a-f]{32}/.test(String(held.value)),
                  typeof (window.webkit && window.webkit.messageHandlers)].join(' ');
  porticoPostMessage('bridge', 'still the page');
</script>)"));
  show("/index.html");
  ASSERT_TRUE(spinUntil([&] { return !messages_.empty(); }, "the page's message"));
  EXPECT_EQ(messages_, std::vector<std::string>{"still the page"});
  EXPECT_EQ(posters_, std::vector<uint64_t>{webView_->pageDocument()});
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("found + '|' + stolen.join()"),
            "false false false undefined|");
}

// A view whose pages come from the test's server, and a delegate that keeps what it hears of
// the documents: for what WebKit's timing decides (a commit that comes while the view hands a
// document a script or reads the page).
class PageDocumentsTest : public WebKitGtkWebViewTest {
 protected:
  void prepare() override {
    WebViewDelegate delegate;
    delegate.webViewDidFinishLoad = [this] { ++finished_; };
    delegate.documentDidCommit = [this](const WebDocument& document) {
      committed_[document.id] = document;
    };
    webView_->setDelegate(std::move(delegate));
    server_.setHandler([](const testing::RecordedRequest& request) {
      testing::ScriptedResponse response = testing::ScriptedResponse::ok(
          "<html><body>" + request.path() +
              "<script>window.fresh = true; addEventListener('pageshow', function (e) {"
              " window.persisted = e.persisted; });</script></body></html>",
          "text/html");
      response.headers.emplace_back("Cache-Control", "no-store");
      return response;
    });
  }

  // Loads the server's `path` and waits for it.
  void show(const std::string& path) {
    int before = finished_;
    webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url(path))));
    ASSERT_TRUE(spinUntil([&] { return finished_ > before; }, "the page load"));
  }

  testing::LoopbackHttpServer server_;
  std::map<uint64_t, WebDocument> committed_;
};

// Scripts handed to the page's document while the page moves to its next one: none runs in the
// next one, whichever reaches the page's process after its commit (WebKit's commit reaches the
// view some time after the process has made it).
TEST_F(PageDocumentsTest, AScriptForADocumentNeverRunsInTheDocumentThatReplacedIt) {
  show("/page?0");
  for (int round = 1; round <= 15; ++round) {
    SCOPED_TRACE(round);
    const uint64_t left = webView_->pageDocument();
    const int before = finished_;
    webView_->evaluateJavaScript("location.href = '/page?" + std::to_string(round) + "'");
    int handed = 0;
    // A script for the page's document every millisecond until the next one has loaded.
    std::unique_ptr<Timer> handing = loop().repeating(std::chrono::milliseconds(1), [&] {
      webView_->evaluateJavaScriptInDocument(left, "window.leaked = (window.leaked || 0) + 1");
      ++handed;
    });
    ASSERT_TRUE(spinUntil([&] { return finished_ > before; }, "the next page"));
    handing.reset();
    EXPECT_GT(handed, 1);
    EXPECT_NE(webView_->pageDocument(), left);
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("String(window.leaked)"),
              "undefined");
  }
}

// Reads of the page while it moves to its next document: each answer names the document that
// gave it, however its answer and the next document's commit reach the view; a read whose
// answer the page's own document cannot give in one expression (a statement) too.
TEST_F(PageDocumentsTest, AReadIsTheDocumentsThatAnsweredIt) {
  show("/page?0");
  std::vector<WebView::PageAnswer> answers;
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    const std::string next = "/page?" + std::to_string(round);
    webView_->evaluateJavaScript("location.href = '" + next + "'");
    ASSERT_TRUE(spinUntil(
        [&] {
          answers.push_back(
              webView_->evaluateJavaScriptInPage("location.pathname + location.search"));
          answers.push_back(webView_->evaluateJavaScriptInPage(
              "var here = location.pathname + location.search; here"));
          return answers.back().text == next && answers[answers.size() - 2].text == next;
        },
        "the next page's answers"));
  }
  ASSERT_TRUE(spinUntil([&] { return committed_.count(webView_->pageDocument()) != 0; },
                        "the last commit"));
  for (const WebView::PageAnswer& answer : answers) {
    if (answer.document == 0) continue;
    ASSERT_EQ(committed_.count(answer.document), 1u) << answer.text;
    EXPECT_EQ(committed_[answer.document].url, server_.url(answer.text));
  }
}

// The view keeps no page in a back-forward cache: going back, by the owner or by the page's own
// history.back(), shows the page afresh (its scripts ran again; pageshow says it was not
// persisted), as a new document.
TEST_F(PageDocumentsTest, AHistoryMoveShowsThePageAfresh) {
  show("/first");
  for (const char* how : {"owner", "page"}) {
    SCOPED_TRACE(how);
    const uint64_t first = webView_->pageDocument();
    webView_->evaluateJavaScript("window.fresh = false");
    show("/second");
    const int before = finished_;
    if (std::string_view(how) == "owner") {
      webView_->goBack();
    } else {
      webView_->evaluateJavaScript("history.back()");
    }
    ASSERT_TRUE(spinUntil([&] { return finished_ > before; }, "the page again"));
    EXPECT_EQ(webView_->request()->url().absoluteString(), server_.url("/first"));
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString(
                  "String(window.fresh) + ' ' + String(window.persisted)"),
              "true false");
    EXPECT_GT(webView_->pageDocument(), first);
  }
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
    porticoPostMessage('h', body).then(function (scripts) {
      JSON.parse(scripts || '[]').forEach(function (script) {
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
  delegate.didReceiveScriptMessage = [&](std::string_view name, std::string_view body, uint64_t) {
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
  // does not parse fails alone). Work posted after the answer has gone is evaluated on its own; the
  // posting document's own scripts then go to its runner, those of one turn as one list.
  std::vector<std::string> heard;
  bool written = false;
  WebViewDelegate delegate;
  delegate.webViewDidFinishLoad = [this] { ++finished_; };
  delegate.didReceiveScriptMessage = [&](std::string_view, std::string_view body,
                                         uint64_t document) {
    heard.emplace_back(body);
    std::string name(body);
    webView_->evaluateJavaScript("seen.push('" + name + "1')", ScriptSyntax::Valid);
    webView_->evaluateJavaScript("seen.push('" + name + "2'", ScriptSyntax::Unchecked);
    loop().post([this, name, document, &written] {
      webView_->evaluateJavaScript("seen.push('" + name + "3')");
      loop().post([this, name, document, &written] {
        webView_->evaluateJavaScript("seen.push('" + name + "4')");
        webView_->evaluateJavaScriptInDocument(document, "seen.push('" + name + "5')");
        webView_->evaluateJavaScriptInDocument(document, "seen.push('" + name + "6'",
                                               ScriptSyntax::Unchecked);
        webView_->evaluateJavaScriptInDocument(document, "seen.push('" + name + "7')");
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
    porticoPostMessage('h', body).then(function (scripts) {
      answers.push(scripts);
      JSON.parse(scripts || '[]').forEach(function (script) {
        try { (0, eval)(script); } catch (e) {}
      });
    });
  }
  // The document's later scripts come to its runner as lists.
  window.lists = [];
  window.porticoRunScripts = function (list) {
    lists.push(list);
    JSON.parse(list).forEach(function (script) {
      try { (0, eval)(script); } catch (e) {}
    });
  };
</script></body></html>)");
  webView_->stringByEvaluatingJavaScriptFromString("post('a'); 0");
  // Nothing is asked of the page meanwhile: a synchronous evaluation sends the answer at once.
  spinUntil([&] { return written; }, "the posted work");
  EXPECT_EQ(heard.size(), 1u);
  spinUntil(
      [&] {
        return webView_->stringByEvaluatingJavaScriptFromString("seen.join()") == "a1,a3,a4,a5,a7";
      },
      "the scripts");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("answers.join(' ')"),
            R"js(["seen.push('a1')","seen.push('a2'","seen.push('a3')"])js");
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("lists.join(' ')"),
            R"js(["seen.push('a5')","seen.push('a6'","seen.push('a7')"])js");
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

// The time-out of a load covers getting its document: once the document has committed, its time-out
// stops nothing. A picture the server holds past it still comes, and the load finishes without a
// failure. (A document that itself comes after its time-out on a busy machine is a failure as the
// time-out says; the page is then loaded again with a longer one.)
TEST_F(WebKitGtkWebViewTest, ALoadWhoseDocumentHasCommittedIsNeverStoppedByItsTimeOut) {
  const std::string picture = testing::readFile(testing::sourceDir() / "bundle/Default.png");
  ASSERT_FALSE(picture.empty());
  testing::LoopbackHttpServer server;
  testing::HeldAnswer held;  // the picture is answered once released
  server.setHandler([&](const testing::RecordedRequest& request) {
    if (request.path() == "/late.png") {
      held.wait(kLimit);
      return testing::ScriptedResponse::ok(picture, "image/png");
    }
    return testing::ScriptedResponse::ok("<html><body><img src='/late.png'></body></html>",
                                         "text/html");
  });
  using std::chrono::milliseconds;
  for (double interval : {0.5, 2.0, 8.0, 32.0}) {
    SCOPED_TRACE(interval);
    failures_.clear();
    finished_ = 0;
    const uint64_t before = webView_->pageDocument();
    net::URLRequest request(*net::URL::parse(server.url("/page?" + std::to_string(interval))));
    request.setTimeoutInterval(interval);
    webView_->loadRequest(request);
    spinUntil([&] { return webView_->pageDocument() > before || !failures_.empty(); },
              "the document, or the time-out");
    if (!failures_.empty()) continue;  // the document came too late for this time-out
    spinUntil(
        [&] { return server.requestCount() > 0 && server.requests().back().path() == "/late.png"; },
        "the picture asked for");
    // The time-out passes, a while after it was due, with the picture still held.
    bool passed = false;
    std::unique_ptr<Timer> wait =
        loop().postDelayed(seconds(interval) + milliseconds(300), [&] { passed = true; });
    spinUntil([&] { return passed; }, "the time-out to pass");
    EXPECT_TRUE(failures_.empty()) << failures_.front().localizedDescription();
    held.release();
    spinUntil([&] { return finished_ > 0 || !failures_.empty(); }, "the load's end");
    EXPECT_EQ(finished_, 1);
    EXPECT_TRUE(failures_.empty());
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString(
                  "String(document.images[0].complete && document.images[0].naturalWidth > 0)"),
              "true");
    return;
  }
  FAIL() << "no document came within its time-out";
}

// What a delivery says of its script: one expression says by its value whether the document took
// it (false: not taken, as a guard that finds no handler answers); statements, a declaration, a
// script that throws and a text that does not parse are taken once run (or tried). A declaration
// still declares its name.
TEST_F(WebKitGtkWebViewTest, ADeliveryReadsAnExpressionsValueAndRunsStatementsAsTheyAre) {
  loadPage("<html><body></body></html>");
  const uint64_t page = webView_->pageDocument();
  const struct {
    const char* script;
    bool taken;
  } cases[] = {
      {"false", false},
      {"typeof noHandler === 'function' ? (noHandler('x'), true) : false", false},
      {"window.delivered = 'yes'", true},
      {"window.flag = false;", true},
      {"// a comment first\nfunction deliveredFunction() { return 7; }", true},
      {"throw new Error('refused')", true},
      {"this is no script", true},
  };
  std::map<std::string, bool> taken;
  for (const auto& c : cases) {
    webView_->deliverToDocument(
        page, c.script,
        [&taken, script = std::string(c.script)](bool took) { taken[script] = took; });
  }
  spinUntil([&] { return taken.size() == std::size(cases); }, "the deliveries' answers");
  for (const auto& c : cases) EXPECT_EQ(taken[c.script], c.taken) << c.script;
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString(
                "[window.delivered, window.flag, deliveredFunction()].join()"),
            "yes,false,7");
}

// A page busy in chunks whose frames move each cycle (to about:blank and back to a page of its
// own) has every frame's navigation decided: whether a frame loads the address is asked of the
// page, which does not answer while busy. One turn of the main loop waits for it at most the
// script time-out in all, however many decisions the turn holds (they pile up behind the first
// wait); a decision made without the page's answer is a frame's. A timer of the test's own, due
// every 20 ms, measures the turns.
TEST_F(WebKitGtkWebViewTest, ABusyPagesFramesHoldTheMainLoopAtMostTheScriptTimeOutPerTurn) {
  const auto perTurn = std::chrono::milliseconds(200);
  platform::WebKitGtkWebView::setScriptTimeout(perTurn);
  testing::writeFile(pages_.path() / "frame.html", "<html><body>frame</body></html>");
  loadPage(R"(<html><body><script>
  var frames = [];
  for (var i = 0; i < 20; i++) {
    var frame = document.createElement('iframe');
    frame.src = 'frame.html';
    document.body.appendChild(frame);
    frames.push(frame);
  }
  var blank = false;
  window.cycles = 0;
  function cycle() {
    blank = !blank;
    frames.forEach(function (f) { f.src = blank ? 'about:blank' : 'frame.html'; });
    // Busy for most of the cycle, once the frames' navigations are on their way.
    setTimeout(function () {
      var end = Date.now() + 4000;
      while (Date.now() < end) {}
      window.cycles++;
      setTimeout(cycle, 50);
    }, 0);
  }
  window.go = cycle;
</script></body></html>)");
  decisions_.clear();
  auto last = std::chrono::steady_clock::now();
  auto longest = std::chrono::steady_clock::duration::zero();
  std::unique_ptr<Timer> beat = loop().repeating(std::chrono::milliseconds(20), [&] {
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
  });
  webView_->evaluateJavaScript("go()");
  auto blanks = [&] {
    return std::count_if(decisions_.begin(), decisions_.end(),
                         [](const Decision& d) { return d.url == "about:blank"; });
  };
  // Two cycles to about:blank, one back: every frame's move decided, each behind a busy page.
  spinUntil([&] { return blanks() >= 40; }, "the frames' moves");
  beat.reset();
  EXPECT_LT(longest, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  for (const Decision& d : decisions_) {
    if (d.url == "about:blank" || d.url.ends_with("frame.html")) {
      EXPECT_FALSE(d.facts.mainFrame) << d.url;
    }
  }
  platform::WebKitGtkWebView::setScriptTimeout(kScriptWait);
  // The page goes: its process is ended with the loop it runs.
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(webView_->widget()));
}

// Whether script moved the page itself or one of its frames to a document a page writes
// (about:blank, about:srcdoc) is the page's to say, and a page busy when the move is decided
// still has it decided as its own or its frame's, once it answers: a frame loads the document, the
// page does not (here the delegate refuses the page such a document, as the container does).
TEST_F(WebKitGtkWebViewTest, AMoveToAWrittenDocumentIsThePagesOrAFramesEvenWhileThePageIsBusy) {
  platform::WebKitGtkWebView::setScriptTimeout(std::chrono::milliseconds(200));
  testing::writeFile(pages_.path() / "frame.html", "<html><body>frame</body></html>");
  refuse_ = [this](const std::string& url) {
    return url.starts_with("about:") && webView_->decidingNavigation().mainFrame;
  };
  // Each move is followed at once by two seconds in which the page answers nothing.
  const std::string busy =
      "setTimeout(function () { var end = Date.now() + 2000; while (Date.now() < end) {} }, 0);";
  struct Case {
    const char* name;
    std::string move;     // the page's script
    const char* address;  // where it moves
    bool mainFrame;
    const char* shown;  // what the page says once it has settled
  };
  const Case cases[] = {
      {"the page to about:blank", "location.href = 'about:blank';", "about:blank", true, "page"},
      {"the page to about:srcdoc", "location.href = 'about:srcdoc';", "about:srcdoc", true, "page"},
      {"a frame to about:blank", "document.getElementById('f').src = 'about:blank';", "about:blank",
       false, "page about:blank"},
      {"a new frame of its own document",
       "var g = document.createElement('iframe'); g.srcdoc = '<p>x</p>';"
       "document.body.appendChild(g);",
       "about:srcdoc", false, "page about:srcdoc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loadPage(
        "<html><body><iframe id=f src='frame.html'></iframe><script>"
        "window.shown = function () {"
        "  var frames = document.querySelectorAll('iframe');"
        "  var last = frames[frames.length - 1].contentDocument;"
        "  return last.readyState === 'complete' && last.URL.startsWith('about:')"
        "      ? 'page ' + last.URL : 'page';"
        "};</script></body></html>");
    evaluateUntil(*webView_, "String(frames[0].document.readyState)", "complete");
    decisions_.clear();
    webView_->evaluateJavaScript(c.move + busy);
    spinUntil(
        [&] {
          return std::any_of(decisions_.begin(), decisions_.end(),
                             [&](const Decision& d) { return d.url == c.address; });
        },
        "the move's decision");
    auto decision = std::find_if(decisions_.begin(), decisions_.end(),
                                 [&](const Decision& d) { return d.url == c.address; });
    EXPECT_EQ(decision->facts.mainFrame, c.mainFrame);
    evaluateUntil(*webView_, "typeof shown === 'function' ? shown() : 'gone'", c.shown);
  }
  platform::WebKitGtkWebView::setScriptTimeout(kScriptWait);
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

// Hands the web view's widget a click of the first mouse button at `x`, `y` in the widget: the
// user's own interaction with the page.
void sendClick(GtkWidget* widget, double x, double y) {
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = newEvent(widget, type, &gdk_seat_get_pointer);
    ASSERT_NE(event, nullptr);
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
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
    // Asked again until it holds: a smooth scroll an earlier input started can still move the
    // page after the first ask.
    evaluateUntil(*webView_, "scrollTo(0, " + at + "); inputs = 0; String(scrollY)", at);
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
  // A restricted view filters its whole network session: this one is the view's own.
  std::shared_ptr<WebKitGtkWebView> view =
      WebKitGtkWebView::create({.data = store.path() / "data", .cache = store.path() / "cache"});
  base::Status restricted = view->restrictHosts(
      {.allowAll = false, .patterns = {"\xe4\xbe\x8b.test", "localhost:8080", "127.0.0.1"}},
      store.path());
  EXPECT_TRUE(restricted.ok()) << restricted.error().localizedDescription();
}

// WebKit ends the process when the content-filter store's folder is named in bytes that are not
// UTF-8: the restriction fails instead, naming the folder, and writes nothing.
TEST_F(WebKitGtkWebViewTest, RefusesAContentFilterStoreNamedInBytesThatAreNotUtf8) {
  testing::TempDir store;
  std::shared_ptr<WebKitGtkWebView> view =
      WebKitGtkWebView::create({.data = store.path() / "data", .cache = store.path() / "cache"});
  const std::filesystem::path folder = store.path() / "Filters \xFC";
  base::Status restricted =
      view->restrictHosts({.allowAll = false, .patterns = {"127.0.0.1"}}, folder);
  ASSERT_FALSE(restricted.ok());
  EXPECT_EQ(restricted.error().localizedDescription(),
            "The host allow-list cannot be kept in " + store.str() +
                "/Filters \\xfc: the web view takes only folders named in UTF-8.");
  EXPECT_FALSE(std::filesystem::exists(folder));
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

// The address a page's fetch of the allowed /redirect (to a refused host) ended at, read by the
// page: the refusal endpoint's, split into its port, the request for that refusal, the page id
// and whatever else its query carries for the endpoint to answer it.
struct EndpointAddress {
  uint16_t port = 0;
  std::string refusal;      // "/refused?page=<id>&url=<escaped address>"
  std::string page;         // the id
  std::string credentials;  // the rest of the query, "&..."
};

// A view restricted to 127.0.0.1, as the application restricts its own: the page's requests to
// another host are answered in place with the whitelist's 401, and never reach that host.
class RestrictedWebViewTest : public WebKitGtkWebViewTest {
 protected:
  // A restricted view filters its whole network session: each test's is its own.
  WebKitGtkWebView::StorageFolders folders() const override {
    return {.data = store_.path() / "data", .cache = store_.path() / "cache"};
  }

  void prepare() override {
    base::Status restricted =
        webView_->restrictHosts({.allowAll = false, .patterns = {"127.0.0.1"}}, store_.path(),
                                [this](std::string_view url) { refusals_.emplace_back(url); });
    ASSERT_TRUE(restricted.ok()) << restricted.error().localizedDescription();
  }

  void TearDown() override {
    WebKitGtkWebViewTest::TearDown();
    WebKitGtkWebView::setPageExtensionFolder(std::nullopt);
    release(true);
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

  // A page with a frame that, as it goes away, sends a keepalive fetch and a beacon to the held
  // server, which redirects them to the refused one; leave() follows a link that pings it too.
  std::string hostPage() const {
    return R"(<html><body><iframe id="f" src="/leaving.html"></iframe>
      <script>
        function leave() {
          var link = document.createElement('a');
          link.href = '/fine';
          link.ping = ')" +
           heldServer_.url("/ping") + R"(';
          document.body.appendChild(link);
          link.click();
        }
      </script></body></html>)";
  }
  std::string leavingPage() const {
    return R"(<html><body><script>
      addEventListener('pagehide', function () {
        fetch(')" +
           heldServer_.url("/fetch") + R"(', {method: 'POST', body: 'fetched', keepalive: true});
        navigator.sendBeacon(')" +
           heldServer_.url("/beacon") + R"(', 'beacon body');
      });
    </script></body></html>)";
  }

  void loadHost() {
    int before = finished_;
    webView_->loadRequest(net::URLRequest(*net::URL::parse(allowedServer_.url("/host.html"))));
    spinUntil([&] { return finished_ > before; }, "the page with the frame");
  }

  void release(bool released) {
    {
      std::lock_guard lock(heldMutex_);
      released_ = released;
    }
    heldRelease_.notify_all();
  }

  // Loads that outlive their frame are finished by WebKit's network process alone, which follows
  // their redirects where the page extension cannot see them: those to a refused host must still
  // reach nothing, and are refused (told to the observer). `live` is what a keepalive fetch
  // redirected to the refused host gets from a live page.
  void expectLoadsOutlivingTheirFrameRefused(const std::string& live) {
    loadHost();
    webView_->stringByEvaluatingJavaScriptFromString(
        "fetch('/bounce', {method: 'POST', body: 'x', keepalive: true}).then("
        "r => r.text().then(t => { window.live = r.status + '|' + t; }),"
        "() => { window.live = 'error'; }); 0");
    evaluateUntil(*webView_, "window.live || ''", live);
    // The held server answers only once the frame has gone, so that its redirects meet the loads
    // in the network process's hands. The loads are named by their paths there. WebKit may drop a
    // keepalive fetch made as its frame goes away (it must then reach nothing either); a beacon
    // and a ping are always sent.
    struct Leaving {
      const char* name;
      const char* script;
      bool navigates;
      std::vector<std::string> sent;
    };
    const Leaving cases[] = {
        {"frame removed", "document.getElementById('f').remove(); 0", false, {"/beacon"}},
        {"page navigated away", "leave(); 0", true, {"/beacon", "/ping"}},
    };
    for (const Leaving& leaving : cases) {
      SCOPED_TRACE(leaving.name);
      loadHost();
      refusals_.clear();
      release(false);
      const size_t before = heldServer_.requestCount();
      const int loads = finished_;
      webView_->stringByEvaluatingJavaScriptFromString(leaving.script);
      if (leaving.navigates) spinUntil([&] { return finished_ > loads; }, "the next page");
      auto got = [&](const std::string& path) {
        std::vector<testing::RecordedRequest> requests = heldServer_.requests();
        return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                           [&](const auto& request) { return request.path() == path; });
      };
      spinUntil([&] { return std::all_of(leaving.sent.begin(), leaving.sent.end(), got); },
                "the loads sent as the frame went away");
      release(true);
      auto told = [&](const std::string& path) {
        return std::find(refusals_.begin(), refusals_.end(), refusedURL(path)) != refusals_.end();
      };
      spinUntil(
          [&] {
            return refusedServer_.acceptedConnections() > 0 ||
                   std::all_of(leaving.sent.begin(), leaving.sent.end(), told);
          },
          "the refusals of the loads outliving their frame");
      EXPECT_EQ(refusedServer_.acceptedConnections(), 0);
      for (const std::string& path : leaving.sent) EXPECT_TRUE(told(path)) << path;
    }
    EXPECT_EQ(refusedServer_.requestCount(), 0u);
  }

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

  // Runs `call` in `view`'s page and returns the value of the expression `result` once it is not
  // empty.
  std::string outcome(WebKitGtkWebView& view, const std::string& call, const std::string& result) {
    view.stringByEvaluatingJavaScriptFromString(call + "; 0");
    std::string value;
    spinUntil(
        [&] {
          value = view.stringByEvaluatingJavaScriptFromString(result + " || ''");
          return !value.empty();
        },
        call);
    return value;
  }

  // Where the page's fetch of /redirect, to the refused host, ended (see EndpointAddress).
  EndpointAddress redirectedToEndpoint();

  void SetUp() override {
    WebKitGtkWebViewTest::SetUp();
    allowedServer_.route("/fine", testing::ScriptedResponse::ok("fine"));
    allowedServer_.route("/redirect",
                         testing::ScriptedResponse::redirect(302, refusedURL("/target")));
    allowedServer_.route("/page.html", testing::ScriptedResponse::ok(kProbe, "text/html"));
    allowedServer_.route("/host.html", testing::ScriptedResponse::ok(hostPage(), "text/html"));
    allowedServer_.route("/leaving.html",
                         testing::ScriptedResponse::ok(leavingPage(), "text/html"));
    allowedServer_.route("/bounce", testing::ScriptedResponse::redirect(307, refusedURL("/live")));
    heldServer_.setHandler([this](const testing::RecordedRequest& request) {
      std::unique_lock lock(heldMutex_);
      heldRelease_.wait_for(lock, kLimit, [this] { return released_; });
      return testing::ScriptedResponse::redirect(307, refusedURL(request.path()));
    });
    refusedServer_.setHandler(
        [](const testing::RecordedRequest&) { return testing::ScriptedResponse::ok("reached"); });
  }

  testing::TempDir store_;
  testing::LoopbackHttpServer allowedServer_;
  // Reached as "localhost", which the list refuses: it must never see a request.
  testing::LoopbackHttpServer refusedServer_;
  std::vector<std::string> refusals_;
  // An allowed server that answers with a redirect to the refused one once released.
  std::mutex heldMutex_;  // guards released_
  std::condition_variable heldRelease_;
  bool released_ = false;
  testing::LoopbackHttpServer heldServer_;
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

TEST_F(RestrictedWebViewTest, LoadsOutlivingTheirFrameNeverReachARefusedHost) {
  expectLoadsOutlivingTheirFrameRefused("401|ERROR whitelist rejection: url='" +
                                        refusedURL("/live") + "'");
}

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket connected to 127.0.0.1:`port`; -1 when none could be.
int connectToLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// A socket listening on 127.0.0.1, port 0; `address` is where.
int listenOnLoopback(sockaddr_in& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = loopbackAddress(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 64);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return fd;
}

// Sends `request` to 127.0.0.1:`port` and returns all that comes back until the peer closes.
std::string exchangeWithLoopback(uint16_t port, const std::string& request) {
  int fd = connectToLoopback(port);
  std::string answer;
  if (fd >= 0) {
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

EndpointAddress RestrictedWebViewTest::redirectedToEndpoint() {
  loadPage(kProbe);
  const std::string address = outcome(
      *webView_,
      "fetch('" + allowedServer_.url("/redirect") + "').then(r => { window.endpoint = r.url; })",
      "window.endpoint");
  std::smatch parts;
  EndpointAddress endpoint;
  EXPECT_TRUE(std::regex_match(
      address, parts,
      std::regex("http://127\\.0\\.0\\.1:([0-9]+)(/refused\\?page=([0-9]+)&url=[^&]+)(&.+)")))
      << address;
  if (parts.empty()) return endpoint;
  endpoint.port = static_cast<uint16_t>(std::stoi(parts[1].str()));
  endpoint.refusal = parts[2].str();
  endpoint.page = parts[3].str();
  endpoint.credentials = parts[4].str();
  return endpoint;
}

// The loopback endpoint that answers redirects to refused hosts answers nothing else. Any program
// of the machine may connect to it, and the page reads the address its redirect went to: with
// what that address carries, only that same refusal is answered again; a request for another
// address or another page, with it or with anything else a program may try, gets the same 404 as
// an address no page was refused, whatever it asks, and is neither told nor logged. A request
// head that does not end is dropped.
TEST_F(RestrictedWebViewTest, TheRefusalEndpointAnswersOnlyRefusals) {
  EndpointAddress endpoint = redirectedToEndpoint();
  ASSERT_NE(endpoint.port, 0);
  auto exchange = [&](std::string request) {
    std::future<std::string> answer =
        std::async(std::launch::async, exchangeWithLoopback, endpoint.port, std::move(request));
    // Nothing on the loop announces the answer: it is looked for every few milliseconds.
    EXPECT_TRUE(testing::pollUntil(
        loop(),
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        kLimit));
    return answer.get();
  };
  auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\n\r\n"; };
  const std::string own = get(endpoint.refusal + endpoint.credentials);
  const std::string refused = refusedURL("/target");
  // The page may ask again for the refusal it got.
  EXPECT_TRUE(exchange(own).starts_with("HTTP/1.1 401 ")) << own;
  EXPECT_TRUE(exchange(own).ends_with("\r\n\r\nERROR whitelist rejection: url='" + refused + "'"));
  EXPECT_EQ(exchange("GET /" + std::string(20000, 'x')), "");

  // Anything else gets what an address no page was refused does.
  const std::string ownPage = "/refused?page=" + endpoint.page;
  const std::string notFound =
      exchange(get(ownPage + "&url=http%3A%2F%2F127.0.0.1%2F" + endpoint.credentials));
  EXPECT_TRUE(notFound.starts_with("HTTP/1.1 404 ")) << notFound;
  const std::string otherPage = std::to_string(std::stoull(endpoint.page) + 1);
  std::string mac = endpoint.credentials.substr(endpoint.credentials.find('=') + 1);
  std::string wrongMac = mac;
  wrongMac.back() = wrongMac.back() == '0' ? '1' : '0';
  std::string upperMac = mac;
  for (char& c : upperMac) c = static_cast<char>(g_ascii_toupper(c));
  const std::string escapedRefused = endpoint.refusal.substr(endpoint.refusal.find("&url="));
  const std::string other = ownPage + "&url=http%3A%2F%2Flocalhost%2Fother";
  const std::string asked[] = {
      // What the page reads, for another address or another page.
      get(other + endpoint.credentials),
      get("/refused?page=" + otherPage + escapedRefused + endpoint.credentials),
      get("/refused?page=0&url=http%3A%2F%2Flocalhost%2Fother" + endpoint.credentials),
      "OPTIONS " + other + endpoint.credentials +
          " HTTP/1.1\r\nOrigin: http://other.test\r\nAccess-Control-Request-Method: PUT\r\n\r\n",
      "HEAD " + other + endpoint.credentials + " HTTP/1.1\r\n\r\n",
      // What another program may try for the page's own refusal.
      get(endpoint.refusal),
      get(endpoint.refusal + "&mac=" + wrongMac),
      get(endpoint.refusal + "&mac=" + mac.substr(0, mac.size() - 1)),
      get(endpoint.refusal + "&mac=" + mac + "0"),
      get(endpoint.refusal + "&mac=" + upperMac),
      get(endpoint.refusal + "&mac="),
      get(endpoint.refusal + "&MAC=" + mac),
      get(endpoint.refusal + "&key=" + mac),
      get("/other?page=" + endpoint.page + escapedRefused + endpoint.credentials),
      "GET " + endpoint.refusal + endpoint.credentials + " HTTP/1.1\nHost: x\n\n",
  };
  {
    testing::LogCapture log;
    log.start();
    for (const std::string& request : asked) EXPECT_EQ(exchange(request), notFound) << request;
    EXPECT_FALSE(log.contains("localhost"));
  }
  // Only the refusals were told: the page's own, then the same asked for twice.
  EXPECT_EQ(refusals_, std::vector<std::string>(3, refused));
}

// Another program holding 300 idle connections to the refusal endpoint, opened 5 ms apart and
// opened again as the endpoint closes them, never keeps the page's redirects to a refused host
// from their 401: the connections that have not shown a valid MAC are the ones closed to make
// room for the page's.
TEST_F(RestrictedWebViewTest, TheEndpointAnswersThePageWhileAnotherProgramHoldsItsConnections) {
  EndpointAddress endpoint = redirectedToEndpoint();
  ASSERT_NE(endpoint.port, 0);
  // refused(n) fetches the redirect n times, one after another 300 ms apart, and leaves each
  // one's status and time in window.refusals.
  webView_->stringByEvaluatingJavaScriptFromString("window.redirect = '" +
                                                   allowedServer_.url("/redirect") + "'; 0");
  webView_->stringByEvaluatingJavaScriptFromString(R"(
    window.refused = function (n) {
      window.refusals = null;
      var all = [];
      function next() {
        if (all.length === n) { window.refusals = all.join(' '); return; }
        var start = performance.now();
        var done = function (status) {
          all.push(status + ':' + Math.round(performance.now() - start));
          setTimeout(next, 300);
        };
        fetch(window.redirect, {cache: 'no-store'}).then(function (r) { done(r.status); },
                                                     function () { done('error'); });
      }
      next();
    }; 0)");
  auto refusals = [&](int count) {
    const std::string all =
        outcome(*webView_, "refused(" + std::to_string(count) + ")", "window.refusals");
    std::vector<std::pair<std::string, long>> answers;
    std::istringstream words(all);
    for (std::string word; words >> word;) {
      answers.emplace_back(word.substr(0, word.find(':')),
                           std::stol(word.substr(word.find(':') + 1)));
    }
    return answers;
  };
  const auto alone = refusals(3);
  for (const auto& answer : alone) EXPECT_EQ(answer.first, "401");
  testing::ConnectionCrowd crowd(endpoint.port, 300, std::chrono::milliseconds(5));
  spinUntil([&] { return crowd.opened() >= 300; }, "300 connections of another program");
  const auto crowded = refusals(10);
  long longest = 0;
  for (const auto& [status, milliseconds] : crowded) {
    EXPECT_EQ(status, "401");
    // A bound on a wait, not a measure: the pauses themselves are reported.
    EXPECT_LT(milliseconds, 3000);
    longest = std::max(longest, milliseconds);
  }
  EXPECT_EQ(crowded.size(), 10u);
  EXPECT_GT(crowd.closed(), 0u);
  long alonest = 0;
  for (const auto& answer : alone) alonest = std::max(alonest, answer.second);
  RecordProperty("longest_refusal_ms_crowded", static_cast<int>(longest));
  RecordProperty("longest_refusal_ms_alone", static_cast<int>(alonest));
  std::printf(
      "refusals while crowded: longest %ld ms (alone %ld ms); the other program opened %zu "
      "connections, %zu closed by the endpoint\n",
      longest, alonest, crowd.opened(), crowd.closed());
}

// What a page starts outside its own loads, where the page extension does not see it: workers,
// which load and fetch on their own, and connections opened ahead of any load. None of it may
// reach a host the list refuses.
class UnwatchedLoadsTest : public RestrictedWebViewTest {
 protected:
  void SetUp() override {
    RestrictedWebViewTest::SetUp();
    if (IsSkipped()) return;
    auto script = [this](const std::string& text) {
      return testing::ScriptedResponse::ok(namingRefusedHost(text), "text/javascript");
    };
    allowedServer_.route("/workers.html", testing::ScriptedResponse::ok(kWorkersPage, "text/html"));
    // A worker that imports a script from the refused host, fetches from there as it installs,
    // and answers the page's /sw-proxy with what the refused host says.
    allowedServer_.route("/sw.js", script(R"(
      importScripts('REFUSED/imported.js');
      self.addEventListener('install', function (e) {
        e.waitUntil(fetch('REFUSED/install').then(function () {}, function () {}));
        self.skipWaiting();
      });
      self.addEventListener('activate', function (e) { e.waitUntil(clients.claim()); });
      self.addEventListener('fetch', function (e) {
        if (e.request.url.indexOf('/sw-proxy') >= 0) e.respondWith(fetch('REFUSED/proxied'));
      });)"));
    // A worker that answers /sw-proxy itself, without the network.
    allowedServer_.route("/local-sw.js", script(R"(
      self.addEventListener('install', function () { self.skipWaiting(); });
      self.addEventListener('activate', function (e) { e.waitUntil(clients.claim()); });
      self.addEventListener('fetch', function (e) {
        if (e.request.url.indexOf('/sw-proxy') >= 0) e.respondWith(new Response('from the worker'));
      });)"));
    allowedServer_.route("/sw-proxy", testing::ScriptedResponse::ok("from the server"));
    allowedServer_.route("/shared.js", script(R"(
      onconnect = function (e) {
        var port = e.ports[0];
        fetch('REFUSED/shared').then(function (r) { return r.text(); })
            .then(function (t) { port.postMessage(t); }, function () { port.postMessage('error'); });
      };)"));
    // The refused host lets pages of any origin read its answers, as a host in league with the
    // page would.
    refusedServer_.setHandler([](const testing::RecordedRequest&) {
      testing::ScriptedResponse answer =
          testing::ScriptedResponse::ok("self.reached = 'reached';", "text/javascript");
      answer.headers = {{"Access-Control-Allow-Origin", "*"}};
      return answer;
    });
  }

  // `text` with each REFUSED standing for the refused host's address.
  std::string namingRefusedHost(const std::string& text) const {
    return std::regex_replace(text, std::regex("REFUSED"), refusedURL(""));
  }

  // The page's script: each start...() leaves its outcome in window.result.
  static constexpr const char* kWorkersPage = R"(<html><body><script>
    function report(promise) {
      promise.then(function (text) { window.result = text; },
                   function (e) { window.result = 'error ' + e; });
    }
    function controlled() {
      return navigator.serviceWorker.ready.then(function () {
        return navigator.serviceWorker.controller ? null : new Promise(function (done) {
          navigator.serviceWorker.addEventListener('controllerchange', done);
        });
      });
    }
    function startServiceWorker(script) {
      if (!('serviceWorker' in navigator)) { window.result = 'no service workers'; return; }
      report(navigator.serviceWorker.register(script).then(controlled).then(function () {
        return fetch('/sw-proxy');
      }).then(function (r) { return r.text(); }));
    }
    function proxied() {
      report(fetch('/sw-proxy').then(function (r) { return r.text(); }));
    }
    function startSharedWorker() {
      if (typeof SharedWorker === 'undefined') { window.result = 'no shared workers'; return; }
      var worker = new SharedWorker('/shared.js');
      worker.port.onmessage = function (e) { window.result = e.data; };
      worker.port.start();
    }
    function registrations() {
      if (!('serviceWorker' in navigator)) { window.result = 'no service workers'; return; }
      report(navigator.serviceWorker.getRegistrations().then(function (all) {
        return String(all.length);
      }));
    }
  </script></body></html>)";

  // A view over the home's folders (one web context, shared by every view made here), restricted
  // as the fixture's own when `restricted`, with the workers page loaded.
  std::shared_ptr<WebKitGtkWebView> workersPageInView(bool restricted) {
    std::shared_ptr<WebKitGtkWebView> view = WebKitGtkWebView::create(foldersIn(home(), storage_));
    if (restricted) {
      base::Status status =
          view->restrictHosts({.allowAll = false, .patterns = {"127.0.0.1"}}, store_.path());
      EXPECT_TRUE(status.ok()) << status.error().localizedDescription();
    }
    auto loaded = std::make_shared<bool>(false);
    WebViewDelegate delegate;
    delegate.webViewDidFinishLoad = [loaded] { *loaded = true; };
    view->setDelegate(std::move(delegate));
    view->loadRequest(net::URLRequest(*net::URL::parse(allowedServer_.url("/workers.html"))));
    spinUntil([&] { return *loaded; }, "the workers page");
    return view;
  }

  // Runs `call` in `view`'s page and returns the outcome it reports.
  std::string run(WebKitGtkWebView& view, const std::string& call) {
    return outcome(view, "window.result = ''; " + call, "window.result");
  }

  std::shared_ptr<net::CookieStorage> storage_ = std::make_shared<net::CookieStorage>();
};

// A service worker (its script's imports, its install and its fetch handler) and a shared worker,
// started once the page has loaded, cannot read the refused host, which hears nothing.
TEST_F(UnwatchedLoadsTest, WorkersNeverReachRefusedHosts) {
  for (const char* start : {"startServiceWorker('/sw.js')", "startSharedWorker()"}) {
    std::shared_ptr<WebKitGtkWebView> view = workersPageInView(true);
    std::string result = run(*view, start);
    EXPECT_EQ(result.find("reached"), std::string::npos) << start << ": " << result;
  }
  EXPECT_EQ(refusedServer_.requestCount(), 0u);
  EXPECT_EQ(refusedServer_.acceptedConnections(), 0);
}

// A service worker registered before (by a page outside any allow-list, or at an earlier launch)
// answers nothing for a restricted view's page, and the registration is removed.
TEST_F(UnwatchedLoadsTest, AServiceWorkerTheHomeHoldsIsNeitherUsedNorKept) {
  std::shared_ptr<WebKitGtkWebView> unrestricted = workersPageInView(false);
  ASSERT_EQ(run(*unrestricted, "startServiceWorker('/local-sw.js')"), "from the worker");
  ASSERT_EQ(run(*unrestricted, "registrations()"), "1");

  std::shared_ptr<WebKitGtkWebView> restricted = workersPageInView(true);
  EXPECT_EQ(run(*restricted, "proxied()"), "from the server");
  spinUntil([&] { return run(*unrestricted, "registrations()") == "0"; },
            "the registration's removal");
}

// A link's preconnect opens no connection to a refused host.
TEST_F(UnwatchedLoadsTest, APreconnectOpensNoConnectionToARefusedHost) {
  // After the link the page makes requests of the allowed host one after another: by the time the
  // last is answered, a connection opened ahead by WebKit's network process would long have been
  // taken.
  const std::string page = R"(<html><head><link rel=preconnect href='REFUSED/'></head><body><script>
    var left = 20;
    function next() {
      if (left-- === 0) { window.result = 'done'; return; }
      fetch('/fine').then(next, next);
    }
    next();
  </script></body></html>)";
  allowedServer_.route("/links.html",
                       testing::ScriptedResponse::ok(namingRefusedHost(page), "text/html"));
  int before = finished_;
  webView_->loadRequest(net::URLRequest(*net::URL::parse(allowedServer_.url("/links.html"))));
  spinUntil([&] { return finished_ > before; }, "the page");
  evaluateUntil(*webView_, "window.result || ''", "done");
  EXPECT_EQ(refusedServer_.acceptedConnections(), 0);
}

// The one reader of the request heads the loopback servers get takes a head only when nothing in
// it can be read two ways, and says how many bytes it took, so that what follows (a body, the
// next request) is never read as part of it.
TEST(RequestHeadTest, TakesOnlyHeadsThatCannotBeMisread) {
  using State = RequestHead::Reading::State;
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    size_t length;       // when complete
    bool taken;          // when complete
    std::string target;  // when taken
  };
  const std::string get = "GET http://127.0.0.1/a HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Case cases[] = {
      {"complete, a body after it", get + "\r\nbody", State::kComplete, get.size() + 2, true,
       "http://127.0.0.1/a"},
      {"two requests", get + "\r\n" + get + "\r\n", State::kComplete, get.size() + 2, true,
       "http://127.0.0.1/a"},
      {"empty lines before it", "\r\n\r\n" + get + "\r\n", State::kComplete, get.size() + 6, true,
       "http://127.0.0.1/a"},
      {"HTTP/1.0, no headers", "GET / HTTP/1.0\r\n\r\n", State::kComplete, 18, true, "/"},
      {"tunnel", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", State::kComplete, 30, true, "[::1]:443"},
      {"not ended", get, State::kPartial, 0, false, ""},
      {"ended by half a blank line", get + "\r", State::kPartial, 0, false, ""},
      {"too large", "GET /" + std::string(20000, 'x'), State::kTooLarge, 0, false, ""},
      {"too large, ended", "GET /" + std::string(20000, 'x') + " HTTP/1.1\r\n\r\n",
       State::kTooLarge, 0, false, ""},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", State::kComplete, 24, false, ""},
      {"a bare line feed ends a line", "GET / HTTP/1.1\r\nA: b\nHost: a\r\n\r\n", State::kComplete,
       32, false, ""},
      {"bare carriage return", "GET / HTTP/1.1\r\nA: b\rHost: a\r\n\r\n", State::kComplete, 32,
       false, ""},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", State::kComplete, 28, false, ""},
      {"space before the colon", "GET / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n",
       State::kComplete, 47, false, ""},
      {"line without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", State::kComplete, 24, false, ""},
      {"null byte", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), State::kComplete, 26,
       false, ""},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", State::kComplete, 19, false, ""},
      {"space in the target", "GET / x HTTP/1.1\r\n\r\n", State::kComplete, 20, false, ""},
      {"method not a token", "G@T / HTTP/1.1\r\n\r\n", State::kComplete, 18, false, ""},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", State::kComplete, 18, false, ""},
      {"no version", "GET /\r\n\r\n", State::kComplete, 9, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead::Reading reading = RequestHead::read(c.bytes, 16 * 1024);
    EXPECT_EQ(reading.state, c.state);
    if (c.state != State::kComplete) continue;
    EXPECT_EQ(reading.length, c.length);
    ASSERT_EQ(reading.head.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(reading.head->target, c.target);
    }
  }
  // Headers are looked up in any case; one sent twice is counted, so that a reader can refuse it.
  RequestHead::Reading twice = RequestHead::read(
      "POST / HTTP/1.1\r\ncontent-length: 1\r\nContent-Length: 2\r\nOrigin: o\r\n\r\n", 1024);
  ASSERT_TRUE(twice.head);
  EXPECT_EQ(twice.head->count("Content-Length"), 2u);
  EXPECT_STREQ(twice.head->header("origin"), "o");
  EXPECT_EQ(twice.head->header("Host"), nullptr);
  EXPECT_EQ(twice.head->method, "POST");
}

class HostFilterProxyTest : public E2EFixture {
 protected:
  // A client of the filter on a blocking socket of its own, each call limited to 30 s.
  class Client {
   public:
    explicit Client(uint16_t port) : fd_(connectToLoopback(port)) {
      timeval limit{30, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    void send(std::string_view bytes) {
      (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // `count` bytes, or fewer when the filter closes first.
    std::string receive(size_t count) {
      std::string got;
      char buffer[4096];
      while (got.size() < count) {
        ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - got.size()), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
      }
      return got;
    }
    // Everything until the filter closes.
    std::string receiveAll() { return receive(std::string::npos); }

    // Shows `user` and `password` as GIO's SOCKS client does; whether the filter took them.
    bool prove(std::string_view user, std::string_view password) {
      send(std::string("\x05\x02\x00\x02", 4));
      if (receive(2) != std::string("\x05\x02", 2)) return false;
      send(std::string{1, static_cast<char>(user.size())} + std::string(user) +
           static_cast<char>(password.size()) + std::string(password));
      return receive(2) == std::string("\x01\x00", 2);
    }
    // Asks for a connection to `host` and `port`: the reply's status, -1 when none came.
    int open(std::string_view host, uint16_t port) {
      send(connectRequest(host, port));
      std::string reply = receive(10);
      return reply.size() == 10 ? reply[1] : -1;
    }

   private:
    int fd_;
  };

  // A SOCKS5 CONNECT to `host` (an IPv4 or IPv6 address, else a name) and `port`.
  static std::string connectRequest(std::string_view host, uint16_t port) {
    std::string request("\x05\x01\x00", 3);
    std::string text(host);
    unsigned char address[16];
    if (::inet_pton(AF_INET, text.c_str(), address) == 1) {
      request += '\x01';
      request.append(reinterpret_cast<char*>(address), 4);
    } else if (::inet_pton(AF_INET6, text.c_str(), address) == 1) {
      request += '\x04';
      request.append(reinterpret_cast<char*>(address), 16);
    } else {
      request += '\x03';
      request += static_cast<char>(text.size());
      request += text;
    }
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    return request;
  }

  // The user name and password in the filter's address.
  struct Secret {
    std::string user;
    std::string password;
  };
  static Secret secretOf(const HostFilterProxy& proxy) {
    std::smatch match;
    std::string address = proxy.address();
    EXPECT_TRUE(std::regex_match(address, match,
                                 std::regex("socks5://([^:@]+):([^@]+)@127\\.0\\.0\\.1:([0-9]+)")))
        << "the filter's address";
    EXPECT_EQ(match[3].str(), std::to_string(proxy.port()));
    return {match[1].str(), match[2].str()};
  }

  // A client of the filter that has shown its secret.
  static std::unique_ptr<Client> provenClient(const HostFilterProxy& proxy) {
    auto client = std::make_unique<Client>(proxy.port());
    Secret secret = secretOf(proxy);
    EXPECT_TRUE(client->prove(secret.user, secret.password));
    return client;
  }
};

// The network session's filter opens a connection only to a host it is let through to, passing
// what the client sends on unchanged, and answers a request to any other host itself: nothing
// reaches a refused host, which is told.
TEST_F(HostFilterProxyTest, OpensConnectionsOnlyToTheHostsLetThrough) {
  testing::LoopbackHttpServer server;
  server.route("/fine", testing::ScriptedResponse::ok("fine"));
  testing::ScriptedResponse switched = testing::ScriptedResponse::ok("");
  switched.status = 101;
  switched.reason = "Switching Protocols";
  switched.keepAlive = false;
  server.route("/socket", switched);
  std::mutex askedMutex;  // guards asked, written on the proxy's thread
  std::vector<std::string> asked;
  std::vector<std::string> refused;
  base::Result<std::unique_ptr<HostFilterProxy>> proxy = HostFilterProxy::start(
      [&](std::string_view host, uint16_t port) {
        std::lock_guard lock(askedMutex);
        asked.push_back(std::string(host) + " " + std::to_string(port));
        return host == "127.0.0.1";
      },
      [&refused](const std::string& address) { refused.push_back(address); });
  ASSERT_TRUE(proxy.ok()) << proxy.error().localizedDescription();
  const uint16_t port = server.port();
  const std::string origin = "127.0.0.1:" + std::to_string(port);
  const std::string tls("\x16\x03\x01\x00\x05hello", 10);
  const std::string post = "POST /fine?q=1 HTTP/1.1\r\nHost: " + origin +
                           "\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody";
  struct Case {
    const char* name;
    std::string host;
    int status;           // the reply to the CONNECT
    std::string request;  // what the client sends then
    std::string answer;   // how the answer starts
    bool forwarded;       // whether the server gets `request`, unchanged
    std::string asked;    // the host and port the filter asks about; empty when none
    std::string refused;  // what the filter tells; empty when nothing
  };
  const std::string refusedAt = "localhost " + std::to_string(port);
  const Case cases[] = {
      {"plain request", "127.0.0.1", 0, post, "HTTP/1.1 200 OK\r\n", true,
       "127.0.0.1 " + std::to_string(port), ""},
      {"WebSocket handshake", "127.0.0.1", 0,
       "GET /socket HTTP/1.1\r\nHost: " + origin +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\n", true, "127.0.0.1 " + std::to_string(port), ""},
      {"plain request to a refused host", "localhost", 0, post, "HTTP/1.1 401 Unauthorized\r\n",
       false, refusedAt, "http://localhost:" + std::to_string(port) + "/fine?q=1"},
      {"WebSocket handshake with a refused host", "localhost", 0,
       "GET /socket HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n", false, refusedAt,
       "ws://localhost:" + std::to_string(port) + "/socket"},
      {"TLS with a refused host", "localhost", 0, tls, "", false, refusedAt,
       "https://localhost:" + std::to_string(port)},
      {"TLS with a refused IPv6 address", "::1", 0, tls, "", false, "::1 " + std::to_string(port),
       "https://[::1]:" + std::to_string(port)},
      {"head too large for a refused host", "localhost", 0, "GET /" + std::string(20000, 'x'), "",
       false, refusedAt, ""},
      {"request in absolute form to a refused host", "localhost", 0,
       "GET http://localhost/ HTTP/1.1\r\n\r\n", "", false, refusedAt, ""},
      {"no host name", "local host", 7, "", "", false, "", ""},
  };
  std::vector<std::string> told;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server.requestCount();
    std::unique_ptr<Client> client = provenClient(**proxy);
    EXPECT_EQ(client->open(c.host, port), c.status);
    client->send(c.request);
    std::string answer = client->receiveAll();
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    {
      std::lock_guard lock(askedMutex);
      EXPECT_EQ(asked,
                c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
      asked.clear();
    }
    if (!c.refused.empty()) told.push_back(c.refused);
    if (!c.forwarded) {
      EXPECT_EQ(server.requestCount(), before);
      continue;
    }
    ASSERT_EQ(server.requestCount(), before + 1);
    testing::RecordedRequest got = server.requests().back();
    EXPECT_EQ(got.head + got.body, c.request);
  }
  spinUntil([&] { return refused.size() >= told.size(); }, "the refusals told");
  EXPECT_EQ(refused, told);
}

// Any program of the machine can connect to the filter, but one that does not show the launch's
// secret gets the same few bytes whatever it asks, and the filter neither reads the host it names
// nor looks anything up, dials, tells or logs for it.
TEST_F(HostFilterProxyTest, AStrangerGetsOneAnswerWhateverItAsks) {
  testing::LoopbackHttpServer server;
  server.route("/fine", testing::ScriptedResponse::ok("fine"));
  std::atomic<int> asked{0};
  std::vector<std::string> refused;
  base::Result<std::unique_ptr<HostFilterProxy>> proxy = HostFilterProxy::start(
      [&](std::string_view host, uint16_t) {
        ++asked;
        return host == "127.0.0.1" || host == "partner.invalid" ||
               host.ends_with(".hidden.invalid");
      },
      [&refused](const std::string& address) { refused.push_back(address); });
  ASSERT_TRUE(proxy.ok()) << proxy.error().localizedDescription();
  const Secret secret = secretOf(**proxy);
  std::string wrong = secret.password;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const uint16_t port = server.port();
  const std::string names[] = {"127.0.0.1:" + std::to_string(port),
                               "localhost:" + std::to_string(port), "partner.invalid:80",
                               "x.hidden.invalid:443"};
  auto socks = [](std::string user, std::string password) {
    return [user, password](const std::string& name) {
      std::string host = name.substr(0, name.rfind(':'));
      auto at = static_cast<uint16_t>(std::stoi(name.substr(name.rfind(':') + 1)));
      return std::string("\x05\x01\x02", 3) + std::string{1, static_cast<char>(user.size())} +
             user + static_cast<char>(password.size()) + password + connectRequest(host, at) +
             "GET /fine HTTP/1.1\r\nConnection: close\r\n\r\n";
    };
  };
  struct Form {
    const char* name;
    std::function<std::string(const std::string& name)> request;
    std::string answer;
  };
  const std::string noMethod("\x05\xff", 2);
  const std::string wrongPassword("\x05\x02\x01\x01", 4);
  const Form forms[] = {
      {"CONNECT", [](const std::string& name) { return "CONNECT " + name + " HTTP/1.1\r\n\r\n"; },
       noMethod},
      {"plain request",
       [](const std::string& name) {
         return "GET http://" + name + "/fine HTTP/1.1\r\nHost: " + name + "\r\n\r\n";
       },
       noMethod},
      {"SOCKS without a password",
       [](const std::string& name) {
         std::string host = name.substr(0, name.rfind(':'));
         return std::string("\x05\x01\x00", 3) + connectRequest(host, 80);
       },
       noMethod},
      {"SOCKS with a wrong password", socks(secret.user, wrong), wrongPassword},
      {"SOCKS with a wrong user", socks("webkit", secret.password), wrongPassword},
      {"SOCKS with part of the password",
       socks(secret.user, secret.password.substr(0, secret.password.size() - 1)), wrongPassword},
      {"SOCKS with the password twice", socks(secret.user, secret.password + secret.password),
       wrongPassword},
  };
  testing::LogCapture log;
  log.start();
  for (const Form& form : forms) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(form.name) + " " + name);
      Client client((*proxy)->port());
      client.send(form.request(name));
      EXPECT_EQ(client.receiveAll(), form.answer);
    }
  }
  // The filter still serves the application.
  std::unique_ptr<Client> client = provenClient(**proxy);
  EXPECT_EQ(client->open("127.0.0.1", port), 0);
  client->send("GET /fine HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client->receiveAll().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(server.acceptedConnections(), 1);
  // Anything told would come on this loop, from the connections above, all of which have ended:
  // turn it for long enough for their last events to arrive (a second), or until something is.
  loop().runUntil([&] { return !refused.empty() || !log.lines().empty(); },
                  std::chrono::seconds(1));
  EXPECT_TRUE(refused.empty());
  EXPECT_TRUE(log.lines().empty());
}

// A body far larger than the sockets hold passes whole, in order, through a tunnel whose client
// reads more slowly than the server writes: what the client cannot take yet waits in the filter.
TEST_F(HostFilterProxyTest, ABodyLargerThanTheSocketsHoldPassesWhole) {
  std::string body(24 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  testing::LoopbackHttpServer server;
  server.route("/large", testing::ScriptedResponse::ok(body, "application/octet-stream"));
  base::Result<std::unique_ptr<HostFilterProxy>> proxy =
      HostFilterProxy::start([](std::string_view, uint16_t) { return true; }, {});
  ASSERT_TRUE(proxy.ok()) << proxy.error().localizedDescription();
  std::unique_ptr<Client> client = provenClient(**proxy);
  ASSERT_EQ(client->open("127.0.0.1", server.port()), 0);
  client->send("GET /large HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string answer = client->receiveAll();
  const size_t head = answer.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(answer.size() - head - 4, body.size());
  EXPECT_TRUE(answer.compare(head + 4, std::string::npos, body) == 0);
}

// The socket of this process whose local and peer addresses are `local` and `peer`; -1 when none.
int socketBetween(const sockaddr_in& local, const sockaddr_in& peer) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in mine{};
    sockaddr_in theirs{};
    socklen_t length = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0 ||
        mine.sin_family != AF_INET) {
      continue;
    }
    length = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) continue;
    if (mine.sin_port == local.sin_port && mine.sin_addr.s_addr == local.sin_addr.s_addr &&
        theirs.sin_port == peer.sin_port && theirs.sin_addr.s_addr == peer.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// Both sockets of a tunnel, the client's and the server's, send what they are given at once:
// a response's last small segment never waits for the acknowledgement of the one before.
TEST_F(HostFilterProxyTest, EverySocketSendsWithoutDelay) {
  sockaddr_in serverAddress{};
  int listening = listenOnLoopback(serverAddress);
  base::Result<std::unique_ptr<HostFilterProxy>> proxy =
      HostFilterProxy::start([](std::string_view, uint16_t) { return true; }, {});
  ASSERT_TRUE(proxy.ok()) << proxy.error().localizedDescription();
  std::unique_ptr<Client> client = provenClient(**proxy);
  ASSERT_EQ(client->open("127.0.0.1", ntohs(serverAddress.sin_port)), 0);
  sockaddr_in dialled{};
  socklen_t length = sizeof dialled;
  int accepted = ::accept4(listening, reinterpret_cast<sockaddr*>(&dialled), &length, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  sockaddr_in clientAddress{};
  sockaddr_in filterAddress{};
  length = sizeof clientAddress;
  ::getsockname(client->fd(), reinterpret_cast<sockaddr*>(&clientAddress), &length);
  length = sizeof filterAddress;
  ::getpeername(client->fd(), reinterpret_cast<sockaddr*>(&filterAddress), &length);
  const int sides[] = {socketBetween(filterAddress, clientAddress),
                       socketBetween(dialled, serverAddress)};
  for (int fd : sides) {
    ASSERT_GE(fd, 0);
    int noDelay = 0;
    length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
  }
  ::close(accepted);
  ::close(listening);
}

// A desktop's HTTP proxy for the tests: it records the CONNECTs it gets and carries each to
// 127.0.0.1, where the tests' servers are: at the port it names when it names an IPv4 address, at
// `fallbackPort` when it names a host (the tests' hosts off the machine, which do not exist). Its
// threads end when it is destroyed.
class DesktopProxy {
 public:
  explicit DesktopProxy(uint16_t fallbackPort) : fallbackPort_(fallbackPort) {
    sockaddr_in address{};
    listening_ = listenOnLoopback(address);
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { accept(); });
  }
  ~DesktopProxy() {
    stopping_ = true;
    ::shutdown(listening_, SHUT_RDWR);
    accepting_.join();
    for (std::thread& thread : carrying_) thread.join();
    ::close(listening_);
  }
  DesktopProxy(const DesktopProxy&) = delete;
  DesktopProxy& operator=(const DesktopProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The targets of the CONNECTs received so far.
  std::vector<std::string> connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }

 private:
  void accept() {
    while (!stopping_) {
      int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      carrying_.emplace_back([this, fd] { carry(fd); });
    }
  }

  void carry(int client) {
    timeval limit{30, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char buffer[65536];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    std::smatch match;
    if (!std::regex_search(head, match, std::regex("^CONNECT ([^ ]+):([0-9]+) "))) {
      ::close(client);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      connects_.push_back(match[1].str() + ":" + match[2].str());
    }
    in_addr named{};
    int server = connectToLoopback(::inet_pton(AF_INET, match[1].str().c_str(), &named) == 1
                                       ? static_cast<uint16_t>(std::stoi(match[2].str()))
                                       : fallbackPort_);
    if (server >= 0) {
      const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::send(client, established.data(), established.size(), MSG_NOSIGNAL);
      pollfd both[] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      while (!stopping_ && ::poll(both, 2, 100) >= 0) {
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
          if (both[i].revents == 0) continue;
          ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
          ended =
              n <= 0 || ::send(both[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (ended) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  uint16_t fallbackPort_;
  int listening_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::vector<std::thread> carrying_;  // the accepting thread's
  mutable std::mutex mutex_;           // guards connects_
  std::vector<std::string> connects_;
};

// A proxy resolver that counts the questions it is asked and answers each as the one it wraps.
struct CountingResolver {
  GObject parent;
  GProxyResolver* wrapped;
  std::atomic<int>* asked;
};
struct CountingResolverClass {
  GObjectClass parent;
};
void counting_resolver_interface_init(GProxyResolverInterface* iface);
G_DEFINE_TYPE_WITH_CODE(CountingResolver, counting_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER,
                                              counting_resolver_interface_init))
void counting_resolver_init(CountingResolver*) {}
void counting_resolver_class_init(CountingResolverClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = [](GObject* object) {
    g_object_unref(reinterpret_cast<CountingResolver*>(object)->wrapped);
    G_OBJECT_CLASS(counting_resolver_parent_class)->finalize(object);
  };
}
GProxyResolver* wrappedBy(GProxyResolver* resolver) {
  auto* counting = reinterpret_cast<CountingResolver*>(resolver);
  ++*counting->asked;
  return counting->wrapped;
}
void counting_resolver_interface_init(GProxyResolverInterface* iface) {
  iface->lookup = [](GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                     GError** error) {
    return g_proxy_resolver_lookup(wrappedBy(resolver), uri, cancellable, error);
  };
  iface->lookup_async = [](GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                           GAsyncReadyCallback callback, gpointer data) {
    g_proxy_resolver_lookup_async(wrappedBy(resolver), uri, cancellable, callback, data);
  };
  iface->lookup_finish = [](GProxyResolver* resolver, GAsyncResult* result, GError** error) {
    return g_proxy_resolver_lookup_finish(reinterpret_cast<CountingResolver*>(resolver)->wrapped,
                                          result, error);
  };
}

// Hosts off the machine are reached through the proxy the settings name, which are asked once (for
// the server's http and https addresses) for many connections to the same server; the machine's
// own loopback servers (the application's refusal endpoint among them) are always dialled
// directly, never through a proxy. A WebSocket goes through a tunnel the proxy opens.
TEST_F(HostFilterProxyTest, TheDesktopsProxyCarriesOnlyConnectionsOffTheMachine) {
  testing::LoopbackHttpServer server;
  testing::ScriptedResponse fine = testing::ScriptedResponse::ok("fine");
  fine.keepAlive = false;
  server.route("/fine", fine);
  DesktopProxy desktop(server.port());
  std::atomic<int> asked{0};
  GProxyResolver* settings = g_simple_proxy_resolver_new(desktop.address().c_str(), nullptr);
  auto* counting =
      static_cast<CountingResolver*>(g_object_new(counting_resolver_get_type(), nullptr));
  counting->wrapped = settings;
  counting->asked = &asked;
  base::Result<std::unique_ptr<HostFilterProxy>> proxy = HostFilterProxy::start(
      [](std::string_view, uint16_t) { return true; }, {}, G_PROXY_RESOLVER(counting));
  g_object_unref(counting);
  ASSERT_TRUE(proxy.ok()) << proxy.error().localizedDescription();
  auto fetch = [&](const std::string& host, uint16_t port) {
    std::unique_ptr<Client> client = provenClient(**proxy);
    EXPECT_EQ(client->open(host, port), 0) << host;
    client->send("GET /fine HTTP/1.1\r\nConnection: close, Upgrade\r\nUpgrade: websocket\r\n\r\n");
    return client->receiveAll();
  };
  const int kConnections = 5;
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_TRUE(fetch("partner.test", 80).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(desktop.connects(), std::vector<std::string>(kConnections, "partner.test:80"));
  EXPECT_EQ(asked.load(), 2);
  for (const char* loopback : {"127.0.0.1", "localhost"}) {
    EXPECT_TRUE(fetch(loopback, server.port()).starts_with("HTTP/1.1 200 OK\r\n")) << loopback;
  }
  // Nothing listens there: the filter's own dial fails.
  EXPECT_EQ(provenClient(**proxy)->open("127.0.0.2", server.port()), 5);
  EXPECT_EQ(desktop.connects().size(), static_cast<size_t>(kConnections));
  EXPECT_EQ(asked.load(), 2);
}

// Through an HTTP proxy that opens tunnels to port 443 only, as stock proxies do, plain http goes
// as forwarded requests, each naming its whole address, body and all; TLS and WebSockets ask the
// proxy for a tunnel, whose refusal is kept, with the proxy's status, for the load's error. The
// settings are the program's own (ProxySettings): HTTP_PROXY alone counts, as it does for the
// HTTP utility.
TEST_F(HostFilterProxyTest, PlainHttpIsForwardedToAStockProxyAndTunnelsAreAskedOfIt) {
  testing::LoopbackHttpServer server;
  server.route("/fine", testing::ScriptedResponse::ok("fine"));
  testing::LoopbackProxy upstream;
  upstream.resolveToLoopback("partner.test");
  upstream.allowConnectOnlyTo(443);
  const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(upstream.port());
  // The program's settings over an environment that names the proxy in HTTP_PROXY and
  // HTTPS_PROXY alone.
  GProxyResolver* settings = newSettingsProxyResolver(
      net::ProxySettings::system({{"HTTP_PROXY", proxyAddress}, {"HTTPS_PROXY", proxyAddress}}),
      g_proxy_resolver_get_default());
  base::Result<std::unique_ptr<HostFilterProxy>> proxy =
      HostFilterProxy::start([](std::string_view, uint16_t) { return true; }, {}, settings);
  g_object_unref(settings);
  ASSERT_TRUE(proxy.ok()) << proxy.error().localizedDescription();
  const uint16_t port = server.port();
  const std::string origin = "partner.test:" + std::to_string(port);
  const std::string tls("\x16\x03\x01\x00\x05hello", 10);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;            // how the answer starts; empty when the connection just ends
    std::string received;          // what the proxy records; empty when nothing reaches it
    std::string body;              // what the server gets as the request's body
    std::string target = "/fine";  // the target of the server's request line
  } cases[] = {
      {"plain request", "GET /fine HTTP/1.1\r\nHost: " + origin + "\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "forward http://" + origin + "/fine", ""},
      {"a form", "POST /fine HTTP/1.1\r\nHost: " + origin + "\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\n", "forward http://" + origin + "/fine", "body"},
      {"WebSocket handshake",
       "GET /fine HTTP/1.1\r\nHost: " + origin +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "", "refused CONNECT " + origin, ""},
      {"TLS", tls, "", "refused CONNECT " + origin, ""},
      // Large cookies: the head goes through the proxy as it would directly.
      {"a head of 20 KiB",
       "GET /fine HTTP/1.1\r\nHost: " + origin + "\r\nCookie: c=" + std::string(20 * 1024, 'c') +
           "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "forward http://" + origin + "/fine", ""},
      // With the length too, the proxy would read a request of its own inside the chunks.
      {"chunked and a length",
       "POST /fine HTTP/1.1\r\nHost: " + origin +
           "\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
           "19\r\nGET /x HTTP/1.1\r\nH: y\r\n\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "forward http://" + origin + "/fine",
       "GET /x HTTP/1.1\r\nH: y\r\n\r\n"},
      {"a coding that only ends in chunked",
       "POST /fine HTTP/1.1\r\nHost: " + origin +
           "\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n", "", ""},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: " + origin + "\r\n\r\n", "HTTP/1.1 ",
       "forward http://" + origin, "", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = upstream.received().size();
    const size_t requests = server.requestCount();
    std::unique_ptr<Client> client = provenClient(**proxy);
    EXPECT_EQ(client->open("partner.test", port), 0);
    client->send(c.request);
    const std::string answer = client->receiveAll();
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    const auto received = upstream.received();
    std::optional<base::Error> failure =
        (*proxy)->failureFor(*net::URL::parse("http://" + origin + "/fine"));
    if (c.received.empty()) {
      EXPECT_EQ(received.size(), before);
      EXPECT_EQ(server.requestCount(), requests);
      EXPECT_FALSE(failure);
      continue;
    }
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().kind + " " + received.back().target, c.received);
    if (c.answer.empty()) {
      EXPECT_EQ(server.requestCount(), requests);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->localizedDescription(),
                "The proxy 127.0.0.1:" + std::to_string(upstream.port()) +
                    " refused the connection (403 Forbidden).");
    } else {
      ASSERT_EQ(server.requestCount(), requests + 1);
      const testing::RecordedRequest request = server.requests().back();
      EXPECT_EQ(request.target, c.target);
      EXPECT_EQ(request.body, c.body);
      // One framing: a chunked body comes without its length.
      if (request.header("Transfer-Encoding")) {
        EXPECT_FALSE(request.header("Content-Length"));
      }
      EXPECT_FALSE(failure);
    }
  }
  // A server reached directly (a loopback address never goes through the proxy) that refuses the
  // connection is told as SOCKS says it, and kept.
  const uint16_t closed = testing::unusedLoopbackPort();
  EXPECT_EQ(provenClient(**proxy)->open("127.0.0.1", closed), 5);
  std::optional<base::Error> refused =
      (*proxy)->failureFor(*net::URL::parse("http://127.0.0.1:" + std::to_string(closed) + "/"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), net::kURLErrorCannotConnectToHost);
}

// A WebKit view of a network session of its own (kept in memory) whose connections all go
// through the filter at `proxyAddress`, as the application's restricted views' do.
class FilteredView {
 public:
  explicit FilteredView(const std::string& proxyAddress)
      : manager_(webkit_website_data_manager_new_ephemeral()) {
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(proxyAddress.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        manager_, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    context_ = webkit_web_context_new_with_website_data_manager(manager_);
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context_)));
  }
  ~FilteredView() {
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
    g_object_unref(context_);
    g_object_unref(manager_);
  }
  FilteredView(const FilteredView&) = delete;
  FilteredView& operator=(const FilteredView&) = delete;

  void load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

 private:
  WebKitWebsiteDataManager* manager_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Another program holding 300 connections to the filter, opened 5 ms apart and opened again as
// the filter closes them, never holds up a page's loads for long: connections that have not shown
// the secret give way to the application's. The page's requests each open a connection of their
// own here, so that every one must find room.
TEST_F(HostFilterProxyTest, ConnectionsOfAnotherProgramNeverHoldUpThePage) {
  const std::string page = R"(<html><body><script>
      var n = 0;
      function next() { fetch('/tick?' + n++, {cache: 'no-store'}).then(next, next); }
      next();
    </script></body></html>)";
  std::mutex ticksMutex;  // guards ticks, written on the server's threads
  std::vector<std::chrono::steady_clock::time_point> ticks;
  testing::LoopbackHttpServer server;
  server.setHandler([&](const testing::RecordedRequest& request) {
    if (request.path() != "/tick") return testing::ScriptedResponse::ok(page, "text/html");
    std::lock_guard lock(ticksMutex);
    ticks.push_back(std::chrono::steady_clock::now());
    testing::ScriptedResponse tick = testing::ScriptedResponse::ok("tick");
    tick.keepAlive = false;
    return tick;
  });
  base::Result<std::unique_ptr<HostFilterProxy>> proxy = HostFilterProxy::start(
      [](std::string_view host, uint16_t) { return host == "127.0.0.1"; }, {});
  ASSERT_TRUE(proxy.ok()) << proxy.error().localizedDescription();
  FilteredView view((*proxy)->address());
  view.load(server.url("/ticks.html"));
  auto tickCount = [&] {
    std::lock_guard lock(ticksMutex);
    return ticks.size();
  };
  spinUntil([&] { return tickCount() > 0; }, "the page's first request");
  size_t before = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point until;
  {
    testing::ConnectionCrowd crowd((*proxy)->port(), 300, std::chrono::milliseconds(5));
    spinUntil([&] { return crowd.opened() >= 300; }, "the other program's connections");
    before = tickCount();
    start = std::chrono::steady_clock::now();
    // Long enough for the crowd's connections to be closed and opened again several times.
    until = start + std::chrono::seconds(8);
    spinUntil([&] { return std::chrono::steady_clock::now() >= until; }, "the page's requests",
              std::chrono::seconds(20));
    // The filter closed some of them, which were opened again.
    EXPECT_GT(crowd.closed(), 0u);
  }
  std::lock_guard lock(ticksMutex);
  // The pauses between the start, the requests answered in the window and its end.
  std::vector<std::chrono::steady_clock::time_point> marks{start};
  for (size_t i = before; i < ticks.size() && ticks[i] < until; ++i) marks.push_back(ticks[i]);
  marks.push_back(until);
  std::chrono::steady_clock::duration longest{0};
  for (size_t i = 1; i < marks.size(); ++i) longest = std::max(longest, marks[i] - marks[i - 1]);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  RecordProperty("longest_pause_ms", std::to_string(milliseconds));
  std::printf("longest pause of the page's requests: %lld ms over %zu requests\n",
              static_cast<long long>(milliseconds), marks.size() - 2);
  EXPECT_LT(longest, std::chrono::seconds(3));
}

// A name resolver (GIO's default while it lives) that knows the test's names alone: each is looked
// up to the addresses set for it at the time.
struct TestNameResolver {
  GResolver parent;
  std::mutex* mutex;  // guards names
  std::map<std::string, std::vector<std::string>>* names;
};
struct TestNameResolverClass {
  GResolverClass parent;
};
G_DEFINE_TYPE(TestNameResolver, test_name_resolver, G_TYPE_RESOLVER)
void test_name_resolver_init(TestNameResolver*) {}
GList* testNamesLookUp(GResolver* resolver, const gchar* name, GResolverNameLookupFlags flags,
                       GError** error) {
  auto* self = reinterpret_cast<TestNameResolver*>(resolver);
  std::vector<std::string> addresses;
  {
    std::lock_guard lock(*self->mutex);
    auto found = self->names->find(name);
    if (found != self->names->end()) addresses = found->second;
  }
  GList* list = nullptr;
  for (const std::string& text : addresses) {
    GInetAddress* address = g_inet_address_new_from_string(text.c_str());
    const bool v4 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4;
    if ((flags & G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY && !v4) ||
        (flags & G_RESOLVER_NAME_LOOKUP_FLAGS_IPV6_ONLY && v4)) {
      g_object_unref(address);
      continue;
    }
    list = g_list_append(list, address);
  }
  if (list == nullptr) {
    g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "no address for %s", name);
  }
  return list;
}
void testNamesLookUpAsync(GResolver* resolver, const gchar* name, GResolverNameLookupFlags flags,
                          GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  GError* error = nullptr;
  GList* list = testNamesLookUp(resolver, name, flags, &error);
  if (list == nullptr) {
    g_task_return_error(task, error);
  } else {
    g_task_return_pointer(task, list, reinterpret_cast<GDestroyNotify>(g_resolver_free_addresses));
  }
  g_object_unref(task);
}
void test_name_resolver_class_init(TestNameResolverClass* klass) {
  GResolverClass* resolver = G_RESOLVER_CLASS(klass);
  resolver->lookup_by_name = [](GResolver* self, const gchar* name, GCancellable*, GError** error) {
    return testNamesLookUp(self, name, G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, error);
  };
  resolver->lookup_by_name_with_flags =
      [](GResolver* self, const gchar* name, GResolverNameLookupFlags flags, GCancellable*,
         GError** error) { return testNamesLookUp(self, name, flags, error); };
  resolver->lookup_by_name_async = [](GResolver* self, const gchar* name, GCancellable* cancellable,
                                      GAsyncReadyCallback callback, gpointer data) {
    testNamesLookUpAsync(self, name, G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, cancellable, callback,
                         data);
  };
  resolver->lookup_by_name_with_flags_async = testNamesLookUpAsync;
  auto finish = [](GResolver*, GAsyncResult* result, GError** error) {
    return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
  };
  resolver->lookup_by_name_finish = finish;
  resolver->lookup_by_name_with_flags_finish = finish;
}

// Names of the test's own for the process while it lives (GIO's default resolver in the meantime).
class TestNames {
 public:
  TestNames() : previous_(g_resolver_get_default()) {
    auto* resolver =
        static_cast<TestNameResolver*>(g_object_new(test_name_resolver_get_type(), nullptr));
    resolver->mutex = &mutex_;
    resolver->names = &names_;
    g_resolver_set_default(G_RESOLVER(resolver));
    g_object_unref(resolver);
  }
  ~TestNames() {
    g_resolver_set_default(previous_);
    g_object_unref(previous_);
  }
  TestNames(const TestNames&) = delete;
  TestNames& operator=(const TestNames&) = delete;

  void set(const std::string& name, std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    names_[name] = std::move(addresses);
  }

 private:
  GResolver* previous_;
  std::mutex mutex_;  // guards names_
  std::map<std::string, std::vector<std::string>> names_;
};

// A name the filter lets through that leads to this machine (to a loopback address, in any
// spelling) reaches nothing there: the connection gets the refusal a host not let through gets,
// which is told and logged. A client that names the loopback itself still reaches its server.
TEST_F(HostFilterProxyTest, AnAllowedNameThatLeadsToThisMachineReachesNothingThere) {
  testing::LoopbackHttpServer server;
  server.route("/secret", testing::ScriptedResponse::ok("secret"));
  TestNames names;
  names.set("here.test", {"127.0.0.1"});
  names.set("mapped.test", {"::ffff:127.0.0.1"});
  names.set("unspecified.test", {"0.0.0.0"});
  names.set("loopback6.test", {"::1"});
  std::vector<std::string> refused;
  base::Result<std::unique_ptr<HostFilterProxy>> proxy = HostFilterProxy::start(
      [](std::string_view, uint16_t) { return true; },
      [&refused](const std::string& address) { refused.push_back(address); });
  ASSERT_TRUE(proxy.ok()) << proxy.error().localizedDescription();
  testing::LogCapture log;
  log.start();
  const uint16_t port = server.port();
  const std::string at = ":" + std::to_string(port);
  const std::string get = "GET /secret HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::string tls("\x16\x03\x01\x00\x05hello", 10);
  struct Case {
    std::string host;
    std::string request;
    std::string answer;   // how the answer starts
    std::string refused;  // what the filter tells and logs; empty when it lets the request through
    std::string address;  // the address the log names
  } cases[] = {
      {"here.test", get, "HTTP/1.1 401 Unauthorized\r\n", "http://here.test" + at + "/secret",
       "127.0.0.1"},
      {"mapped.test", get, "HTTP/1.1 401 Unauthorized\r\n", "http://mapped.test" + at + "/secret",
       "::ffff:127.0.0.1"},
      {"unspecified.test", tls, "", "https://unspecified.test" + at, "0.0.0.0"},
      {"loopback6.test", tls, "", "https://loopback6.test" + at, "::1"},
      {"127.0.0.1", get, "HTTP/1.1 200 OK\r\n", "", ""},
  };
  std::vector<std::string> told;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const size_t before = server.requestCount();
    std::unique_ptr<Client> client = provenClient(**proxy);
    EXPECT_EQ(client->open(c.host, port), 0);
    client->send(c.request);
    const std::string answer = client->receiveAll();
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    if (c.refused.empty()) {
      EXPECT_EQ(server.requestCount(), before + 1);
      continue;
    }
    EXPECT_EQ(server.requestCount(), before);
    told.push_back(c.refused);
    EXPECT_TRUE(log.contains("WebView: the host filter refused the connection to " + c.host + at +
                             ", which leads to this machine (" + c.address + ")"));
  }
  EXPECT_EQ(server.acceptedConnections(), 1);
  spinUntil([&] { return refused.size() >= told.size(); }, "the refusals told");
  EXPECT_EQ(refused, told);
}

// Plain http connections through the filter are kept alive, as WebKit keeps them without it: a
// page's many requests to one server reach it over a few connections (WebKit opens at most six
// to a server at once).
TEST_F(RestrictedWebViewTest, PlainHttpConnectionsAreKeptAlive) {
  int before = finished_;
  webView_->loadRequest(net::URLRequest(*net::URL::parse(allowedServer_.url("/page.html"))));
  spinUntil([&] { return finished_ > before; }, "the http page");
  const int opened = allowedServer_.acceptedConnections();
  const size_t requests = allowedServer_.requestCount();
  webView_->stringByEvaluatingJavaScriptFromString(R"(
    (async () => {
      for (let i = 0; i < 20; ++i) await (await fetch('/fine?one=' + i)).text();
      const all = [];
      for (let i = 0; i < 40; ++i) all.push(fetch('/fine?all=' + i).then(r => r.text()));
      await Promise.all(all);
      window.kept = 'done';
    })(); 0)");
  evaluateUntil(*webView_, "window.kept || ''", "done");
  EXPECT_EQ(allowedServer_.requestCount(), requests + 60);
  const int connections = allowedServer_.acceptedConnections() - opened;
  EXPECT_LE(connections, 6);
  std::printf("60 requests through the filter over %d new connections\n", connections);
}

// With a proxy in the desktop's settings (here http_proxy and https_proxy, which GLib's default
// resolver reads), the application's own loopback servers are still reached directly: the
// refusal endpoint's address and key never reach the proxy, and the page's refusals are answered.
TEST_F(RestrictedWebViewTest, TheDesktopsProxyNeverCarriesTheApplicationsOwnServers) {
  if (!testing::inOwnTestProcess()) {
    // The proxy runs here; a copy of the program, started with the proxy in its environment
    // (which nothing may change once its threads run), shows the page.
    DesktopProxy desktop(allowedServer_.port());
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const int status = testing::runTestInFreshProcess(
        std::string(test->test_suite_name()) + "." + test->name(), std::chrono::seconds(240),
        {"http_proxy=" + desktop.address(), "https_proxy=" + desktop.address(), "no_proxy",
         "NO_PROXY"});
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its own process (wait status " << status << ")";
    EXPECT_EQ(desktop.connects(), std::vector<std::string>{});
    return;
  }
  const char* address = std::getenv("http_proxy");
  ASSERT_NE(address, nullptr);
  // GLib's default resolver here reads them.
  gchar** proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(),
                                            "http://partner.test:80", nullptr, nullptr);
  ASSERT_NE(proxies, nullptr);
  EXPECT_EQ(std::string(proxies[0]), address);
  g_strfreev(proxies);
  int before = finished_;
  webView_->loadRequest(net::URLRequest(*net::URL::parse(allowedServer_.url("/page.html"))));
  spinUntil([&] { return finished_ > before; }, "the http page");
  probe(answered(refusedURL("/refused?x=1"), refusedURL("/target")));
  EXPECT_EQ(refusedServer_.acceptedConnections(), 0);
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

TEST_F(UnextendedWebViewTest, LoadsOutlivingTheirFrameStillNeverReachARefusedHost) {
  expectLoadsOutlivingTheirFrameRefused("error");
}

}  // namespace
}  // namespace portico::platform

namespace portico::platform {
namespace {

// The view's page process ending by a real signal, and by WebKit's memory limit. The view's
// processes are this test program's WebKit web processes: the only view alive is the fixture's.
class ProcessEndTest : public WebKitGtkWebViewTest {
 protected:
  // A context of the test's own, so that the memory limits set before the view apply to it.
  WebKitGtkWebView::StorageFolders folders() const override {
    WebKitGtkWebView::StorageFolders folders;
    folders.data = storage_.path() / "data";
    folders.cache = storage_.path() / "cache";
    return folders;
  }

  void prepare() override {
    webView_->setWebProcessErrorPresenter(webProcessErrorAlert(platform().application));
    webView_->setPageDialogPresenter(pageDialogAlert(platform().application));
    webView_->addScriptMessageHandler("bridge", MessageAnswer::Scripts);
  }

  // Presses a key in the page now and then (at most every 500 ms), as a user waiting for the page
  // does: WebKit asks the page's process for an answer with each.
  void pressKeyNowAndThen() {
    auto now = std::chrono::steady_clock::now();
    if (now - lastKey_ < std::chrono::milliseconds(500)) return;
    lastKey_ = now;
    sendKey(webView_->widget(), GDK_KEY_a);
  }
  // Whether the question about a page that does not answer is up.
  bool unresponsiveQuestion() {
    return !alerts().empty() && alerts().back()->title() == "Page Not Responding";
  }
  // Pressing keys now and then, waits for the question about the page.
  bool waitForTheQuestion(std::string_view what) {
    return spinUntil(
        [&] {
          pressKeyNowAndThen();
          return unresponsiveQuestion();
        },
        what);
  }
  std::chrono::steady_clock::time_point lastKey_;

  // Sends `signal` to every WebKit web process of this program; returns how many it reached.
  static int signalWebProcesses(int signal) {
    int reached = 0;
    for (const auto& [pid, name] : testing::descendantProcesses(getpid())) {
      if (name.starts_with("WebKitWebProces") && kill(pid, signal) == 0) ++reached;
    }
    return reached;
  }

  // A page WebKit may not keep in its cache: loading it again asks the server again.
  static testing::ScriptedResponse page(std::string html) {
    testing::ScriptedResponse response =
        testing::ScriptedResponse::ok(std::move(html), "text/html");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  }

  // The alerts the application shows.
  const std::vector<std::shared_ptr<AlertView>>& alerts() {
    return platform().application->alerts();
  }

  // Shows a page of the server's that opens a dialog, and waits for the dialog.
  void showPageWithDialog() {
    server_.route("/page", page("<html><body>page</body></html>"));
    webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
    ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
    webView_->evaluateJavaScript("setTimeout(function () { confirm('Pay twice?'); }, 0)");
    ASSERT_TRUE(spinUntil([&] { return !alerts().empty(); }, "the dialog"));
    EXPECT_EQ(alerts().front()->message(), "Pay twice?");
  }

  // Shows a page of the server's ("/page") that asks to stay when it is left for "/next" (its
  // "beforeunload" handler cancels the event), and waits for it.
  void showPageThatAsksToStay() {
    server_.route("/page",
                  page("<html><body>page<script>"
                       "addEventListener('mousedown', function () { window.used = true; });"
                       "addEventListener('beforeunload', function (e) {"
                       "  e.preventDefault(); e.returnValue = 'Buy now or lose it!'; });"
                       "</script></body></html>"));
    server_.route("/next", page("<html><body>next</body></html>"));
    webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
    ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  }

  // The user clicks in the page: the engine asks whether to leave only a page the user has used.
  void usePage() {
    ASSERT_NO_FATAL_FAILURE(sendClick(webView_->widget(), 100, 100));
    evaluateUntil(*webView_, "String(window.used)", "true");
  }

  // The used page goes on to "/next" by itself, and waits for the question whether to leave it.
  void askToLeave() {
    ASSERT_NO_FATAL_FAILURE(usePage());
    webView_->evaluateJavaScript("setTimeout(function () { location.href = '/next'; }, 0)");
    ASSERT_TRUE(spinUntil([&] { return !alerts().empty(); }, "the question"));
  }

  testing::TempDir storage_;
  testing::LoopbackHttpServer server_;
};

TEST_F(ProcessEndTest, AKilledPageLoadsAgainAsAnyLoadAndNothingMeantForTheDeadPageReachesIt) {
  std::atomic<int> pageServed{0};
  std::atomic<int> killSignal{0};
  std::atomic<int> reached{0};
  server_.setHandler([&](const testing::RecordedRequest& request) {
    if (request.path() == "/hang") {
      // The page waits here inside a synchronous evaluation of the application's: its process
      // is killed meanwhile.
      reached = signalWebProcesses(killSignal);
      return testing::ScriptedResponse::stall();
    }
    ++pageServed;
    return page(
        "<html><body><script>"
        "window.state = 'fresh';"
        "function hang() {"
        "  var x = new XMLHttpRequest(); x.open('GET', '/hang', false); x.send();"
        "}"
        "</script>page</body></html>");
  });
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));

  // SIGABRT is how a web process sent SIGSEGV ends, if it does: JavaScriptCore's handler takes a
  // SIGSEGV that no fault raised, and the process goes on.
  for (int signal : {SIGKILL, SIGABRT}) {
    SCOPED_TRACE(signal);
    int served = pageServed;
    int started = started_;
    int finished = finished_;
    decisions_.clear();
    (void)webView_->stringByEvaluatingJavaScriptFromString("window.state = 'old'");
    killSignal = signal;
    // The evaluation pending when the process ends answers empty, at once (not at its time-out).
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("hang(); 'answered'"), "");
    EXPECT_GE(reached.load(), 1);
    // Handed over for the page that has gone: it never runs in the next one.
    webView_->evaluateJavaScript("window.state = 'leaked'");
    ASSERT_TRUE(spinUntil([&] { return finished_ > finished; }, "the page loaded again"));
    // Decided, started and finished as any load, and served again.
    ASSERT_FALSE(decisions_.empty());
    EXPECT_EQ(decisions_.front().url, server_.url("/page"));
    EXPECT_EQ(decisions_.front().type, NavigationType::Reload);
    EXPECT_TRUE(decisions_.front().facts.mainFrame);
    EXPECT_EQ(started_, started + 1);
    EXPECT_EQ(pageServed.load(), served + 1);
    EXPECT_EQ(webView_->request()->url().absoluteString(), server_.url("/page"));
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("window.state"), "fresh");
    EXPECT_TRUE(failures_.empty());
  }
  EXPECT_TRUE(alerts().empty());
}

TEST_F(ProcessEndTest, APageThatKeepsDyingShowsAnErrorWhoseTryAgainLoadsItAgain) {
  testing::LogCapture log;
  log.start();
  server_.route("/page", page("<html><body>page</body></html>"));
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  for (size_t end = 1; end < WebProcessRecovery::kMaxEnds; ++end) {
    int finished = finished_;
    ASSERT_GE(signalWebProcesses(SIGKILL), 1);
    ASSERT_TRUE(spinUntil([&] { return finished_ > finished; }, "the page loaded again"));
  }
  int finished = finished_;
  ASSERT_GE(signalWebProcesses(SIGABRT), 1);
  ASSERT_TRUE(spinUntil([&] { return !alerts().empty(); }, "the error"));
  std::shared_ptr<AlertView> alert = alerts().back();
  EXPECT_EQ(alert->title(), "Page Stopped");
  EXPECT_EQ(alert->message(), "This page crashed several times and was closed.");
  EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"Try Again"});
  EXPECT_EQ(finished_, finished);
  // Each end logged once, with its reason.
  std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("the page's process crashed") != std::string::npos;
                          }),
            static_cast<long>(WebProcessRecovery::kMaxEnds));

  ASSERT_TRUE(platform().application->pressAlertButton(*alert, 0));
  ASSERT_TRUE(spinUntil([&] { return finished_ > finished; }, "the page loaded again"));
  EXPECT_EQ(webView_->request()->url().absoluteString(), server_.url("/page"));
  EXPECT_EQ(server_.requestCount(), WebProcessRecovery::kMaxEnds + 1);
}

// A page that changed its own address (a fragment, history.pushState or replaceState: what a
// single-page application does on every screen) is killed: it comes back at the address it
// showed, its current history entry, as the application's reload.
struct AddressChange {
  const char* name;
  const char* script;
  const char* address;  // the path and what follows, as the page shows it after the change
  const char* served;   // the path the server is asked for again
};

void PrintTo(const AddressChange& change, std::ostream* out) { *out << change.name; }

class MovedPageTest : public ProcessEndTest, public ::testing::WithParamInterface<AddressChange> {};

TEST_P(MovedPageTest, AKilledPageComesBackAtTheAddressItShowed) {
  const AddressChange& change = GetParam();
  testing::LogCapture log;
  log.start();
  std::vector<std::string> served;  // touched on the server's thread until the page has loaded
  std::mutex servedMutex;
  server_.setHandler([&](const testing::RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(servedMutex);
    served.push_back(request.path());
    return page("<html><body>page</body></html>");
  });
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  const std::string address = server_.url(change.address);
  webView_->evaluateJavaScript(change.script);
  ASSERT_TRUE(spinUntil([&] { return webView_->request()->url().absoluteString() == address; },
                        "the new address"));
  // A move to a fragment is decided as the page's own, without asking the page (which waits for
  // the decision) about its frames.
  for (const Decision& decision : decisions_) EXPECT_TRUE(decision.facts.mainFrame);
  EXPECT_FALSE(log.contains("a script got no answer"));
  decisions_.clear();
  int finished = finished_;
  ASSERT_GE(signalWebProcesses(SIGKILL), 1);
  ASSERT_TRUE(spinUntil([&] { return finished_ > finished; }, "the page loaded again"));
  ASSERT_FALSE(decisions_.empty());
  EXPECT_EQ(decisions_.front().type, NavigationType::Reload);
  EXPECT_TRUE(decisions_.front().facts.userGesture);
  EXPECT_EQ(webView_->request()->url().absoluteString(), address);
  {
    std::lock_guard<std::mutex> lock(servedMutex);
    EXPECT_EQ(served.back(), change.served);
  }
  EXPECT_TRUE(failures_.empty());
  EXPECT_TRUE(alerts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, MovedPageTest,
    ::testing::Values(AddressChange{"fragment", "location.hash = 'h2'", "/page#h2", "/page"},
                      AddressChange{"pushState", "history.pushState({n: 1}, '', '/screen/2')",
                                    "/screen/2", "/screen/2"},
                      AddressChange{"replaceState", "history.replaceState({}, '', '/other?x=1')",
                                    "/other?x=1", "/other"}),
    [](const ::testing::TestParamInfo<AddressChange>& info) { return info.param.name; });

// The view's owner asked for a page that has not committed when the process ends: that page is
// asked for again, not the one shown before it.
TEST_F(ProcessEndTest, ALoadInFlightWhenThePageIsKilledIsAskedForAgain) {
  std::atomic<int> secondAsked{0};
  server_.setHandler([&](const testing::RecordedRequest& request) {
    if (request.path() == "/second" && ++secondAsked == 1) {
      return testing::ScriptedResponse::stall();  // in flight until the process ends
    }
    return page("<html><body>" + request.path() + "</body></html>");
  });
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/first"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/second"))));
  ASSERT_TRUE(spinUntil([&] { return secondAsked == 1 && started_ == 2; }, "the second load"));
  decisions_.clear();
  ASSERT_GE(signalWebProcesses(SIGKILL), 1);
  ASSERT_TRUE(spinUntil([&] { return finished_ > 1 || !failures_.empty(); }, "the second load"));
  EXPECT_TRUE(failures_.empty());
  EXPECT_EQ(secondAsked.load(), 2);
  EXPECT_EQ(webView_->request()->url().absoluteString(), server_.url("/second"));
  ASSERT_EQ(decisions_.size(), 1u);
  EXPECT_EQ(decisions_.front().url, server_.url("/second"));
  EXPECT_TRUE(decisions_.front().facts.userGesture);
}

// A page that a form's POST made is killed: the form is not sent again unless the user says so.
// The error offers Don't Send beside Try Again: it (and closing the error, as Escape does) asks
// for the page's address by GET, which the server answers without a form sent; Try Again sends
// the form again.
TEST_F(ProcessEndTest, APageFromAFormIsNotSentAgainUntilTheUserSaysSo) {
  std::atomic<int> posts{0};
  std::atomic<int> gets{0};
  server_.setHandler([&](const testing::RecordedRequest& request) {
    if (request.path() == "/sent" && request.method == "POST") {
      ++posts;
      return page("<html><body>thank you<script>window.shown = 'answer';</script></body></html>");
    }
    if (request.path() == "/sent") ++gets;
    return page(
        "<html><body><form method='post' action='/sent'>"
        "<input name='complaint' value='late'></form>"
        "<script>window.shown = 'form';</script></body></html>");
  });
  struct Case {
    const char* name;
    std::function<bool(AlertView&)> answer;
    int posts;  // after the answer
    int gets;
    const char* shown;
  };
  Application& application = *platform().application;
  const std::vector<Case> cases = {
      {"Don't Send", [&](AlertView& a) { return application.pressAlertButton(a, 0); }, 1, 1,
       "form"},
      {"closed", [&](AlertView& a) { return application.cancelAlert(a); }, 1, 1, "form"},
      {"Try Again", [&](AlertView& a) { return application.pressAlertButton(a, 1); }, 2, 0,
       "answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    posts = 0;
    gets = 0;
    int before = finished_;
    webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/form"))));
    ASSERT_TRUE(spinUntil([&] { return finished_ == before + 1; }, "the form"));
    webView_->evaluateJavaScript("document.forms[0].submit()");
    ASSERT_TRUE(spinUntil([&] { return finished_ == before + 2; }, "the form sent"));
    ASSERT_EQ(posts.load(), 1);
    decisions_.clear();
    ASSERT_GE(signalWebProcesses(SIGKILL), 1);
    // Its first end shows the error at once, and loads nothing.
    ASSERT_TRUE(spinUntil([&] { return !alerts().empty(); }, "the error"));
    std::shared_ptr<AlertView> alert = alerts().back();
    EXPECT_EQ(alert->title(), "Page Stopped");
    EXPECT_EQ(alert->message(),
              "This page stopped. It came from a form you sent: Try Again sends the form again, "
              "Don't Send shows the page without the form.");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Don't Send", "Try Again"}));
    EXPECT_TRUE(decisions_.empty());
    EXPECT_EQ(posts.load(), 1);
    EXPECT_EQ(gets.load(), 0);

    ASSERT_TRUE(c.answer(*alert));
    ASSERT_TRUE(spinUntil([&] { return finished_ == before + 3; }, "the page again"));
    EXPECT_EQ(posts.load(), c.posts);
    EXPECT_EQ(gets.load(), c.gets);
    EXPECT_EQ(webView_->request()->url().absoluteString(), server_.url("/sent"));
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("window.shown"), c.shown);
    EXPECT_TRUE(alerts().empty());
    EXPECT_TRUE(failures_.empty());
  }
}

// The page shows the answer to a form sent with POST. Reloading it, or coming back to it in the
// history, would send the form again: the user is asked first, with the application's alert.
// "Don't Send" (the alert's cancel, as Escape and its close are) sends nothing, and the page shown
// stays and goes on working; "Send Again" sends it, once. The page's own move back asks too: it
// would send the form as well; its own reload asks for the answer without the form.
TEST_F(ProcessEndTest, AReloadOrHistoryMoveThatWouldSendAFormAgainAsksFirst) {
  std::atomic<int> posts{0};
  server_.setHandler([&](const testing::RecordedRequest& request) {
    if (request.path() == "/sent") {
      if (request.method == "POST") ++posts;
      return page("<html><body>thank you<script>window.shown = 'sent';</script></body></html>");
    }
    if (request.path() == "/next") {
      return page("<html><body>next<script>window.shown = 'next';</script></body></html>");
    }
    return page(
        "<html><body><form method='post' action='/sent'>"
        "<input name='payment' value='10'></form></body></html>");
  });
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/form"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the form"));
  webView_->evaluateJavaScript("document.forms[0].submit()");
  ASSERT_TRUE(spinUntil([&] { return finished_ == 2; }, "the form sent"));
  ASSERT_EQ(posts.load(), 1);
  // The question, once it shows; null when it does not.
  auto question = [&]() -> std::shared_ptr<AlertView> {
    if (!spinUntil([&] { return !alerts().empty(); }, "the question")) return nullptr;
    std::shared_ptr<AlertView> asked = alerts().back();
    EXPECT_EQ(asked->title(), "Send the Form Again?");
    EXPECT_EQ(asked->buttonTitles(), (std::vector<std::string>{"Don't Send", "Send Again"}));
    EXPECT_EQ(asked->cancelButtonIndex(), 0);
    return asked;
  };
  // Nothing is sent while the question waits, nor once it is answered "Don't Send": the page
  // shown is still there, and answers.
  auto keptAsItWas = [&](const std::string& shown, int sent) {
    (void)loop().runUntil([] { return false; }, std::chrono::milliseconds(500));  // a moment
    EXPECT_EQ(posts.load(), sent);
    EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("window.shown"), shown.substr(1));
  };

  struct Case {
    std::string what;
    std::function<void()> move;   // the move that would send the form again
    std::function<void()> leave;  // what leaves the answer before the move
    std::string stays;            // the page shown meanwhile
  };
  auto toNext = [&] {
    const int before = finished_;
    webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/next"))));
    ASSERT_TRUE(spinUntil([&] { return finished_ > before; }, "the next page"));
  };
  const std::vector<Case> cases = {
      {"the view's reload", [&] { webView_->reload(); }, [] {}, "/sent"},
      {"the view's move back", [&] { webView_->goBack(); }, toNext, "/next"},
      {"the page's move back", [&] { webView_->evaluateJavaScript("history.back()"); }, toNext,
       "/next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(c.leave());
    const int sent = posts.load();
    decisions_.clear();
    c.move();
    std::shared_ptr<AlertView> asked = question();
    ASSERT_TRUE(asked);
    keptAsItWas(c.stays, sent);
    // The delegate has not been asked about a load it might allow.
    EXPECT_TRUE(decisions_.empty());
    ASSERT_TRUE(platform().application->cancelAlert(*asked));
    keptAsItWas(c.stays, sent);
    EXPECT_EQ(webView_->request()->url().absoluteString(), server_.url(c.stays));
    // Asked again, the user sends it.
    const int before = finished_;
    c.move();
    asked = question();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(platform().application->pressAlertButton(*asked, 1));
    ASSERT_TRUE(spinUntil([&] { return finished_ > before; }, "the form sent again"));
    EXPECT_EQ(posts.load(), sent + 1);
    EXPECT_EQ(webView_->request()->url().absoluteString(), server_.url("/sent"));
    EXPECT_TRUE(alerts().empty());
  }
  // The page's own reload asks for the answer again without its form: nothing is sent, and
  // nothing asked.
  const int sent = posts.load();
  const int before = finished_;
  webView_->evaluateJavaScript("location.reload()");
  ASSERT_TRUE(spinUntil([&] { return finished_ > before; }, "the page's reload"));
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(posts.load(), sent);
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("window.shown"), "sent");
  EXPECT_TRUE(failures_.empty());
}

// A page sends a form with POST; the server has it and holds its answer while the page's process
// is killed: the user is told that the form may have been sent, and nothing is loaded until the
// user tries again, which shows the page the form was sent from (asked for with GET), never the
// form again.
TEST_F(ProcessEndTest, AFormOnItsWayWhenThePageIsKilledIsToldOfAndNeverSentAgain) {
  testing::LogCapture log;
  log.start();
  std::atomic<int> posts{0};
  std::atomic<int> formGets{0};
  std::atomic<int> otherRequests{0};
  std::atomic<int> reached{0};
  server_.setHandler([&](const testing::RecordedRequest& request) {
    if (request.path() == "/sent") {
      if (request.method != "POST") {
        ++otherRequests;
        return page("<html><body>thank you</body></html>");
      }
      ++posts;
      // The server has the form; the page's process ends before its answer comes.
      reached = signalWebProcesses(SIGKILL);
      return testing::ScriptedResponse::stall();
    }
    if (request.path() != "/form" || request.method != "GET") ++otherRequests;
    ++formGets;
    return page(
        "<html><body><form method='post' action='/sent'>"
        "<input name='complaint' value='late'></form></body></html>");
  });
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/form"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the form"));
  decisions_.clear();
  webView_->evaluateJavaScript("document.forms[0].submit()");
  ASSERT_TRUE(spinUntil([&] { return !alerts().empty() || finished_ > 1; }, "the error"));
  EXPECT_GE(reached.load(), 1);
  ASSERT_FALSE(alerts().empty()) << "the page was loaded again without a word";
  std::shared_ptr<AlertView> alert = alerts().back();
  EXPECT_EQ(alert->title(), "Page Stopped");
  EXPECT_EQ(alert->message(),
            "This page stopped while it was sending a form. The form may have been sent: check "
            "before you send it again. Try Again shows the page it was sent from.");
  EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"Try Again"});
  EXPECT_TRUE(log.contains("while the page was sending a form"));
  // Nothing loaded unasked: only the form's own decision was made.
  ASSERT_EQ(decisions_.size(), 1u);
  EXPECT_EQ(decisions_.front().type, NavigationType::FormSubmitted);
  EXPECT_EQ(finished_, 1);
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(formGets.load(), 1);

  // Trying again shows the page the form was sent from; the form is not sent again.
  ASSERT_TRUE(platform().application->pressAlertButton(*alert, 0));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 2; }, "the form's page again"));
  EXPECT_EQ(webView_->request()->url().absoluteString(), server_.url("/form"));
  EXPECT_EQ(formGets.load(), 2);
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(otherRequests.load(), 0);
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(failures_.empty());
}

// The page's server is down when the page is loaded again after its process ended: the user is
// told why, and may try again, every time; once the server is back, trying again shows the page.
TEST_F(ProcessEndTest, APageThatCannotBeLoadedAgainShowsTheErrorEveryTimeUntilItLoads) {
  testing::LogCapture log;
  log.start();
  auto site = std::make_unique<testing::LoopbackHttpServer>();
  const uint16_t port = site->port();
  const std::string address = site->url("/page");
  site->route("/page", page("<html><body>page</body></html>"));
  webView_->loadRequest(net::URLRequest(*net::URL::parse(address)));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  site.reset();  // the server goes down

  ASSERT_GE(signalWebProcesses(SIGKILL), 1);
  // The end loads the page again, which fails.
  ASSERT_TRUE(spinUntil([&] { return !alerts().empty(); }, "the error"));
  std::shared_ptr<AlertView> alert = alerts().back();
  const std::string message =
      "This page stopped and could not be loaded again: Could not connect to the server.";
  EXPECT_EQ(alert->title(), "Page Stopped");
  EXPECT_EQ(alert->message(), message);
  EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"Try Again"});
  EXPECT_TRUE(log.contains("the page could not be loaded again"));
  // Trying again while the server is still down fails again, and says so again, every time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    size_t failures = failures_.size();
    ASSERT_TRUE(platform().application->pressAlertButton(*alert, 0));
    ASSERT_TRUE(spinUntil([&] { return !alerts().empty() && alerts().back() != alert; },
                          "the error again"));
    EXPECT_GT(failures_.size(), failures);
    alert = alerts().back();
    EXPECT_EQ(alert->message(), message);
    EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"Try Again"});
  }
  EXPECT_EQ(finished_, 1);

  // Back at its address, the server shows the page at the next try.
  testing::LoopbackHttpServer::Options options;
  options.port = port;
  site = std::make_unique<testing::LoopbackHttpServer>(options);
  site->route("/page", page("<html><body>back</body></html>"));
  ASSERT_TRUE(platform().application->pressAlertButton(*alert, 0));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 2; }, "the page loaded again"));
  EXPECT_EQ(webView_->request()->url().absoluteString(), address);
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("document.body.textContent"), "back");
  EXPECT_TRUE(alerts().empty());
}

// A page's dialogs are the application's alerts: the UI driver lists them and answers them.
TEST_F(ProcessEndTest, APagesDialogsAreAlertsTheUserAnswers) {
  server_.route("/page", page("<html><body>page</body></html>"));
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  UIDriver driver(platform().application);
  struct Case {
    const char* script;
    const char* kind;
    std::vector<std::string> buttons;
    std::vector<UIDriver::Screen::Field> fields;
    const char* typed;  // typed into the field first, when not null
    const char* tapped;
    const char* answer;  // what the page got, as text
  };
  const std::vector<Case> cases = {
      {"alert('Sent.')", "alert", {"OK"}, {}, nullptr, "OK", "undefined"},
      {"confirm('Send it?')", "confirm", {"Cancel", "OK"}, {}, nullptr, "Cancel", "false"},
      {"confirm('Send it?')", "confirm", {"Cancel", "OK"}, {}, nullptr, "OK", "true"},
      {"prompt('Your name?', 'Ann')", "prompt", {"Cancel", "OK"}, {{"", "Ann"}}, "Bo", "OK", "Bo"},
      {"prompt('Your name?', 'Ann')",
       "prompt",
       {"Cancel", "OK"},
       {{"", "Ann"}},
       nullptr,
       "Cancel",
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.tapped);
    (void)webView_->stringByEvaluatingJavaScriptFromString("window.answer = 'none'");
    webView_->evaluateJavaScript(std::string("setTimeout(function () { window.answer = String(") +
                                 c.script + "); }, 0)");
    ASSERT_TRUE(spinUntil([&] { return !alerts().empty(); }, "the dialog"));
    UIDriver::Screen shown = driver.screens().back();
    EXPECT_EQ(shown.kind, UIDriver::Screen::Kind::Alert);
    EXPECT_EQ(shown.alertKind, c.kind);
    EXPECT_EQ(shown.title, "127.0.0.1");
    EXPECT_EQ(shown.buttons, c.buttons);
    ASSERT_EQ(shown.fields.size(), c.fields.size());
    if (!c.fields.empty()) {
      EXPECT_EQ(shown.fields[0].text, c.fields[0].text);
    }
    if (c.typed != nullptr) {
      ASSERT_TRUE(driver.type("", c.typed).ok());
    }
    ASSERT_TRUE(driver.tap(c.tapped).ok());
    EXPECT_TRUE(alerts().empty());
    evaluateUntil(*webView_, "window.answer", c.answer, std::chrono::seconds(20));
  }
}

// A page that asks to stay when it is left: the question is the application's alert, which the
// UI driver lists and answers. "Stay" keeps the page; "Leave" goes on to the next.
TEST_F(ProcessEndTest, ALeavePromptIsAnAlertTheUserAnswers) {
  ASSERT_NO_FATAL_FAILURE(showPageThatAsksToStay());
  UIDriver driver(platform().application);
  for (const char* tapped : {"Stay", "Leave"}) {
    SCOPED_TRACE(tapped);
    ASSERT_NO_FATAL_FAILURE(askToLeave());
    UIDriver::Screen shown = driver.screens().back();
    EXPECT_EQ(shown.kind, UIDriver::Screen::Kind::Alert);
    EXPECT_EQ(shown.alertKind, "leave");
    EXPECT_EQ(shown.title, "127.0.0.1");
    EXPECT_EQ(shown.message,
              "This page asks you to stay. If you leave it, changes you made may not be saved.");
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Stay", "Leave"}));
    ASSERT_TRUE(driver.tap(tapped).ok());
    EXPECT_TRUE(alerts().empty());
  }
  ASSERT_TRUE(spinUntil([&] { return finished_ == 2; }, "the next page"));
  EXPECT_EQ(webView_->request()->url().absoluteString(), server_.url("/next"));
  // The page stayed once: the next page's server was asked once, when the user said "Leave".
  size_t asked = 0;
  for (const testing::RecordedRequest& request : server_.requests()) {
    if (request.path() == "/next") ++asked;
  }
  EXPECT_EQ(asked, 1u);
}

// The question whether to leave a page goes with the page, as its other dialogs do: when its
// process ends, unanswered; and the owner's own load leaves the page without asking.
TEST_F(ProcessEndTest, ALeavePromptGoesWithItsPageAndTheOwnersLoadsLeaveUnasked) {
  ASSERT_NO_FATAL_FAILURE(showPageThatAsksToStay());
  ASSERT_NO_FATAL_FAILURE(askToLeave());
  ASSERT_GE(signalWebProcesses(SIGKILL), 1);
  ASSERT_TRUE(spinUntil([&] { return finished_ == 2; }, "the page loaded again"));
  EXPECT_TRUE(alerts().empty());

  // The owner loads another page over a page that asks to stay: nobody is asked.
  ASSERT_NO_FATAL_FAILURE(usePage());
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/next"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 3; }, "the owner's load"));
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("document.body.textContent"), "next");
}

// The dialog of a page whose process ends goes with the page, answered to nobody.
TEST_F(ProcessEndTest, ADialogOfAKilledPageGoesWithIt) {
  ASSERT_NO_FATAL_FAILURE(showPageWithDialog());
  int finished = finished_;
  ASSERT_GE(signalWebProcesses(SIGKILL), 1);
  ASSERT_TRUE(spinUntil([&] { return finished_ > finished; }, "the page loaded again"));
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(UIDriver(platform().application).screens().back().kind !=
              UIDriver::Screen::Kind::Alert);
}

// The owner loads another page while the page's dialog is open: the dialog goes with its page,
// answered as cancelled (the page's process, which waits for the answer, starts the load only
// then), and the other page shows.
TEST_F(ProcessEndTest, ADialogGoesWithItsPageWhenTheOwnerLoadsAnother) {
  ASSERT_NO_FATAL_FAILURE(showPageWithDialog());
  testing::writeFile(pages_.path() / "page.html", "<html><body>another</body></html>");
  loadFile(pages_.path() / "page.html");
  ASSERT_TRUE(
      spinUntil([&] { return finished_ == 2; }, "the other page", std::chrono::seconds(60)));
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(UIDriver(platform().application).screens().back().kind !=
              UIDriver::Screen::Kind::Alert);
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("document.body.textContent"),
            "another");
}

// A page whose script never yields: once WebKit finds it unresponsive (it does when it next
// hands the page some input) and it stays so for the delay, the user is asked: Wait asks again
// after another delay, Reload ends its process and loads it again. A page that answers again
// (its process, stopped, goes on) takes the question back.
TEST_F(ProcessEndTest, APageThatDoesNotAnswerIsAskedAboutWithWaitAndReload) {
  testing::LogCapture log;
  log.start();
  std::atomic<int> served{0};
  server_.setHandler([&](const testing::RecordedRequest&) {
    ++served;
    return page("<html><body>page</body></html>");
  });
  webView_->setUnresponsiveDelay(std::chrono::milliseconds(300));
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  auto view = WEBKIT_WEB_VIEW(webView_->widget());
  auto question = [&] { return unresponsiveQuestion(); };

  webView_->evaluateJavaScript("setTimeout(function () { while (true) {} }, 0)");
  ASSERT_TRUE(waitForTheQuestion("the question"));
  EXPECT_FALSE(webkit_web_view_get_is_web_process_responsive(view));
  std::shared_ptr<AlertView> alert = alerts().back();
  EXPECT_EQ(alert->message(),
            "This page is not responding. You can wait for it, or reload it (what it was doing is "
            "lost).");
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Wait", "Reload"}));
  EXPECT_TRUE(log.contains("the page has not answered"));
  // Waiting takes the question away, and it comes back while the page still does not answer.
  ASSERT_TRUE(platform().application->pressAlertButton(*alert, 0));
  EXPECT_FALSE(question());
  ASSERT_TRUE(spinUntil(question, "the question again"));
  EXPECT_NE(alerts().back(), alert);
  alert = alerts().back();
  // Reloading ends the page's process and loads the page again.
  int finished = finished_;
  ASSERT_TRUE(platform().application->pressAlertButton(*alert, 1));
  ASSERT_TRUE(spinUntil([&] { return finished_ > finished; }, "the page loaded again"));
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("document.body.textContent"), "page");
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(failures_.empty());

  // A stopped process does not answer either; once it goes on, the question goes.
  struct GoOn {
    ~GoOn() { signalWebProcesses(SIGCONT); }
  } goOn;
  ASSERT_GE(signalWebProcesses(SIGSTOP), 1);
  ASSERT_TRUE(waitForTheQuestion("the question about the stopped page"));
  signalWebProcesses(SIGCONT);
  ASSERT_TRUE(spinUntil([&] { return alerts().empty(); }, "the question withdrawn"));
  EXPECT_TRUE(webkit_web_view_get_is_web_process_responsive(view));
  EXPECT_EQ(finished_, finished + 1);
}

// What is delivered to a page that never yields is not run there: reloaded from the question
// about it (its process ended), the page's document says so, and the next page is a new document
// that never runs it.
TEST_F(ProcessEndTest, ADeliveryToAPageReloadedFromTheQuestionAboutItIsNotRun) {
  server_.setHandler(
      [&](const testing::RecordedRequest&) { return page("<html><body>page</body></html>"); });
  webView_->setUnresponsiveDelay(std::chrono::milliseconds(300));
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  const uint64_t busy = webView_->pageDocument();
  webView_->evaluateJavaScript("setTimeout(function () { while (true) {} }, 0)");
  ASSERT_TRUE(waitForTheQuestion("the question"));
  std::optional<bool> ran;
  webView_->deliverToDocument(busy, "window.delivered = true", [&](bool done) { ran = done; });
  // The page never gets to it.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(spinUntil(
      [&] {
        pressKeyNowAndThen();
        return std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(500);
      },
      "a while"));
  EXPECT_FALSE(ran.has_value());
  int finished = finished_;
  ASSERT_TRUE(platform().application->pressAlertButton(*alerts().back(), 1));  // Reload
  ASSERT_TRUE(spinUntil([&] { return ran.has_value() && finished_ > finished; },
                        "the answer and the page loaded again"));
  EXPECT_EQ(ran, false);
  EXPECT_NE(webView_->pageDocument(), busy);
  EXPECT_EQ(webView_->stringByEvaluatingJavaScriptFromString("String(window.delivered)"),
            "undefined");
}

// WebKit's network process ending (a crash, a kill) leaves the page as it is: WebKit starts
// another for the next load, and the page's own requests and the view's loads go on.
TEST_F(ProcessEndTest, AKilledNetworkProcessLeavesThePageWorking) {
  std::atomic<int> pings{0};
  server_.setHandler([&](const testing::RecordedRequest& request) {
    if (request.path().starts_with("/ping")) {
      ++pings;
      return testing::ScriptedResponse::ok("pong");
    }
    return page("<html><body>page</body></html>");
  });
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  int killed = 0;
  for (const auto& [pid, name] : testing::descendantProcesses(getpid())) {
    if (name.starts_with("WebKitNetworkP") && kill(pid, SIGKILL) == 0) ++killed;
  }
  ASSERT_GE(killed, 1);
  // The page's own requests reach the server through a new network process (one the page makes
  // before WebKit has noticed the end fails, as a network error would: the page asks again).
  webView_->evaluateJavaScript(
      "window.tries = [];"
      "(function ask() {"
      "  fetch('/ping').then(r => r.text()).then(t => { window.answer = t; },"
      "    e => { tries.push(String(e)); setTimeout(ask, 200); });"
      "})();");
  evaluateUntil(*webView_, "String(window.answer)", "pong", std::chrono::seconds(20));
  EXPECT_EQ(pings.load(), 1);
  // And so does a load of the view's.
  int finished = finished_;
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page?again"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ > finished; }, "the next load"));
  EXPECT_TRUE(alerts().empty());
}

// A page that allocates without end under a small limit, with the application's other settings
// (WebKit's own check every 30 s, far too late here): the process's watchdog ends it before it
// passes 1.25 times the limit, whether its script yields or not, for its memory, and the view
// loads it again.
class MemoryLimitTest : public ProcessEndTest {
 protected:
  static constexpr unsigned kLimitMB = 400;

  void SetUp() override {
    WebKitGtkWebView::MemoryLimits limits;
    limits.limitMB = kLimitMB;
    WebKitGtkWebView::setMemoryLimits(limits);
    ProcessEndTest::SetUp();
  }
  void TearDown() override {
    ProcessEndTest::TearDown();
    WebKitGtkWebView::setMemoryLimits(std::nullopt);
  }

  // The most memory any of this program's web processes has owned (its anonymous and
  // shared-memory pages and swap, what the watchdog counts), in bytes, read every 10 ms from the
  // main loop while it lives.
  class PeakSampler {
   public:
    PeakSampler() {
      source_ = g_timeout_add(
          10,
          [](gpointer data) noexcept -> gboolean {
            static_cast<PeakSampler*>(data)->sample();
            return G_SOURCE_CONTINUE;
          },
          this);
      sample();
    }
    ~PeakSampler() { g_source_remove(source_); }
    PeakSampler(const PeakSampler&) = delete;
    PeakSampler& operator=(const PeakSampler&) = delete;

    uint64_t peakBytes() const { return peak_; }

   private:
    void sample() {
      for (const auto& [pid, name] : testing::descendantProcesses(getpid())) {
        if (!name.starts_with("WebKitWebProces")) continue;
        peak_ =
            std::max(peak_, processOwnedBytesFromFile("/proc/" + std::to_string(pid) + "/status"));
      }
    }
    guint source_ = 0;
    uint64_t peak_ = 0;
  };
};

TEST_F(MemoryLimitTest, APageEatingMemoryIsEndedNearItsLimitWhetherItYieldsOrNot) {
  // Both eat 15 MiB every 100 ms (about 150 MB a second), every byte written, up to about 2.5
  // times the limit (so that a page nobody ends stops there).
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"a timer that allocates, yielding in between",
       "var kept = [];"
       "function eat() {"
       "  var timer = setInterval(function () {"
       "    if (kept.length >= 66) { clearInterval(timer); return; }"
       "    var block = new Uint8Array(15 << 20); block.fill(kept.length + 1);"
       "    kept.push(block);"
       "  }, 100);"
       "}"},
      {"one loop that never yields",
       "function eat() {"
       "  var kept = []; var start = Date.now();"
       "  while (kept.length < 66) {"
       "    while (Date.now() - start < kept.length * 100) {}"
       "    var block = new Uint8Array(15 << 20); block.fill(kept.length + 1);"
       "    kept.push(block);"
       "  }"
       "}"},
  };
  const uint64_t limit = uint64_t{kLimitMB} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    log.start();
    server_.route("/eat", page(std::string("<html><body><script>") + c.script +
                               "</script>eating</body></html>"));
    int finished = finished_;
    webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/eat"))));
    ASSERT_TRUE(spinUntil([&] { return finished_ == finished + 1; }, "the page"));
    PeakSampler sampler;
    webView_->evaluateJavaScript("setTimeout(eat, 0)");
    const bool ended = spinUntil([&] { return finished_ == finished + 2; },
                                 "the page ended and loaded again", std::chrono::seconds(60));
    EXPECT_LT(sampler.peakBytes(), limit + limit / 4)
        << "peak " << (sampler.peakBytes() >> 20) << " MiB under a limit of " << kLimitMB;
    std::cout << c.name << ": peak " << (sampler.peakBytes() >> 20) << " MiB, limit " << kLimitMB
              << " MiB\n";
    if (!ended) {
      signalWebProcesses(SIGKILL);
      continue;
    }
    EXPECT_TRUE(
        log.contains("the page's process exceeded its memory limit; loading the page again"));
    EXPECT_EQ(decisions_.back().type, NavigationType::Reload);
  }
  EXPECT_TRUE(alerts().empty());
}

// The socket a page's process hands its view, for its memory watchdog's word: this program's
// descriptor of it, found as the one whose other end a web process made (WebKit's own
// connections are made here); -1 while there is none.
int memoryWatchSocket(int webProcess) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == webProcess) {
      return fd;
    }
  }
  return -1;
}

// The page's process keeps no copy of the view's end of its memory socket once it has handed it
// over: only the view holds it.
TEST_F(ProcessEndTest, ThePagesProcessKeepsNoCopyOfTheViewsMemorySocket) {
  server_.route("/page", page("<html><body>page</body></html>"));
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  int webProcess = 0;
  for (const auto& [pid, name] : testing::descendantProcesses(getpid())) {
    if (name.starts_with("WebKitWebProces")) webProcess = pid;
  }
  ASSERT_GT(webProcess, 0);
  int socket = -1;
  ASSERT_TRUE(spinUntil([&] { return (socket = memoryWatchSocket(webProcess)) >= 0; },
                        "the view's memory socket"));
  struct stat view {};
  ASSERT_EQ(fstat(socket, &view), 0);
  EXPECT_EQ(testing::socketInodes(webProcess).count(view.st_ino), 0U);
}

// An end of the page's process by the kernel's OOM killer (the OOM-kill counter of the
// application's cgroup rose meanwhile) is an end for memory, not a crash; an end without one is
// a crash. The cgroup is a fixture: the counter is raised by hand, and the process killed.
TEST_F(ProcessEndTest, AnEndByTheKernelsOomKillerIsAnEndForMemory) {
  testing::TempDir cgroups;
  std::filesystem::create_directories(cgroups.path() / "proc");
  std::filesystem::create_directories(cgroups.path() / "unified/app");
  std::ofstream(cgroups.path() / "proc/cgroup") << "0::/app\n";
  std::ofstream(cgroups.path() / "proc/mountinfo")
      << "30 24 0:26 / " << cgroups.str() << "/unified rw - cgroup2 cgroup2 rw\n";
  auto setKills = [&](int kills) {
    std::ofstream(cgroups.path() / "unified/app/memory.events")
        << "low 0\nhigh 0\nmax 0\noom 0\noom_kill " << kills << "\n";
  };
  setKills(4);
  WebProcessMemoryWatch::setProcSelf(cgroups.path() / "proc");
  struct Case {
    const char* name;
    bool oomKill;
    const char* logged;
  };
  const Case cases[] = {
      {"the counter rose", true, "the page's process exceeded its memory limit; loading"},
      {"the counter stayed", false, "the page's process crashed; loading"},
  };
  server_.route("/page", page("<html><body>page</body></html>"));
  webView_->loadRequest(net::URLRequest(*net::URL::parse(server_.url("/page"))));
  ASSERT_TRUE(spinUntil([&] { return finished_ == 1; }, "the first load"));
  int kills = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    log.start();
    if (c.oomKill) setKills(++kills);
    int finished = finished_;
    ASSERT_GE(signalWebProcesses(SIGKILL), 1);
    ASSERT_TRUE(spinUntil([&] { return finished_ > finished; }, "the page loaded again"));
    EXPECT_TRUE(log.contains(c.logged));
    EXPECT_EQ(log.contains("the kernel ended the page's process"), c.oomKill);
  }
  WebProcessMemoryWatch::setProcSelf(std::nullopt);
}

}  // namespace
}  // namespace portico::platform
