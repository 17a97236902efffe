#pragma once

// The loads of a WebKit web view's page: every navigation's load decision (of the page and of its
// frames), the load events, the time-out of a requested load, and the loads the view starts.
// Rules: every top-level and new-window navigation goes through NavigationRules in their order
// (whose load it is, drops, a form sent again, allowed already, frames, the allow-list); what they
// let through is offered to the delegate's load decision, in its turn with the rest of the
// delegate's calls (DelegateCallQueue), and refused unasked when, by then, what started it has
// gone (its document ended, or for the application's own load, the page's process); a refused
// navigation is ignored.
// WebKit does not say which frame a navigation is for: a navigation script starts to a web or blob:
// address, once a document shows, is decided as a frame's when one of the page's frame elements
// loads that address (the frame-or-page guess), and should its load turn out to be the page's own,
// it is decided again as the page's at its response, before anything of it shows. Any other
// navigation script starts (an address that is not a web one) is asked of the page itself, which
// says whether one of its frame elements loads it (for about:srcdoc, whether one holds its own
// document); a page that does not answer in time (see PageWaitBudget) has it decided as a frame's:
// a frame hands nothing to other applications, so a guess that is wrong that way loses nothing the
// user asked for. But for an about: address (a document the page writes, which a frame loads and
// the page does not): the decision then waits for the page's answer, asked again without the main
// loop waiting, and is the page's when none comes within kFrameAnswerPatience (WebKit's navigation
// action names no frame, and the page, busy, moves nothing meanwhile). Start, finish and failure
// come from WebKit's load events (a failure's "finished" is not reported), with WebKit's errors
// mapped to the URL error domain's codes for their causes (offline, host not found, refused, reset
// or cut short, timed out), the cause the session's host filter saw taking the place of what WebKit
// saw of the filter (NetworkSessionFilter::failureFor), and every error naming the address that
// failed; a load the view was asked for whose document has not committed within its request's
// time-out is stopped and fails with the URL time-out error, and one whose document has committed
// is never stopped by it. WebKit's commit of a load of the page ends the page's document
// (WebKitDocuments). Main thread only.

#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/webview/DelegateCallQueue.h"
#include "platform/webview/NavigationRules.h"
#include "platform/webview/WebProcessRecovery.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/PageDialogs.h"
#include "platform/webview/webkitgtk/PageDrops.h"
#include "platform/webview/webkitgtk/PageScripts.h"
#include "platform/webview/webkitgtk/WebKitDocuments.h"

namespace portico::platform {

class PageNavigation {
 public:
  // The loads of `view`; the rest are the view's, which outlive this object.
  PageNavigation(WebKitWebView* view, DelegateCallQueue& calls, WebKitDocuments& documents,
                 PageScripts& scripts, PageDialogs& dialogs, WebProcessRecovery& recovery,
                 const WebViewDelegate& delegate);
  ~PageNavigation();
  PageNavigation(const PageNavigation&) = delete;
  PageNavigation& operator=(const PageNavigation&) = delete;

  // ---- What the view is asked for (see WebView).
  void load(const net::URLRequest& request);
  void loadHTML(std::string_view html, const net::URL& baseURL);
  void goBack();
  void goForward();
  void reload();
  void stopLoading();
  // After the page's process ended, its current history entry again (WebProcessRecovery::Host).
  // An entry that came from a form sent with POST is sent again only when `resendAgreed` (the
  // person said so before it); else the person is asked, and "Don't Send" shows the page shown
  // before the end.
  void reloadCurrentEntry(bool resendAgreed);
  // After the page's process ended, the page shown last, loaded again by GET as the application's
  // own load (it was allowed when it was shown): a page that came from a form, without sending
  // the form again (WebProcessRecovery::Host).
  void loadEntryWithoutForm();
  // While the delegate's load decision runs, what it decides on (WebView::decidingNavigation).
  NavigationFacts deciding() const { return deciding_; }
  // A document of the page has been committed (a requested address is WebKit's URI as soon as the
  // load is asked for, before its own decision).
  bool hasCommittedDocument() const { return hasCommittedDocument_; }

  // The page's process ended: the load in progress ended with it, unreported. Returns whether a
  // form the page was sending with POST (its navigation allowed, neither committed nor failed)
  // was on its way.
  bool processEnded();

