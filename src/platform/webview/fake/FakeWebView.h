#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/DelegateCallQueue.h"
#include "platform/webview/UnvouchedPosts.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/WebView.h"

namespace portico::platform {

// A web view without a page engine, for tests. It records every load and every evaluated script;
// the test scripts what the page answers per script text and drives navigations and load events
// through the delegate. It tells its delegate what the WebKit view tells, at the same moments
// (one contract suite runs on both): a document's commit as its load commits, never at a
// navigation's start; a load that ends without a document ends none. Its delegate calls go
// through the same ordered delivery (DelegateCallQueue): while a synchronous evaluation runs the
// page's answer, what the answer makes happen (a commit, a message, the process's end) reaches the
// delegate after the evaluation, from the main run loop; only load decisions are asked at once
// (navigate() returns them). Main thread only.
class FakeWebView final : public WebView, private WebProcessRecovery::Host {
 public:
  // A page load recorded by the fake: a request, or an HTML text with its base URL.
  struct Load {
    std::optional<net::URLRequest> request;
    std::optional<std::string> html;
    net::URL baseURL;
  };

  FakeWebView();
  // A fake that already shows a page (a loaded file, file:///index.html): for tests of what a
  // page's calls and answers do, which need a page's document to bind them to.
  static std::shared_ptr<FakeWebView> showingAPage();
  // Tells the delegate that every document still shown ended with the view (documentDidEnd,
  // ViewGone), the frames' first.
  ~FakeWebView() override;

  // ---- What the page answers.

  // Answers `script` (matched exactly) by calling `answer` each time it is evaluated. The answer
  // may evaluate further scripts in this web view, as a page can re-enter native code.
  void onScript(std::string script, std::function<std::string()> answer);
  // Answers `script` with the fixed text `answer`.
  void answerScript(std::string script, std::string answer);
  // Consulted for scripts without an exact answer; returns the page's answer, or nullopt for the
  // empty answer.
  void setScriptHandler(std::function<std::optional<std::string>(std::string_view)> handler);
  // Whether evaluated scripts are kept for evaluatedScripts() and scriptsNotWaitedFor() (on by
  // default). Off, they only reach the answers and the handler, uncopied (for benchmarks whose
  // scripts are large).
  void setRecordsScripts(bool on) { recordsScripts_ = on; }

  // ---- Driving the web view as the page and the engine would.

