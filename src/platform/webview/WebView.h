#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "platform/Geometry.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"

namespace portico::platform {

// The user-defaults keys of the folders where web views keep the pages' local storage and web
// databases. When set, a web view made at the next launch keeps them there.
inline constexpr const char* kWebKitLocalStorageDatabasePathPreferenceKey =
    "WebKitLocalStorageDatabasePathPreferenceKey";
inline constexpr const char* kWebDatabaseDirectoryKey = "WebDatabaseDirectory";

// What the caller of WebView::evaluateJavaScript knows of its script's syntax.
enum class ScriptSyntax {
  Unchecked,  // any text: a script that does not parse must fail alone
  Valid,      // built by the caller from parts known to parse (it is not checked again)
};

// The global function of a page's document that runs a list of scripts handed to it (see
// WebView::addScriptMessageHandler).
inline constexpr const char* kScriptListRunner = "porticoRunScripts";

// What a page gets back from a message it posts to a handler (see
// WebView::addScriptMessageHandler).
enum class MessageAnswer {
  None,     // nothing
  Scripts,  // the scripts handed over meanwhile, which the page must run
};

// How a navigation was started, as the web view reports it to its load decision.
enum class NavigationType : int {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5,
};

// Why the process that ran a web view's page ended. Every end of it ends the page: its scripts,
// its state and every answer on its way to it are gone.
enum class WebProcessEnd {
  Crashed,              // it crashed, or something outside killed it (a signal)
  ExceededMemoryLimit,  // the page engine ended it for using more memory than its limit
  TerminatedByAPI,      // the application asked the engine to end it
};

// The domain of the web engine's own errors (policy refusals, content that cannot be shown, a
// picture that was not drawn); its codes for an address it cannot show, for a load that stopped
// because its load decision refused where it went next (a redirect the delegate refused), and for
// an address on a network port it never connects to.
inline constexpr const char* kWebKitErrorDomain = "WebKitErrorDomain";
inline constexpr int64_t kWebKitErrorCannotShowURL = 101;
inline constexpr int64_t kWebKitErrorFrameLoadInterruptedByPolicyChange = 102;
inline constexpr int64_t kWebKitErrorCannotUseRestrictedPort = 103;

// Why a web view shows its page's error instead of loading the page again, or asks the user
// about a page that does not answer, or why its owner shows that a page did not load.
struct WebProcessError {
  enum class Kind {
    Ended,         // the page's process ended (see the fields below)
    Unresponsive,  // the page's process has not answered for a while (a script that never
                   // yields, a process stopped): the user may wait for it or reload it
    NotLoaded,     // the page's document did not come (`loadFailure` says why: its time-out
                   // passed, its server could not be reached): trying again loads it again
    ResendForm,    // a reload of, or a history move to, a page that came from a form sent with
                   // POST would send the form again: the user says whether to send it
  };
  Kind kind = Kind::Ended;
  // How the page's process ended, the last time.
  WebProcessEnd reason = WebProcessEnd::Crashed;
  // The page came from a form sent with POST: loading it again sends the form again, which only
  // the user may ask for (the error says so). Otherwise the page keeps ending.
  bool resendsForm = false;
  // The page was sending a form with POST when its process ended: the server may have it, and its
  // answer is lost. The error says so; trying again loads the page the form was sent from, never
  // the form again.
  bool formInFlight = false;
  // Loading the page again after the end failed, or (NotLoaded) loading it at all: what the load
  // said (its error's description). Empty when no load failed.
  std::string loadFailure;
  // NotLoaded: the host of the address that could not be loaded, which the message names; empty
  // when the address has none.
  std::string loadFailureHost;
};

// What a presenter shows for one web view (an error, a page's dialog). Destroying it withdraws
// it for that view: it leaves the screen (unless it also stands for other views), and its buttons
// call nothing of the view's afterwards. The view has gone, or its page has.
class WithdrawableAlert {
 public:
  virtual ~WithdrawableAlert() = default;
};

// Shows the user a web view's page error (see WebView, "When the page's process ends"), saying
// why; `tryAgain`, called when the user asks, makes the view load the page again (for an
// unresponsive page: Reload, which ends the page's process first; for a form that would be sent
// again: the navigation that sends it goes on). `wait`, given for an unresponsive page, for a
// form that would be sent again, and for an ended page whose `tryAgain` sends a form again
// (`resendsForm`) only (else empty), lets the page go on without the risk: the view asks again if
// it stays unresponsive; the form is not sent (an ended page's address is asked for by GET). A
// question that has `wait` answers with it when the user closes it without choosing. Returns what
// withdraws it (may be null when nothing is shown). Called on the main thread.
using WebProcessErrorPresenter = std::function<std::unique_ptr<WithdrawableAlert>(
    const WebProcessError& error, std::function<void()> tryAgain, std::function<void()> wait)>;

// A JavaScript dialog a page opened (window.alert, confirm or prompt), or the question whether to
// leave a page whose "beforeunload" handler asks the user to stay; the page (or the navigation
// away from it) waits for its answer.
struct PageDialog {
  enum class Kind {
    Alert,
    Confirm,
    Prompt,
    // The page asks to stay (its "beforeunload" handler cancelled the event): the navigation
    // away from it goes on only when the user says so. The page's own text is not shown: any
    // page could put words in the application's mouth with it.
    Leave,
  };
  Kind kind = Kind::Alert;
  std::string message;      // the page's text; for Leave, what its handler returned (not shown)
  std::string defaultText;  // the text a prompt starts with
  std::string pageURL;      // the address of the page that opened it
};

// Shows a page's dialog to the user; `answer`, called at most once, when the user answers, goes
// to the page: OK (true, and for a prompt the text typed) or Cancel (false); for Leave, true
// leaves the page and false stays. Returns what withdraws the dialog unanswered: the page has gone
// (its process ended, or the view did), and the dialog goes with it. Called on the main thread.
using PageDialogPresenter = std::function<std::unique_ptr<WithdrawableAlert>(
    const PageDialog& dialog, std::function<void(bool ok, std::string text)> answer)>;

// The origin the page engine gives a document of an opaque origin: one in a frame sandboxed
// without "allow-same-origin", a page served with a sandboxing content security policy, a data:
// address. Such a document shares nothing with any other, its own page included.
inline constexpr const char* kOpaqueOrigin = "null";

// One document a web view shows: the page's own (its main frame's) or one shown in a frame inside
// the page, at any depth. A document lives from its commit (a load's, a history move's, a frame's
// first document or the next one it shows) to its end, once; a document restored from the
// back-forward cache is a new document (the views keep none: every history move loads afresh).
// What a view tells of it comes from the page engine, read before any script of the document ran
// (or where no script of the page reaches), never from what the page says.
struct WebDocument {
  // The view's id for it: never 0, never given twice by one view, and larger than the id of every
  // document the view reported before it (ids grow in the order commits are reported).
  uint64_t id = 0;
  // The document whose frame holds it; 0 for the page's own document.
  uint64_t parent = 0;
  // Its origin as the engine serializes it ("https://host.test:8443", and "file://" for the
  // application's own file pages); kOpaqueOrigin for an opaque one. Empty when the view cannot
  // tell (an engine without the view's page extension).
  std::string origin;
  // Its address as the engine spells it ("about:srcdoc" for a frame the page wrote in its
  // element); empty when unknown.
  std::string url;

