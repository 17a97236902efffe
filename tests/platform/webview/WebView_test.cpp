// One suite for every WebView implementation: the fake that other modules' tests drive must keep
// the promises WebKitGTK keeps. The WebKitGTK instances need a display (the suite runs under
// Xvfb) and skip without one.
#include "platform/webview/WebView.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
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

#include "platform/net/URLError.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/fake/FakeWebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/Processes.h"
#include "tests/support/TempDir.h"

namespace portico::platform {
namespace {

// Generous: the first page may have to start WebKit's processes.
constexpr Duration kLimit = std::chrono::seconds(60);

// What both engines' pages run: the page's own that reads and ends its process's life (a request
// the test's server holds while it kills the page's process), and the delivered script.
constexpr const char* kEndsTheProcess =
    "(function () { var x = new XMLHttpRequest(); x.open('GET', '/hang', false); x.send();"
    " return 'late'; })()";

// The address of one of the test's served pages, by name.
using PageAddress = std::function<std::string(const std::string& name)>;

// The fake, driven as a page engine would drive it: the test ends loads and posts messages.
class FakeEngine {
 public:
  static constexpr const char* kName = "Fake";
  std::string start() {
    // The main run loop the fake makes its held calls and answers from.
    loop_ = std::make_unique<FakeRunLoop>();
    view_ = std::make_shared<FakeWebView>();
    return {};
  }
  ~FakeEngine() {
    view_.reset();
    loop_.reset();
  }
  // Replaces the view with a new one (its process's ends counted afresh).
  void newView() { view_ = std::make_shared<FakeWebView>(); }
  WebView& webView() { return *view_; }
  // Lets the load in progress end; `finished` tells when it has.
  void completeLoad(const std::function<bool()>& finished) {
    view_->finishLoad();
    waitFor(finished);
  }
  void pagePosts(const std::string& name, const std::string& body) {
    (void)view_->postScriptMessage(name, body);  // an unregistered name is part of the contract
  }
  // A window the view never vouched for posts to the handler `name`.
  void unvouchedPost(const std::string& name, const std::string&) {
    view_->postUnvouchedMessage(name);
  }
  void waitFor(const std::function<bool()>& done) { ASSERT_TRUE(loop_->runUntil(done, kLimit)); }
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
    waitFor(started);
  }
  // The page follows a link to `request`.
  void pageFollowsLink(const net::URLRequest& request) {
    (void)view_->navigate(request, NavigationType::LinkClicked);
  }
  // The load in progress ends without a document: the owner stops it ("stopLoading"), the page
  // does ("window.stop") or the page moves to a fragment of its own address `shown`.
  void cancelLoad(const std::string& how, const std::string& shown) {
    if (how == "stopLoading") {
      view_->stopLoading();
    } else if (how == "window.stop") {
      view_->cancelLoad();
    } else {
      view_->changeAddressInPage(shown + "#top", true);
    }
  }
  // Shows the page "frames", whose frames show "f1" (with a frame showing "f2") and "g"; each
  // document posts its name to the handler "bridge". `ready` holds once the delegate has heard
  // everything.
  void showFrames(const PageAddress& address, const std::function<bool()>& ready) {
    view_->loadRequest(net::URLRequest(*net::URL::parse(address("frames"))));
    view_->finishLoad();
    const uint64_t page = view_->pageDocument();
    const std::string origin = FakeWebView::originOf(*net::URL::parse(address("frames")));
    (void)view_->postScriptMessage("bridge", "frames");
    const uint64_t f1 = view_->commitFrameDocument(page, address("f1"), origin);
    (void)view_->postScriptMessage("bridge", "f1", f1);
    const uint64_t g = view_->commitFrameDocument(page, address("g"), origin);
    (void)view_->postScriptMessage("bridge", "g", g);
    const uint64_t f2 = view_->commitFrameDocument(f1, address("f2"), origin);
    (void)view_->postScriptMessage("bridge", "f2", f2);
    waitFor(ready);
  }
  // The frame element `name` (showing `document`) leaves the page.
  void removeFrame(const std::string&, uint64_t document) { view_->removeFrameDocument(document); }
  // The frame element `name` (showing `document`, inside `parent`) moves on to `url`.
  void moveFrame(const std::string&, uint64_t document, uint64_t parent, const std::string& url) {
    const net::URL address = *net::URL::parse(url);
    const uint64_t next =
        view_->commitFrameDocument(parent, url, FakeWebView::originOf(address), document);
    (void)view_->postScriptMessage("bridge", address.path().substr(1), next);
  }
  // A script of the page's own (kEndsTheProcess) during which the page's process ends.
  std::string scriptThatEndsTheProcess() {
    view_->onScript(kEndsTheProcess, [this] {
      view_->endWebProcess(WebProcessEnd::Crashed);
      return std::string("late");
    });
    return kEndsTheProcess;
  }
  // The page runs a script that never yields.
  void pageNeverYields() { view_->setResponsive(false); }
  // Every document answers `script` with `answer` (what a real page's script evaluates to).
  void pagesAnswer(const std::string& script, const std::string& answer) {
    view_->answerScript(script, answer);
  }
  // The last text `window.delivered` was set to in the document `document` (named `name`).
  std::string delivered(const std::string&, uint64_t document) {
    const std::vector<std::string>& scripts = document == view_->pageDocument()
                                                  ? view_->scriptsNotWaitedFor()
                                                  : view_->scriptsOfDocument(document);
    const std::string set = "window.delivered = '";
    std::string last;
    for (const std::string& script : scripts) {
      if (script.starts_with(set)) last = script.substr(set.size(), script.size() - set.size() - 1);
    }
    return last;
  }