  // Offers a navigation to the delegate, as a link click or a script would; returns its decision.
  // A request whose mainDocumentURL is another address is a frame's navigation. An allowed
  // navigation of the page becomes the current request and a load is started (didStartLoad); a
  // frame's changes neither. Nothing commits yet: the page's document stays until the load
  // commits (commitLoad, finishLoad). Links and forms count as started by the user, other
  // navigations not, unless `userGesture` says otherwise.
  bool navigate(const net::URLRequest& request, NavigationType type);
  bool navigate(const net::URLRequest& request, NavigationType type, bool userGesture);
  // The same for a URL text, as a top-level navigation (its own main document).
  bool navigate(std::string_view urlText, NavigationType type);
  bool navigate(std::string_view urlText, NavigationType type, bool userGesture);
  // The page changes its own address without loading (a fragment, history.pushState or
  // replaceState): `urlText` becomes the current request, in a new history entry (`newEntry`,
  // dropping the pages ahead) or in place of the current one. A load in progress is cancelled
  // first (cancelLoad()); the delegate hears nothing else.
  void changeAddressInPage(std::string_view urlText, bool newEntry);
  // Posts `body` to the message handler `name` as the document `document` would, through the way
  // the view gives it (the page's document when 0); it reaches the delegate only when the handler
  // was registered and the document is live (when its turn comes). The fake offers every document
  // a way to post, whatever its origin (what the receiver does with one that should have none),
  // and every handler whenever it was registered (the WebKit view offers a handler to the
  // documents that start after its registration). Returns whether it was posted.
  bool postScriptMessage(std::string_view name, std::string_view body, uint64_t document = 0);
  // A window the page engine never vouched for posts to the handler `name` (the handlers of a
  // frame whose scripts are off, reached by a neighbour): refused as the WebKit view refuses it,
  // with one log line per page document; nothing reaches the delegate.
  void postUnvouchedMessage(std::string_view name);
  // The origin the next page document to commit is given; by default the one its address gives
  // (originOf()). kOpaqueOrigin makes it a page served with a sandboxing content security policy.
  void setPageOrigin(std::string origin) { pageOrigin_ = std::move(origin); }
  // The origin a page engine gives a page loaded from `url`, as the fake tells it: "file://" for
  // a file, "<scheme>://<host>[:<port>]" for a web address (the port when given), kOpaqueOrigin
  // for anything else.
  static std::string originOf(const net::URL& url);
  // The current load's document commits: the page's document before it ends (its frames' first,
  // Replaced), and the new one is reported (documentDidCommit); the new page shows (its scripts
  // run from now on). Once per load; nothing without a load in progress.
  void commitLoad();
  // A frame inside the document `parent` shows a document at `url` with `origin` (as an engine
  // reads it: "null" for a sandbox without allow-same-origin): reported as committed, after the
  // end of the document it replaces (`replacing`, 0 for a new frame). Returns its id; 0 when
  // `parent` is not live.
  uint64_t commitFrameDocument(uint64_t parent, std::string url, std::string origin,
                               uint64_t replacing = 0);
  // The frame showing `document` leaves the page: it ends (Removed), with the frames inside it.
  void removeFrameDocument(uint64_t document);
  // The live documents, oldest first (as reported to the delegate); their ids; and the scripts
  // handed to each frame's document, in order (the page's are in scriptsNotWaitedFor()).
  std::vector<WebDocument> documents() const;
  std::vector<uint64_t> liveDocuments() const;
  const std::vector<std::string>& scriptsOfDocument(uint64_t document) const;
  // The page's document has been parsed and its scripts have run (DOMContentLoaded): reported
  // (documentDidLoad), once per page document; nothing while no page document shows.
  void documentContentLoaded();
  // Ends the current load successfully (webViewDidFinishLoad), committing it first if needed, and
  // reporting its document loaded first when it has not been.
  void finishLoad();
  // Ends the current load with `error` (didFailLoadWithError); nothing of it commits. A load of
  // the page again after its process ended that fails shows the error again (see
  // WebProcessRecovery).
  void failLoad(const base::Error& error);
  // The page stops the load in progress (window.stop()), as stopLoading() and a move to a fragment
  // of the page shown do: it fails as cancelled, nothing of it commits, and the page shown stays
  // with its document and its history. Nothing without a load in progress.
  void cancelLoad();
  // Ends the page's process for `reason`, as a crash, a kill or the engine's memory limit would,
  // and does at once what a web view does then: the WebProcessRecovery sequence, the same as the
  // WebKitGTK view's (ends timed by the main run loop's clock). A delegate that implements
  // webContentProcessDidTerminate hears of it; else the page is loaded again (the load asked for
  // and not committed, again; a text, again; or the current history entry offered to the
  // delegate as a Reload and started; each recorded in loads() but the reload, and ended by the
  // test), or the error presenter is called (recorded in shownErrors()). Until a document has
  // committed again (commitLoad(), finishLoad()), scripts reach no page: they are recorded in
  // scriptsForNoPage() and answered empty. A request whose method is POST makes a page that
  // came from a form; a navigation of the page whose method is POST, started and not committed,
  // is a form on its way (the error says it may have been sent). A navigation that had not
  // committed leaves no entry in the history. The page's documents end first (ProcessEnded, the
  // frames' first).
  void endWebProcess(WebProcessEnd reason);
  // The engine finds the page's process answering, or not (a script that never yields); the
  // view asks the user about a page unresponsive for WebProcessRecovery's delay, on the main run
  // loop's clock (see WebProcessRecovery). Responsive by default, and again after an end.
  void setResponsive(bool responsive);
  // The errors handed to the presenter, in order (also when none is set), ...
  const std::vector<WebProcessEnd>& shownErrors() const { return shownErrors_; }
  // ... and everything handed to it, the questions about an unresponsive page included.
  const std::vector<WebProcessError>& presented() const { return presented_; }
  // The "try again" (or Reload) of the last error handed to the presenter; empty before any. It
  // does nothing once the page shows again.
  const std::function<void()>& tryAgain() const { return tryAgain_; }
  // The Wait of the last question about an unresponsive page, or the Don't Send of the last
  // error whose "try again" sends a form again; empty when the last one handed to the presenter
  // offered neither.
  const std::function<void()>& wait() const { return wait_; }
  const std::vector<std::string>& scriptsForNoPage() const { return scriptsForNoPage_; }
  // The scripts handed over for a document that had ended (evaluateJavaScriptInDocument,
  // deliverToDocument), dropped, in order.
  const std::vector<std::string>& scriptsForOtherPages() const { return scriptsForOtherPages_; }
  // The presenter of the errors; none: they are only recorded. The fake withdraws what it shows
  // when it goes.
  void setWebProcessErrorPresenter(WebProcessErrorPresenter presenter) {
    errorPresenter_ = std::move(presenter);
  }

  // ---- What happened.