  bool opaque() const { return origin == kOpaqueOrigin; }
};

// Why a document ended.
enum class DocumentEnd {
  Replaced,      // another document committed in its frame (a load, a history move, a reload)
  Removed,       // its frame left the page (removed, or the document holding the frame ended)
  ProcessEnded,  // the process that ran it ended
  ViewGone,      // the web view is being destroyed
};

// What a web view knows of a navigation beyond its request and type.
struct NavigationFacts {
  // The navigation loads the top-level document; false for a frame inside the page.
  bool mainFrame = true;
  // The user started it (a tap or a key, or script running for one), or the application did
  // (a load it asked the web view for): not the page's script on its own.
  bool userGesture = false;
};

// What a web view tells its owner. Every member is optional: an empty function is a callback the
// delegate does not implement (a load is then allowed). Called on the main thread, from inside
// the web view's own event handling; a callback may evaluate script in the same web view.
struct WebViewDelegate {
  // Asked before every navigation, of the page and of the frames inside it (the request's
  // mainDocumentURL is the page's; WebView::decidingNavigation() tells which); true lets it
  // load, false refuses (ignores) it. Where the engine does not say which frame navigates (a web
  // address script moves to), a view may ask first as for a frame and, should the load turn out
  // to be the page's own, ask again as the page's before anything of it shows (its request may
  // have reached the server by then).
  std::function<bool(const net::URLRequest& request, NavigationType type)>
      shouldStartLoadWithRequest;
  std::function<void()> webViewDidStartLoad;
  std::function<void()> webViewDidFinishLoad;
  std::function<void(const base::Error& error)> didFailLoadWithError;
  // The document `document` posted `body` (converted to text) to the message handler `name`
  // registered with addScriptMessageHandler, through the way the view gives that document (see
  // the implementations). Which document posted is the page engine's word, never the page's nor
  // what shows when the message comes: a post the view cannot tell the document of (through a
  // window the engine never vouched for) reaches nobody. Messages of one document arrive in the
  // order it posted them, after its commit and before its end was reported. A document of an
  // opaque origin is given no way to post.
  std::function<void(std::string_view name, std::string_view body, uint64_t document)>
      didReceiveScriptMessage;
  // A document committed (see WebDocument). In order with every other call: after the end of the
  // document it replaces and after its parent's commit, before anything it posts.
  std::function<void(const WebDocument& document)> documentDidCommit;
  // The page's document `document` has been parsed and the scripts it runs while it is parsed have
  // run (the engine's DOMContentLoaded): what they define (the bridge script, the page's
  // handlers) is there for scripts handed over from now on, whatever pictures, styles and frames
  // the document still loads. Once per page document (never a frame's), after its commit and
  // before its load's finish; only where the view can tell (the WebKit view hears it from its page
  // extension: without it, the load's finish is the first word of it).
  std::function<void(uint64_t document)> documentDidLoad;
  // A document ended, once, after the documents in its frames ended, and after its own messages
  // and load decisions: nothing of it comes afterwards. Called from the view's destructor too (the
  // view goes: every live document ends, with the delegate still set).
  std::function<void(uint64_t document, DocumentEnd how)> documentDidEnd;
  // The page's process ended for `reason` (see WebView, "When the page's process ends"). A
  // delegate that implements this takes the end over: the view neither loads the page again nor
  // shows an error, and the delegate decides what follows (an owner whose caller waits for the
  // page ends that call with an error). Without it, the view recovers by itself.
  std::function<void(WebProcessEnd reason)> webContentProcessDidTerminate;
};

// One web view: loads pages, evaluates script synchronously and asks its delegate about every
// navigation. Implementations: WebKitGtkWebView (webkitgtk/) and FakeWebView (fake/). Main thread
// only (both check it where pages are loaded and scripts run, in debug and sanitizer builds). The
// delegate is not owned: it is copied in, and its functions must capture only weak
// references to whatever outlives the web view.
//
// When the page's process ends (a crash, a kill, the engine's memory limit), the end is logged
// once with its reason and the page is gone: scripts handed over for it and not yet run, the
// answers to its messages and its pending evaluations are dropped (an evaluation waiting for it
// answers empty), and so is everything handed over until the next page shows; a dialog it had
// open goes with it. Then, unless the delegate takes the end over
// (webContentProcessDidTerminate), the view loads the page again at once: the load it was asked
// for and that had not committed, again; else the text given to loadHTMLString(); else the
// page's current history entry (the address it showed, also one the page changed itself),
// offered to the load decision as a Reload with a user gesture. A load like any other, asked of
// the load decision and reported by the load events. WebProcessRecovery holds this sequence, the
// same for every implementation: after kMaxEnds ends within kEndsWindow, at once for a page
// that came from a form's POST (never sent again unasked), and at once when the page was sending
// a form with POST (the server may have it; its answer is lost), the view loads nothing and hands
// the error to its error presenter, whose "try again" starts afresh. A load of the page again that
// fails (its server is down) hands the error over again, every time, saying why.
//
// A page whose process stops answering (a script that never yields: the engine reports it) for
// WebProcessRecovery::kUnresponsiveDelay is handed to the same presenter, which offers to wait
// (the view asks again if it goes on) or to reload (the view ends the page's process, and the
// sequence above loads it again); once the page answers again, that question is withdrawn.
//
// Documents: the view reports facts only, at the same moments in every implementation (a
// document's commit as the engine commits it, never at a navigation's start; a load that is
// cancelled, stopped or refused ends no document; what happens while a synchronous evaluation
// waits for the page is reported after it). What a document sends the delegate (its navigations,
// its messages) belongs to that document: one that has to wait for its turn (see the
// implementations) and finds, when its turn comes or after any wait of its own, that its document
// has ended reaches nobody: a navigation is refused unasked, a message dropped. The views keep no
// back-forward cache: a history move loads its page afresh, as a new document.
class WebView {
 public:
  virtual ~WebView() = default;