 private:
  std::unique_ptr<FakeRunLoop> loop_;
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
  // The page's document posts as it can: with the function the view gives it.
  void pagePosts(const std::string& name, const std::string& body) {
    view_->evaluateJavaScript("porticoPostMessage('" + name + "', '" + body + "')");
  }
  // The page posts through the handlers of a frame of its own whose scripts are off: the engine
  // offers them there, and nothing of the view's runs in that frame to say who posts.
  void unvouchedPost(const std::string& name, const std::string& body) {
    view_->evaluateJavaScript(
        "(function () { var f = document.createElement('iframe'); f.sandbox = 'allow-same-origin';"
        " document.body.appendChild(f);"
        " f.contentWindow.webkit.messageHandlers['" +
        name + "'].postMessage('" + body + "'); })()");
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
  void pageFollowsLink(const net::URLRequest& request) {
    view_->evaluateJavaScript("var a = document.createElement('a'); a.href = '" +
                              request.url().absoluteString() +
                              "'; document.body.appendChild(a); a.click();");
  }
  void cancelLoad(const std::string& how, const std::string&) {
    if (how == "stopLoading") {
      view_->stopLoading();
    } else if (how == "window.stop") {
      view_->evaluateJavaScript("window.stop()");
    } else {
      view_->evaluateJavaScript("location.hash = 'top'");
    }
  }
  void showFrames(const PageAddress& address, const std::function<bool()>& ready) {
    view_->loadRequest(net::URLRequest(*net::URL::parse(address("frames"))));
    waitFor(ready);
  }
  void removeFrame(const std::string& name, uint64_t) {
    view_->evaluateJavaScript("document.getElementById('" + name + "').remove()");
  }
  void moveFrame(const std::string& name, uint64_t, uint64_t, const std::string& url) {
    view_->evaluateJavaScript("document.getElementById('" + name + "').src = '" + url + "'");
  }
  // The server kills the page's process when the page asks for "/hang" (see servedPage).
  std::string scriptThatEndsTheProcess() { return kEndsTheProcess; }
  void pageNeverYields() { view_->evaluateJavaScript("for (;;) {}"); }
  void pagesAnswer(const std::string&, const std::string&) {}  // the pages evaluate it
  std::string delivered(const std::string& name, uint64_t document) {
    const std::string window = document == view_->pageDocument()
                                   ? std::string("window")
                                   : "document.getElementById('" + name + "').contentWindow";
    return view_->stringByEvaluatingJavaScriptFromString("String(" + window + ".delivered)");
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
  // The view goes with the engine, after the test's records: it tells nobody of its documents'
  // ends then.
  void TearDown() override {
    if (!IsSkipped()) engine_.webView().setDelegate({});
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
      facts_.push_back(
          {true, document.id, document.parent, nameOf(document.id), DocumentEnd::Removed});
    };
    delegate.documentDidEnd = [this](uint64_t document, DocumentEnd how) {
      facts_.push_back({false, document, 0, nameOf(document), how});
    };
    delegate.documentDidLoad = [this](uint64_t document) {
      loaded_.push_back(nameOf(document) + " before finish " + std::to_string(finished_ + 1));
    };
    engine_.webView().setDelegate(std::move(delegate));
  }

  // What the delegate heard of one document.
  struct Fact {
    bool committed;
    uint64_t id;
    uint64_t parent;
    std::string name;  // its page's name
    DocumentEnd how;   // for an end
  };
  // A fact as text: "commit <name> in <parent's name, or ->", "end <name> <how>".
  std::string describe(const Fact& fact) const {
    if (fact.committed) {
      return "commit " + fact.name + " in " + (fact.parent == 0 ? "-" : nameOf(fact.parent));
    }
    static const std::map<DocumentEnd, std::string> hows = {{DocumentEnd::Replaced, "replaced"},
                                                            {DocumentEnd::Removed, "removed"},
                                                            {DocumentEnd::ProcessEnded, "process"},
                                                            {DocumentEnd::ViewGone, "view"}};
    return "end " + fact.name + " " + hows.at(fact.how);
  }
  std::vector<std::string> describeFacts() const {
    std::vector<std::string> described;
    for (const Fact& fact : facts_) described.push_back(describe(fact));
    return described;
  }
  // The page name of the document `id` as reported at its commit ("" when none).
  std::string nameOf(uint64_t id) const {
    auto found = committed_.find(id);
    if (found == committed_.end()) return "";
    std::optional<net::URL> url = net::URL::parse(found->second.url);
    return url ? std::filesystem::path(url->path()).stem().string() : found->second.url;
  }
  // The document that posted `message` ("handler:body"); 0 when none did.
  uint64_t posterOf(const std::string& message) const {
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (messages_[i] == message) return posters_[i];
    }
    return 0;
  }
  // The id of the last document reported committed as `name`.
  uint64_t idOf(const std::string& name) const {
    uint64_t id = 0;
    for (const auto& [document, facts] : committed_) {
      if (nameOf(document) == name) id = document;
    }
    return id;
  }