  const std::vector<Load>& loads() const { return loads_; }
  // Every script evaluated, in order, whether or not its evaluation waited for the page.
  const std::vector<std::string>& evaluatedScripts() const { return scripts_; }
  // The scripts handed over with evaluateJavaScript (not waiting for the page), in order.
  const std::vector<std::string>& scriptsNotWaitedFor() const { return notWaitedFor_; }
  void clearEvaluatedScripts() {
    scripts_.clear();
    notWaitedFor_.clear();
  }
  const WebViewDelegate& delegate() const { return delegate_; }
  int goBackCount() const { return goBackCount_; }
  int goForwardCount() const { return goForwardCount_; }
  int reloadCount() const { return reloadCount_; }
  int stopLoadingCount() const { return stopLoadingCount_; }
  // The page history: every navigation that was allowed, oldest first (a new page after going
  // back drops the pages ahead), and the index of the page shown.
  const std::vector<net::URLRequest>& history() const { return history_; }
  size_t historyIndex() const { return historyIndex_; }

  // ---- WebView.
  void loadRequest(const net::URLRequest& request) override;
  void loadHTMLString(std::string_view html, const net::URL& baseURL) override;
  std::string stringByEvaluatingJavaScriptFromString(std::string_view script) override;
  // Recorded like a synchronous evaluation, and run at once (the answer is dropped), so the order
  // of scripts is the order of calls.
  void evaluateJavaScript(std::string_view script,
                          ScriptSyntax syntax = ScriptSyntax::Unchecked) override;
  uint64_t pageDocument() const override;
  // The page's document: evaluateJavaScript(); a live frame's: recorded in scriptsOfDocument();
  // else recorded in scriptsForOtherPages().
  void evaluateJavaScriptInDocument(uint64_t document, std::string_view script,
                                    ScriptSyntax syntax = ScriptSyntax::Unchecked) override;
  // Runs the script as evaluateJavaScriptInDocument() does and tells `taken` from the main run
  // loop, in order with the delegate's calls, exactly once (also when the view goes first): the
  // document takes it unless the page's answer to it (onScript, answerScript, the script handler)
  // is "false", as a guard that finds no handler answers. While the page is unresponsive
  // (setResponsive(false)), the page's document keeps it unrun, and runs it once it answers again.
  // A document that ends first hears false, after its end.
  void deliverToDocument(uint64_t document, std::string_view script,
                         std::function<void(bool taken)> taken) override;
  // The answer as stringByEvaluatingJavaScriptFromString() gives it, from the page's document
  // shown once the answer is made (a commit the answer made first is the new document's); none
  // when the page's process ended meanwhile.
  PageAnswer evaluateJavaScriptInPage(std::string_view script) override;
  // Answers nothing, whatever `answer` says (scripts are run at once).
  void addScriptMessageHandler(std::string_view name,
                               MessageAnswer = MessageAnswer::None) override {
    messageHandlers_.emplace(name);
  }
  const std::set<std::string, std::less<>>& messageHandlers() const { return messageHandlers_; }
  std::optional<net::URLRequest> request() const override { return current_; }
  // Going back or forward moves in history() and shows that page (a load is started; the test
  // ends it), without asking the delegate.
  void goBack() override;
  void goForward() override;
  bool canGoBack() const override { return !history_.empty() && historyIndex_ > 0; }
  bool canGoForward() const override { return historyIndex_ + 1 < history_.size(); }
  // Counted; after the page's process has ended, it loads the page again as the end would.
  void reload() override;
  // Counted, and cancels the load in progress (cancelLoad()).
  void stopLoading() override {
    ++stopLoadingCount_;
    cancelLoad();
  }
  void setDelegate(WebViewDelegate delegate) override { delegate_ = std::move(delegate); }
  NavigationFacts decidingNavigation() const override { return deciding_; }
  bool scalesPageToFit() const override { return scalesPageToFit_; }
  void setScalesPageToFit(bool on) override { scalesPageToFit_ = on; }
  bool allowsInlineMediaPlayback() const override { return inlineMedia_; }
  void setAllowsInlineMediaPlayback(bool on) override { inlineMedia_ = on; }
  bool mediaPlaybackRequiresUserAction() const override { return mediaNeedsAction_; }
  void setMediaPlaybackRequiresUserAction(bool on) override { mediaNeedsAction_ = on; }
  bool dataDetectorsEnabled() const override { return dataDetectors_; }
  void setDataDetectorsEnabled(bool on) override { dataDetectors_ = on; }
  bool scrollEnabled() const override { return scrollEnabled_; }
  void setScrollEnabled(bool on) override { scrollEnabled_ = on; }
  bool bounces() const override { return bounces_; }
  void setBounces(bool on) override { bounces_ = on; }
  bool scrollsToTop() const override { return scrollsToTop_; }
  void setScrollsToTop(bool on) override { scrollsToTop_ = on; }
  bool showsScrollIndicators() const override { return showsScrollIndicators_; }
  void setShowsScrollIndicators(bool on) override { showsScrollIndicators_ = on; }
  bool isHidden() const override { return hidden_; }
  void setHidden(bool hidden) override { hidden_ = hidden; }
  Rect frame() const override { return frame_; }
  void setFrame(const Rect& frame) override { frame_ = frame; }