  // Starts loading `request`, after asking the delegate (navigation type Other). The request's
  // time-out covers getting the page's document: a load whose document has not committed when it
  // passes is stopped and fails with the URL error time-out. A document that has committed is
  // never stopped by it: its pictures, scripts and frames load for as long as they take, and the
  // load finishes (or fails) when they are done.
  virtual void loadRequest(const net::URLRequest& request) = 0;
  // Shows `html` as a page; relative references resolve against `baseURL` (none when empty).
  virtual void loadHTMLString(std::string_view html, const net::URL& baseURL) = 0;
  // Longest the synchronous evaluations of one turn of the main loop wait for the page, in all
  // (however many the turn holds: a drain, the load decisions of many frames): the main loop,
  // which serves the user, is held meanwhile.
  static constexpr std::chrono::milliseconds kScriptTimeout{1000};

  // Evaluates `script` in the current page and returns the result converted to text (empty when
  // the result is undefined, null or the script failed). Runs the page synchronously: it returns
  // when the script has finished, or empty once the turn's evaluations have waited kScriptTimeout
  // in all (the script stays with the page, which runs it when it can). Meanwhile it may run the
  // page engine's own event handling, never the main run loop's posts, timers and watches (they
  // run after it, in order), and delegate calls wait until it has returned. A busy page is not
  // waited for at all: while the engine reports it unresponsive, or once it has not answered an
  // evaluation in time in this turn of the main loop, the script is not run and the answer is
  // empty. For a script whose answer is read; one whose answer nobody reads goes through
  // evaluateJavaScript.
  virtual std::string stringByEvaluatingJavaScriptFromString(std::string_view script) = 0;
  // Hands `script` to the current page and returns at once, without waiting for the page or for
  // a result. Scripts run in the order they were handed over, each before any script evaluated
  // after it, synchronously or not; a page that goes away before running one drops it. A script
  // that throws or does not parse fails alone. `syntax` Valid spares the check of the syntax
  // that an implementation may make before it sends scripts together.
  virtual void evaluateJavaScript(std::string_view script,
                                  ScriptSyntax syntax = ScriptSyntax::Unchecked) = 0;
  // The page's own document shown now (see WebDocument); 0 before the first commit, after the
  // page's process ended until a document commits again (no page shows: scripts handed over now
  // reach none), and while the document of a load the engine has committed is not known yet. An id
  // the delegate may not have heard of yet: its commit may wait behind a synchronous evaluation.
  virtual uint64_t pageDocument() const = 0;
  // Hands `script` over as evaluateJavaScript() does, for the document `document` only (the page's
  // or a frame's), to run there in the page's own world: dropped when that document has ended, by
  // then or by the time it would run. Scripts for one document run in the order they were handed
  // over. For what is written in answer to a document's own call, which means nothing to any
  // other document.
  virtual void evaluateJavaScriptInDocument(uint64_t document, std::string_view script,
                                            ScriptSyntax syntax = ScriptSyntax::Unchecked) = 0;
  // Hands `script` to the document `document` as evaluateJavaScriptInDocument() does, and tells
  // `taken` whether the document took it: true once the document has run it and it was taken,
  // false once the document ended without running it (it was busy until its process ended,
  // another document replaced it first, or the view went) or ran it without taking it. A script
  // that is one expression says which by its value: false is not taken (the document had nothing
  // to take it with: a guard found no handler), any other value is; a script of statements is
  // taken once run. A script that throws counts as taken: it ran, and running it again would throw
  // again. Called exactly once, on the main thread, never from inside this call, also when the view
  // goes first (then from the main run loop, after the view has gone: `taken` must hold nothing of
  // the view's). For what must reach one page exactly once (an event the container holds until a
  // page has taken it).
  virtual void deliverToDocument(uint64_t document, std::string_view script,
                                 std::function<void(bool taken)> taken) = 0;
  // What a synchronous evaluation in the page's document answered, and which document answered:
  // a document may commit while the evaluation waits for the page, and then only the view knows
  // whose answer it is. `document` 0: no document answered (no page shows, it did not answer in
  // time, or it was busy).
  struct PageAnswer {
    std::string text;
    uint64_t document = 0;
  };
  // Evaluates `script` in the page's document as stringByEvaluatingJavaScriptFromString() does, and
  // says which document ran it.
  virtual PageAnswer evaluateJavaScriptInPage(std::string_view script) = 0;
  // Offers documents the message handler `name`, each through a way to post that tells the view
  // which document posts (see the implementations); what they post reaches the delegate's
  // didReceiveScriptMessage, tagged with the posting document. A document of an opaque origin is
  // offered no way to post. Registering a name twice does nothing.
  // With MessageAnswer::Scripts, a web view may answer each message of the page's document (its
  // post then returns the promise of the answer): null, or the JSON text of an array of the script
  // texts for that document handed over meanwhile (those handed over for it with
  // evaluateJavaScriptInDocument, and, while it is the page's document shown, with
  // evaluateJavaScript; those handed over while the delegate heard the message, and by the work
  // posted to the main run loop meanwhile, once the loop has run it) that the page must run, in
  // order, each on its own in the global scope, as their evaluation would have (`(0, eval)(text)`,
  // an exception stopping no other); only pages that do so may post to such a handler. A document
  // that posts to it also defines the global function kScriptListRunner, which runs such a list
  // (its one argument) in the same way: the view may hand it the document's later scripts
  // (evaluateJavaScriptInDocument) as a list instead of evaluating each text. An answer never
  // carries another document's scripts, and a refused post is answered null. Their order with
  // every other script stays as described at evaluateJavaScript.
  virtual void addScriptMessageHandler(std::string_view name,
                                       MessageAnswer answer = MessageAnswer::None) = 0;