 private:
  struct UncertainNavigation {
    std::string uri;
    NavigationType type;
    bool userGesture;
    bool post;
  };
  class HeldDecision;

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) noexcept;
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept;
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingURI, GError* error,
                               gpointer data) noexcept;
  static gboolean onTimeout(gpointer data) noexcept;
  gboolean decideNavigation(WebKitPolicyDecision* decision, bool newWindow);
  gboolean decideResponse(WebKitPolicyDecision* decision);
  void loadChanged(WebKitLoadEvent event);
  void loadFailed(const char* failingURI, const GError* error);

  bool askDelegate(const std::string& uri, NavigationType type, NavigationFacts facts);
  // The navigation `action` offers, in the rules' terms (see NavigationRules).
  OfferedNavigation describe(WebKitNavigationAction* action, bool newWindow) const;
  // Whether one of the page's frame elements loads `uri` (true) or not (false: the page's own
  // navigation), as the page says; none when it does not answer in time (see PageWaitBudget).
  std::optional<bool> framesNavigation(const std::string& uri);
  struct FrameQuestion;
  // Asks the page the same without waiting for its answer: `answered` gets it (none: no answer
  // within kFrameAnswerPatience) from the main loop, unless this object has gone first.
  void askAboutFramesLater(const std::string& uri,
                           std::function<void(std::optional<bool> framesOwn)> answered);
  void answerQuestion(const std::shared_ptr<FrameQuestion>& question,
                      std::optional<bool> framesOwn);
  void keepUncertain(UncertainNavigation navigation);
  void forgetUncertain(const std::string& uri);
  bool takeUncertain(const char* uri);
  void decidePagesOwn(const UncertainNavigation& own, std::shared_ptr<HeldDecision> response,
                      WebKitDocuments::Source source);
  void releaseStart();
  void reportFailure(const base::Error& error);
  void allowedMainFrameLoad();
  void cancelTimeout();
  // The owner loads another page (or moves in the history, or reloads): what was handed over
  // goes first, and the page's dialogs go with it.
  void leavePage();
  // Holds `held`, a navigation to `uri` that would send a form again, while the user is asked
  // whether to send it (WebProcessRecovery::askToResendForm): refused when they say no or the
  // page goes meanwhile; else offered to the delegate's load decision as the user's. `afterEnd`:
  // it is the reload after the page's process ended, which leaves no page when refused: the
  // page shown before the end is shown instead.
  void askBeforeResending(std::shared_ptr<HeldDecision> held, std::string uri, NavigationType type,
                          bool post, bool afterEnd);
  // The question above goes, and the navigation it held is refused.
  void dropResendQuestion();

  WebKitWebView* view_;
  DelegateCallQueue& calls_;
  WebKitDocuments& documents_;
  PageScripts& scripts_;
  PageDialogs& dialogs_;
  WebProcessRecovery& recovery_;
  const WebViewDelegate& delegate_;
  // The addresses dragged onto the page, which the engine's load of a drop goes to.
  PageDrops drops_;

  // What the delegate's load decision in progress is about.
  NavigationFacts deciding_;
  // A main document has been committed. WebKit reports a requested address as the view's URI as
  // soon as the load is asked for, before its own load decision; the web view has a document
  // only once a load has committed.
  bool hasCommittedDocument_ = false;
  // The current load, and the time-out of the load the view was asked for until its document
  // commits.
  bool loadFailed_ = false;
  guint timeoutSource_ = 0;
  std::string timeoutURL_;
  // The requested load waits for its load decision; its time-out may pass meanwhile (a slow web
  // process), and is reported only once the load is allowed: a refused load never began.
  bool awaitingDecision_ = false;
  bool timedOutAwaitingDecision_ = false;
  // The address of the load that load() asked for, as WebKit spells it, until that load starts:
  // refusing it in the load decision ends the load before it began, and its time-out with it.
  std::optional<std::string> requestedURI_;
  // A load stopped at its time-out has been reported as failed; what WebKit still says of it is
  // not reported. The stop races WebKit's own signals: the load may already have started, may
  // still say it started, or may never start, so this lasts until the stopped load finishes or
  // the next load starts — and only a load allowed after the time-out is a next one.
  struct TimedOut {
    bool active = false;
    bool nextLoadAllowed = false;
  } timedOut_;
  // A navigation already allowed by the delegate (a new-window request loaded here).
  std::optional<std::string> approvedURI_;
  // The view reloads the current history entry after the process's end, until the load decision
  // of that reload: WebKit offers it as a navigation of its own (type Other, no user gesture) to
  // the entry's address, which a fragment or history.pushState of the page may have changed.
  bool reloading_ = false;
  // That reload may send a form again: the person said so before it.
  bool resendAgreed_ = false;
  // The address of the document committed last: the page the person saw.
  std::string shownURI_;
  // The top-level navigation allowed last was a POST (a form's); its commit takes it.
  bool allowedPost_ = false;
  // The navigation that would send a form again, held while the user is asked about it.
  std::shared_ptr<HeldDecision> resending_;
  // The current history entry has been reloaded since the page's process last ended.
  bool reloadedSinceEnd_ = false;
  // Allowed as frames' navigations, newest last; a frame's never starts a load of the page.
  std::deque<UncertainNavigation> uncertainNavigations_;
  // The one among them that started a load of the page: decided as the page's at its response.
  std::optional<UncertainNavigation> pagesOwn_;
  // The page's own navigation was refused at its response: WebKit's report of its end is not a
  // failure of the page's.
  bool refusedPagesOwn_ = false;
  // The page's load started while uncertain navigations were open: the delegate has not heard of
  // it yet (see loadChanged).
  bool startHeld_ = false;
  // How long a navigation to an about: address waits for the page to say whose it is.
  static constexpr std::chrono::milliseconds kFrameAnswerPatience{10000};
  // The questions whose answers have not come (their decisions with them): gone with this object.
  std::vector<std::shared_ptr<FrameQuestion>> questions_;
};

}  // namespace portico::platform