  // Shows the served page "frames" (see servedPage) and waits until the delegate has heard its
  // four documents' commits and messages, and the load's end.
  void showFrames() {
    this->engine_.webView().addScriptMessageHandler("bridge");
    (void)servedPage("frames");
    int before = finished_;
    engine_.showFrames(
        [this](const std::string& name) { return server_.url("/" + name); },
        [&] { return committed_.size() >= 4 && messages_.size() >= 4 && finished_ > before; });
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
  // named "held..." unanswered, so that its load stays in flight. The page "frames" shows the
  // pages "f1" (which shows "f2") and "g" in frames, each frame element named as its page, and
  // each of these (and "h") posts its name to the handler "bridge" as it loads, as a frame's
  // document posts. A request for "/hang" ends the page's process (its server holds it meanwhile).
  net::URLRequest servedPage(const std::string& page) {
    if (!serving_) {
      serving_ = true;
      server_.setHandler([this](const testing::RecordedRequest& request) {
        if (request.path() == "/hang") {
          for (const auto& [pid, name] : testing::descendantProcesses(getpid())) {
            if (name.starts_with("WebKitWebProces")) (void)kill(pid, SIGKILL);
          }
          return testing::ScriptedResponse::stall();
        }
        if (request.path().starts_with("/held") && heldOnce_.insert(request.path()).second) {
          ++held_;
          return testing::ScriptedResponse::stall();
        }
        static const std::map<std::string, std::string> frames = {
            {"/frames", "<iframe id='f1' src='/f1'></iframe><iframe id='g' src='/g'></iframe>"},
            {"/f1", "<iframe id='f2' src='/f2'></iframe>"},
            {"/f2", ""},
            {"/g", ""},
            {"/h", ""}};
        std::string body = request.path();
        auto framed = frames.find(request.path());
        if (framed != frames.end()) {
          body += framed->second +
                  "<script>(function (name) {"
                  "  if (window.porticoPostFrameMessage) porticoPostFrameMessage('bridge', name);"
                  "  else porticoPostMessage('bridge', name);"
                  "})('" +
                  request.path().substr(1) + "')</script>";
        }
        testing::ScriptedResponse response =
            testing::ScriptedResponse::ok("<html><body>" + body + "</body></html>", "text/html");
        response.headers.emplace_back("Cache-Control", "no-store");
        return response;
      });
    }
    return net::URLRequest(*net::URL::parse(server_.url("/" + page)));
  }
  // Loads the served page `page` and waits until it has finished.
  void loadServed(const std::string& page) {
    int before = finished_;
    engine_.webView().loadRequest(servedPage(page));
    engine_.completeLoad([&] { return finished_ > before; });
  }

  Engine engine_;
  testing::TempDir pages_;
  testing::LoopbackHttpServer server_;
  bool serving_ = false;
  std::set<std::string> heldOnce_;  // only touched on the server's thread
  std::atomic<int> held_{0};        // the requests held so far
  std::vector<std::string> events_;
  std::vector<std::string> messages_;
  std::vector<uint64_t> posters_;              // the document that posted each message
  std::map<uint64_t, WebDocument> committed_;  // the documents reported, by id
  std::vector<Fact> facts_;                    // what was heard of documents, in order
  std::vector<std::string> loaded_;            // the documents heard loaded, and when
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
  this->engine_.webView().addScriptMessageHandler("done");
  this->load("first");
  this->refuseAll_ = true;
  this->events_.clear();
  this->engine_.webView().loadRequest(this->pageRequest("second"));
  // A message handled after the refusal shows that the engine has moved on without a load.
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
  view.addScriptMessageHandler("bridge");
  view.addScriptMessageHandler("bridge");  // twice is once
  this->load("first");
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
  view.addScriptMessageHandler("bridge");
  this->load("first");
  const std::string address = view.request()->url().absoluteString();
  ASSERT_EQ(this->committed_.count(view.pageDocument()), 1u);
  const WebDocument& page = this->committed_[view.pageDocument()];
  EXPECT_EQ(page.parent, 0u);
  EXPECT_EQ(page.origin, "file://");
  EXPECT_EQ(page.url, address);
  EXPECT_FALSE(page.opaque());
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

// ---- Documents: what both views report of them, and when.
namespace portico::platform {
namespace {

// Every document is reported as it commits, the page's first and each frame's after the document
// holding it, with ids growing in that order, and each message is its posting document's. When
// the page is left, every document ends once, a frame's before the document holding it, and all
// before the next page's document commits.
TYPED_TEST(WebViewContractTest, DocumentsCommitOuterFirstAndEndInnermostFirst) {
  WebView& view = this->engine_.webView();
  ASSERT_NO_FATAL_FAILURE(this->showFrames());
  const std::map<std::string, std::string> holders = {
      {"frames", "-"}, {"f1", "frames"}, {"f2", "f1"}, {"g", "frames"}};
  uint64_t last = 0;
  for (const auto& fact : this->facts_) {
    SCOPED_TRACE(this->describe(fact));
    ASSERT_TRUE(fact.committed);
    EXPECT_GT(fact.id, last);
    last = fact.id;
    ASSERT_EQ(holders.count(fact.name), 1u);
    EXPECT_EQ(this->describe(fact), "commit " + fact.name + " in " + holders.at(fact.name));
  }
  EXPECT_EQ(this->facts_.size(), 4u);
  EXPECT_EQ(view.pageDocument(), this->idOf("frames"));
  for (size_t i = 0; i < this->messages_.size(); ++i) {
    EXPECT_EQ(this->messages_[i], "bridge:" + this->nameOf(this->posters_[i]));
  }

  this->facts_.clear();
  this->loadServed("second");
  std::vector<std::string> seen = this->describeFacts();
  ASSERT_EQ(seen.size(), 5u) << ::testing::PrintToString(seen);
  auto at = [&](const std::string& fact) {
    return std::find(seen.begin(), seen.end(), fact) - seen.begin();
  };
  EXPECT_LT(at("end f2 removed"), at("end f1 removed"));
  EXPECT_LT(at("end f1 removed"), at("end frames replaced"));
  EXPECT_LT(at("end g removed"), at("end frames replaced"));
  EXPECT_EQ(seen.back(), "commit second in -");
  EXPECT_GT(this->facts_.back().id, last);
  EXPECT_EQ(view.pageDocument(), this->facts_.back().id);
}

// A load that ends without a document (the owner or the page stops it, or the page moves to a
// fragment of its own address meanwhile) ends nothing: the page's document stays, and what it
// posts is still its own.
TYPED_TEST(WebViewContractTest, ALoadThatEndsWithoutADocumentEndsNothing) {
  WebView& view = this->engine_.webView();
  view.addScriptMessageHandler("bridge");
  this->loadServed("first");
  const uint64_t page = view.pageDocument();
  ASSERT_NE(page, 0u);
  const std::string shown = view.request()->url().absoluteString();
  for (const char* how : {"stopLoading", "window.stop", "fragment"}) {
    SCOPED_TRACE(how);
    this->facts_.clear();
    this->events_.clear();
    const int held = this->held_;
    this->engine_.pageFollowsLink(this->servedPage(std::string("held-") + how));
    this->engine_.waitForStart(
        [&] { return std::count(this->events_.begin(), this->events_.end(), "start") > 0; },
        [&] { return this->held_ > held; });
    this->engine_.cancelLoad(how, shown);
    this->engine_.waitFor([&] {
      return std::any_of(this->events_.begin(), this->events_.end(),
                         [](const std::string& event) { return event.starts_with("fail"); });
    });
    const size_t before = this->messages_.size();
    this->engine_.pagePosts("bridge", how);
    this->engine_.waitFor([&] { return this->messages_.size() > before; });
    EXPECT_EQ(this->posters_.back(), page);
    EXPECT_EQ(view.pageDocument(), page);
    EXPECT_TRUE(this->facts_.empty()) << ::testing::PrintToString(this->describeFacts());
  }
}

// The views keep no page in a back-forward cache: a history move loads the page afresh, as a new
// document.
TYPED_TEST(WebViewContractTest, AHistoryMoveLoadsItsPageAfreshAsANewDocument) {
  WebView& view = this->engine_.webView();
  this->loadServed("first");
  const uint64_t first = view.pageDocument();
  this->loadServed("second");
  const uint64_t second = view.pageDocument();
  this->facts_.clear();
  const int before = this->finished_;
  view.goBack();
  this->engine_.completeLoad([&] { return this->finished_ > before; });
  EXPECT_EQ(this->describeFacts(),
            (std::vector<std::string>{"end second replaced", "commit first in -"}));
  ASSERT_EQ(this->facts_.size(), 2u);
  EXPECT_GT(this->facts_[1].id, second);
  EXPECT_NE(this->facts_[1].id, first);
  EXPECT_EQ(view.pageDocument(), this->facts_[1].id);
}

// A frame that leaves the page ends its document; a frame that moves on ends its document
// (replaced) after those inside it (removed), before its next one commits. The page's document
// stays, and its messages stay its own.
TYPED_TEST(WebViewContractTest, AFrameRemovedOrMovedOnEndsItsDocumentsAndThePageStays) {
  WebView& view = this->engine_.webView();
  ASSERT_NO_FATAL_FAILURE(this->showFrames());
  const uint64_t page = view.pageDocument();
  this->facts_.clear();
  this->engine_.removeFrame("g", this->idOf("g"));
  this->engine_.waitFor([&] { return !this->facts_.empty(); });
  EXPECT_EQ(this->describeFacts(), std::vector<std::string>{"end g removed"});

  this->facts_.clear();
  this->engine_.moveFrame("f1", this->idOf("f1"), page,
                          this->servedPage("h").url().absoluteString());
  this->engine_.waitFor([&] { return this->facts_.size() >= 3; });
  EXPECT_EQ(this->describeFacts(),
            (std::vector<std::string>{"end f2 removed", "end f1 replaced", "commit h in frames"}));
  this->engine_.pagePosts("bridge", "still");
  // The new frame's own script posts once its document runs, which may be after the page's.
  this->engine_.waitFor([&] {
    return this->posterOf("bridge:still") != 0 && this->posterOf("bridge:h") != 0;
  });
  EXPECT_EQ(this->posterOf("bridge:still"), page);
  EXPECT_EQ(this->posterOf("bridge:h"), this->idOf("h"));
  EXPECT_EQ(view.pageDocument(), page);
}

// The page's process ends while a synchronous read waits for the page: the read answers nothing,
// from no document, and the documents' ends (the frames' first) come after the read, in order.
TYPED_TEST(WebViewContractTest, AProcessEndDuringAReadIsHeardAfterTheRead) {
  WebView& view = this->engine_.webView();
  ASSERT_NO_FATAL_FAILURE(this->showFrames());
  this->facts_.clear();
  WebView::PageAnswer answer =
      view.evaluateJavaScriptInPage(this->engine_.scriptThatEndsTheProcess());
  EXPECT_EQ(answer.text, "");
  EXPECT_EQ(answer.document, 0u);
  EXPECT_TRUE(this->facts_.empty()) << ::testing::PrintToString(this->describeFacts());
  this->engine_.waitFor([&] { return this->facts_.size() >= 4; });
  std::vector<std::string> seen = this->describeFacts();
  seen.resize(4);
  auto at = [&](const std::string& fact) {
    return std::find(seen.begin(), seen.end(), fact) - seen.begin();
  };
  EXPECT_LT(at("end f2 process"), at("end f1 process"));
  EXPECT_LT(at("end f1 process"), at("end frames process"));
  EXPECT_LT(at("end g process"), at("end frames process"));
  EXPECT_EQ(seen.back(), "end frames process");
}

// A delivery says whether its document ran the script: true once it has (the page's document or a
// frame's), false when the document ended first (a frame removed, a page busy until its process
// ended); never from inside the call.
TYPED_TEST(WebViewContractTest, ADeliveryTellsWhetherItsDocumentRanIt) {
  WebView& view = this->engine_.webView();
  ASSERT_NO_FATAL_FAILURE(this->showFrames());
  const uint64_t g = this->idOf("g");
  this->engine_.removeFrame("g", g);
  this->engine_.waitFor([&] { return !this->facts_.empty() && !this->facts_.back().committed; });
  std::map<std::string, bool> ran;
  bool inside = false;
  auto deliver = [&](const std::string& name) {
    inside = true;
    view.deliverToDocument(this->idOf(name), "window.delivered = '" + name + "'",
                           [&ran, &inside, name](bool done) {
                             EXPECT_FALSE(inside) << name;
                             EXPECT_EQ(ran.count(name), 0u) << name;
                             ran[name] = done;
                           });
    inside = false;
  };
  for (const char* name : {"frames", "f1", "g"}) deliver(name);
  this->engine_.waitFor([&] { return ran.size() == 3; });
  EXPECT_EQ(ran, (std::map<std::string, bool>{{"f1", true}, {"frames", true}, {"g", false}}));
  EXPECT_EQ(this->engine_.delivered("frames", this->idOf("frames")), "frames");
  EXPECT_EQ(this->engine_.delivered("f1", this->idOf("f1")), "f1");

  // A page that never yields runs nothing more; its process ends, and the delivery hears false.
  ran.clear();
  this->engine_.pageNeverYields();
  deliver("frames");
  this->engine_.endProcess();
  this->engine_.waitFor([&] { return !ran.empty(); });
  EXPECT_EQ(ran, (std::map<std::string, bool>{{"frames", false}}));
}

// The page's document is told loaded (its DOMContentLoaded: the scripts it runs as it is parsed
// have run) once, after its commit and before its load's finish; its frames' documents are not.
TYPED_TEST(WebViewContractTest, ThePagesDocumentIsToldLoadedOnceBeforeItsLoadFinishes) {
  ASSERT_NO_FATAL_FAILURE(this->showFrames());
  EXPECT_EQ(this->loaded_, std::vector<std::string>{"frames before finish 1"});
  this->loadServed("h");
  EXPECT_EQ(this->loaded_,
            (std::vector<std::string>{"frames before finish 1", "h before finish 2"}));
}

// A delivered expression whose value is false was not taken (a guard found nothing to take it
// with): the delivery says so, for the page's document and a frame's alike, and the document is
// still there to take the next one.
TYPED_TEST(WebViewContractTest, ADeliveryWhoseValueIsFalseIsNotTaken) {
  WebView& view = this->engine_.webView();
  ASSERT_NO_FATAL_FAILURE(this->showFrames());
  const std::string guard = "typeof window.noSuchHandler === 'function'";
  this->engine_.pagesAnswer(guard, "false");
  std::map<std::string, bool> taken;
  for (const std::string name : {"frames", "f1"}) {
    view.deliverToDocument(this->idOf(name), guard,
                           [&taken, name](bool took) { taken[name + " guard"] = took; });
    view.deliverToDocument(this->idOf(name), "window.delivered = '" + name + "'",
                           [&taken, name](bool took) { taken[name] = took; });
  }
  this->engine_.waitFor([&] { return taken.size() == 4; });
  EXPECT_EQ(taken,
            (std::map<std::string, bool>{
                {"f1", true}, {"f1 guard", false}, {"frames", true}, {"frames guard", false}}));
  EXPECT_EQ(this->engine_.delivered("frames", this->idOf("frames")), "frames");
  EXPECT_EQ(this->engine_.delivered("f1", this->idOf("f1")), "f1");
}

}  // namespace
}  // namespace portico::platform

namespace portico::platform {
namespace {

// The view goes with deliveries it has not answered: each caller still hears once, after the view
// has gone (never from inside its end), false for a document that had ended before.
TYPED_TEST(WebViewContractTest, AViewThatGoesStillAnswersEachDeliveryOnce) {
  WebView& view = this->engine_.webView();
  ASSERT_NO_FATAL_FAILURE(this->showFrames());
  const uint64_t g = this->idOf("g");
  this->engine_.removeFrame("g", g);
  this->engine_.waitFor([&] { return !this->facts_.empty() && !this->facts_.back().committed; });
  std::map<std::string, int> heard;
  std::map<std::string, bool> ran;
  bool going = false;
  for (const char* name : {"frames", "f1", "g"}) {
    view.deliverToDocument(this->idOf(name), "window.delivered = 'late'",
                           [&heard, &ran, &going, name = std::string(name)](bool done) {
                             EXPECT_FALSE(going) << name;
                             ++heard[name];
                             ran[name] = done;
                           });
  }
  going = true;
  this->engine_.newView();
  going = false;
  this->engine_.waitFor([&] { return heard.size() == 3; });
  // Whatever was still on its way has come by the time a post made now has run.
  bool settled = false;
  RunLoop::main()->post([&settled] { settled = true; });
  this->engine_.waitFor([&] { return settled; });
  EXPECT_EQ(heard, (std::map<std::string, int>{{"f1", 1}, {"frames", 1}, {"g", 1}}));
  EXPECT_FALSE(ran["g"]);
}

}  // namespace
}  // namespace portico::platform

namespace portico::platform {
namespace {

// A post that no document the view vouched for made (through the message handlers of a window the
// page engine never vouched for: a frame whose scripts are off, reached by its page) reaches
// nobody; it is logged once per page document, with the page's origin. What the page's document
// posts before and after it is its own.
TYPED_TEST(WebViewContractTest, APostNoDocumentVouchedForReachesNobody) {
  WebView& view = this->engine_.webView();
  view.addScriptMessageHandler("bridge");
  this->loadServed("first");
  const uint64_t page = view.pageDocument();
  testing::LogCapture log;
  log.start();
  this->engine_.pagePosts("bridge", "before");
  this->engine_.unvouchedPost("bridge", "forged");
  this->engine_.unvouchedPost("bridge", "forged again");
  this->engine_.pagePosts("bridge", "after");
  this->engine_.waitFor([&] { return this->posterOf("bridge:after") != 0; });
  EXPECT_EQ(this->messages_, (std::vector<std::string>{"bridge:before", "bridge:after"}));
  EXPECT_EQ(this->posters_, (std::vector<uint64_t>{page, page}));
  const std::string refusal =
      "WebView: refused a message to the handler bridge from a window of "
      "the page http://127.0.0.1:" +
      std::to_string(this->server_.port()) +
      ": no document the page extension vouched for posted it";
  std::vector<std::string> refusals = log.lines();
  std::erase_if(refusals, [](const std::string& line) {
    return line.find("refused a message") == std::string::npos;
  });
  EXPECT_EQ(refusals, std::vector<std::string>{refusal});
}

}  // namespace
}  // namespace portico::platform