  // The request of the page shown or being loaded; empty until the first page has begun to
  // show, so the load decision of the first page sees none. Its mainDocumentURL is the URL of
  // the top-level document.
  virtual std::optional<net::URLRequest> request() const = 0;
  // Goes back in the page history; nothing happens when there is no previous page.
  virtual void goBack() = 0;
  // Goes forward in the page history; nothing happens when there is no next page.
  virtual void goForward() = 0;
  // Whether the history holds a previous (next) page.
  virtual bool canGoBack() const = 0;
  virtual bool canGoForward() const = 0;
  virtual void reload() = 0;
  // Stops the load in progress, if any; the page shown so far stays.
  virtual void stopLoading() = 0;

  // The delegate; replaces the previous one.
  virtual void setDelegate(WebViewDelegate delegate) = 0;
  // While the delegate's shouldStartLoadWithRequest runs, what is known of the navigation it
  // decides on; outside a decision, a top-level navigation without a user gesture.
  virtual NavigationFacts decidingNavigation() const = 0;

  // Page layout and media behaviour.
  virtual bool scalesPageToFit() const = 0;
  virtual void setScalesPageToFit(bool on) = 0;
  virtual bool allowsInlineMediaPlayback() const = 0;
  virtual void setAllowsInlineMediaPlayback(bool on) = 0;
  virtual bool mediaPlaybackRequiresUserAction() const = 0;
  virtual void setMediaPlaybackRequiresUserAction(bool on) = 0;
  // Automatic links for telephone numbers, addresses and dates (on by default).
  virtual bool dataDetectorsEnabled() const = 0;
  virtual void setDataDetectorsEnabled(bool on) = 0;

  // Scrolling of the page's scroll views: scrolling, bouncing at the edges, scroll-to-top and
  // the scroll indicators (both ways); all on by default. With scrolling off the user cannot
  // scroll the page itself, but can scroll the page's own scrolling elements, and the page's
  // scripts can still scroll both.
  virtual bool scrollEnabled() const = 0;
  virtual void setScrollEnabled(bool on) = 0;
  virtual bool bounces() const = 0;
  virtual void setBounces(bool on) = 0;
  virtual bool scrollsToTop() const = 0;
  virtual void setScrollsToTop(bool on) = 0;
  virtual bool showsScrollIndicators() const = 0;
  virtual void setShowsScrollIndicators(bool on) = 0;

  virtual bool isHidden() const = 0;
  virtual void setHidden(bool hidden) = 0;
  // The web view's place in its parent view, in points.
  virtual Rect frame() const = 0;
  virtual void setFrame(const Rect& frame) = 0;
};

// Makes a web view; installed as Platform::webViewFactory (WebKitGTK in the application, the fake
// in tests). Main thread only.
using WebViewFactory = std::function<std::shared_ptr<WebView>()>;

}  // namespace portico::platform