 private:
  bool offer(const net::URLRequest& request, NavigationType type, bool userGesture);
  void startLoad(const Load& load);

  // ---- WebProcessRecovery::Host.
  bool ownerTakesOver(WebProcessEnd reason) override;
  void loadAgain(const WebProcessRecovery::Load& load) override;
  void reloadCurrentEntry(bool resendAgreed) override;
  // The current history entry's address by GET, started as the application's load (recorded in
  // loads()).
  void loadEntryWithoutForm() override;
  void runSoon(std::function<void()> fn) override { fn(); }
  void endProcess() override;

  // The page shown as of the last commit, kept while a navigation is in progress: one that ends
  // without committing leaves it.
  struct CommittedPage {
    std::optional<net::URLRequest> current;
    std::vector<net::URLRequest> history;
    size_t historyIndex = 0;
  };
  void keepCommittedPage();
  void restoreCommittedPage();

  WebViewDelegate delegate_;
  NavigationFacts deciding_;
  std::optional<net::URLRequest> current_;
  std::vector<Load> loads_;
  std::vector<std::string> scripts_;
  std::vector<std::string> notWaitedFor_;
  std::set<std::string, std::less<>> messageHandlers_;
  std::map<std::string, std::function<std::string()>, std::less<>> answers_;
  std::function<std::optional<std::string>(std::string_view)> handler_;
  bool recordsScripts_ = true;
  void showHistoryPage(size_t index);
  // A document and those inside its frames end (the innermost first), reported to the delegate.
  void endDocument(uint64_t document, DocumentEnd how);
  // Reports a new document; returns its id.
  uint64_t reportCommit(uint64_t parent, std::string url, std::string origin);
  // Runs the deliveries held for the page's document while it was unresponsive, or ends them.
  void settleDeliveries();
  // The page's answer to `script` (stringByEvaluatingJavaScriptFromString without the wait).
  std::string answer(std::string_view script);
  // What the test scripted as the answer to `script` (empty when nothing), unrecorded.
  std::string scriptedAnswer(std::string_view script);
  // Tells the delegate, in order (see DelegateCallQueue); at once while the view goes.
  void report(std::function<void()> call);
  // Tells `taken` whether its document took a delivered script, in order with the delegate's
  // calls.
  void answerDelivery(std::function<void(bool)> taken, bool done);

  int goBackCount_ = 0;
  int goForwardCount_ = 0;
  int reloadCount_ = 0;
  int stopLoadingCount_ = 0;
  std::vector<net::URLRequest> history_;
  size_t historyIndex_ = 0;
  bool scalesPageToFit_ = false;
  bool inlineMedia_ = false;
  bool mediaNeedsAction_ = true;
  bool dataDetectors_ = true;
  bool scrollEnabled_ = true;
  bool bounces_ = true;
  bool scrollsToTop_ = true;
  bool showsScrollIndicators_ = true;
  bool hidden_ = false;
  Rect frame_;
  // A load of the page has started and its document has not committed yet; whether its request
  // was a POST.
  bool uncommitted_ = false;
  bool uncommittedPost_ = false;
  WebProcessErrorPresenter errorPresenter_;
  std::vector<WebProcessEnd> shownErrors_;
  std::vector<WebProcessError> presented_;
  std::function<void()> tryAgain_;
  std::function<void()> wait_;
  bool responsive_ = true;
  CommittedPage committedPage_;
  std::vector<std::string> scriptsForNoPage_;
  std::vector<std::string> scriptsForOtherPages_;
  // The live documents: the page's (pageDocument_, 0 when none) and the frames' (by id).
  struct FrameDocument {
    uint64_t parent;
    std::vector<std::string> scripts;
  };
  uint64_t lastDocument_ = 0;
  uint64_t pageDocument_ = 0;
  uint64_t loadedDocument_ = 0;  // the last page document reported loaded
  std::map<uint64_t, FrameDocument> frameDocuments_;
  // The live documents as reported, by id.
  std::map<uint64_t, WebDocument> documents_;
  // Deliveries the page has not run yet (it is unresponsive).
  struct Delivery {
    uint64_t document;
    std::string script;
    std::function<void(bool)> ran;
  };
  std::vector<Delivery> heldDeliveries_;
  std::optional<std::string> pageOrigin_;  // for the next page document (setPageOrigin)
  unsigned processEnds_ = 0;               // the ends of the page's process so far
  UnvouchedPosts refused_;
  DelegateCallQueue calls_;
  bool viewGoing_ = false;  // the destructor runs: the delegate hears at once
  // Last: its end withdraws the error it shows, while the rest is still there.
  WebProcessRecovery recovery_{*this};
};

}  // namespace portico::platform
