#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/runloop/RunLoop.h"
#include "platform/webview/WebView.h"

namespace portico::platform {

// What a web view does when its page's process ends (see WebView, "When the page's process
// ends"): one sequence for every implementation, which each view drives with what it sees (the
// loads its owner asks for, the documents that commit, the ends) and which loads through the few
// primitives the view supplies (its Host). After an end:
//  - a delegate that implements webContentProcessDidTerminate takes the end over; else
//  - the error is shown, and nothing loads until the user tries again, when the process has
//    ended kMaxEnds times within kEndsWindow (the page would be reloaded for ever), or at once
//    when the document came from a form sent with POST (loading it again would send the form
//    again: only the user's "try again" does, as a browser's confirmed resubmission; "don't send"
//    asks for the page's address by GET instead, and so does closing the error), or at once
//    when the page was sending a form with POST (the server may have it and its answer is lost:
//    the user is told, and "try again" loads the page the form was sent from); else
//  - the page loads again, once out of the engine's signal: the load the owner asked for and that
//    had not committed, asked again; else the text the document came from (loadHTMLString);
//    else the document's current history entry, reloaded, so that a page that changed its own
//    address (a fragment, history.pushState or replaceState) comes back at the address it
//    showed. Nothing loads when the owner has asked for a load since the end (that load is
//    the page it wants).
// A load of the page again that fails (not one the owner asked for since) shows the error again,
// saying why, every time: "try again" loads it again.
// It also asks the user about a page whose process stays unresponsive for the unresponsive delay:
// Wait (asked again after another delay if it stays so) or Reload (its process is ended, and the
// sequence above loads it again); the question goes once the page answers again.
// It also asks the user, through the same presenter, before a navigation sends a form again (a
// reload of, or a history move to, a page that came from a form sent with POST), as the error of
// such a page does before its "try again".
// Also the texts of the error and of the log line of each end. Main thread only, as its web view,
// which owns it: its end withdraws the error it shows. Its delays run on the main run loop (none
// without one: an unresponsive page is then never asked about).
class WebProcessRecovery {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr size_t kMaxEnds = 3;
  static constexpr std::chrono::seconds kEndsWindow{60};
  // How long a page stays unresponsive before the user is asked about it.
  static constexpr std::chrono::seconds kUnresponsiveDelay{10};

  enum class Step {
    Reload,     // load the page again
    ShowError,  // show the error; load nothing until the user tries again
  };

  // A load the owner asked for: a request (loadRequest), or a text with its base URL
  // (loadHTMLString).
  struct Load {
    std::optional<net::URLRequest> request;
    std::string html;
    net::URL baseURL;
  };

  // The primitives a web view supplies. Called on the main thread, never after the view's end.
  class Host {
   public:
    // When the delegate implements webContentProcessDidTerminate: tells it of the end (out of the
    // engine's signal) and returns true; else false.
    virtual bool ownerTakesOver(WebProcessEnd reason) = 0;
    // Starts `load` as loadRequest() or loadHTMLString() does, as the same load the owner asked
    // for, not a new one.
    virtual void loadAgain(const Load& load) = 0;
    // Reloads the current history entry (the address the page shows), offered to the load
    // decision as a Reload the application asked for. `resendAgreed`: the person has just said
    // to send the form that entry came from again (Try Again on an error that said so); else an
    // entry that came from a form is not sent again without asking.
    virtual void reloadCurrentEntry(bool resendAgreed) = 0;
    // Loads the address the current history entry shows by GET, as the application's own load:
    // the page a form sent with POST made, without sending the form again.
    virtual void loadEntryWithoutForm() = 0;
    // Runs `fn` once the view may start loads: out of the engine's own signal, and after any wait
    // for the engine has returned. Never after the view's end.
    virtual void runSoon(std::function<void()> fn) = 0;
    // Ends the page's process, as the application may ask the engine to: the view reports the
    // end (processEnded, TerminatedByAPI) as it reports any other.
    virtual void endProcess() = 0;

   protected:
    ~Host() = default;
  };

  explicit WebProcessRecovery(Host& host) : host_(host) {}
  WebProcessRecovery(const WebProcessRecovery&) = delete;
  WebProcessRecovery& operator=(const WebProcessRecovery&) = delete;

  // Who shows the error; none: it is logged and the view stays empty.
  void setErrorPresenter(WebProcessErrorPresenter presenter) { presenter_ = std::move(presenter); }
  // How long a page stays unresponsive before the user is asked about it (kUnresponsiveDelay
  // unless set; for tests).
  void setUnresponsiveDelay(std::chrono::milliseconds delay) { unresponsiveDelay_ = delay; }

  // ---- What the view tells it.

  // The owner asked for `load` (loadRequest, loadHTMLString): it is the page the owner wants
  // until it commits or ends.
  void loadAsked(Load load);
  // The owner moved in the history (goBack, goForward): what it asked for before is not wanted.
  void historyMoveAsked();
  // The owner asked for a reload. Returns true when the page has gone, and it has been loaded
  // again (the view does nothing more); false when the view reloads as usual.
  bool reloadAsked();
  // The load in progress ended without a document: it was refused or stopped.
  void loadEnded();
  // The load in progress failed with `error`: as loadEnded(); and when it was this sequence's load
  // of the page that has gone, the error is shown again (unless the load was cancelled).
  void loadFailed(const base::Error& error);
  // A top-level document committed (`fromPost`: its request was a POST): a page shows again.
  void committed(bool fromPost);
  // The page's process ended for `reason`; `pageURL` names the page in the log; `formInFlight`:
  // a form the page sent with POST was on its way (its navigation allowed, neither committed nor
  // failed). Runs the sequence above.
  void processEnded(WebProcessEnd reason, std::string_view pageURL, bool formInFlight = false);
  // The engine says whether the page's process answers it. Unresponsive for the unresponsive
  // delay, the user is asked about it; responsive again, the question is withdrawn.
  void responsivenessChanged(bool responsive);

  // A navigation of the page would send a form again: the user is asked whether to send it
  // (WebProcessError::Kind::ResendForm), and `answer` hears true (send it) or false (do not: the
  // user said so or closed the question). Without a presenter nobody can be asked, and `answer`
  // hears false at once: nothing is sent again unasked. A question asked while another is open
  // replaces it; the one replaced, or withdrawn, never answers. Logged either way.
  void askToResendForm(std::function<void(bool send)> answer);
  // The question above goes unanswered: the page it was about has gone.
  void withdrawResendQuestion() { resendQuestion_.reset(); }

  // The page's process has ended and no document has committed since: there is no page.
  bool pageGone() const { return gone_; }

  // ---- The policy and its texts.

  // Records an end at `now` (a steady clock's) and says what follows it, on the count alone.
  Step countEnd(TimePoint now);
  // The user asked to try again: the ends so far are forgotten.
  void forgetEnds() { ends_.clear(); }

  // How an end is logged: "crashed", "exceeded its memory limit", "was terminated by the
  // application".
  static std::string_view reasonText(WebProcessEnd reason);
  // The log line of one end ("WebView: the page's process crashed; ...") with what follows it.
  static std::string logLine(WebProcessEnd reason, Step step, std::string_view pageURL);
  // The error the user sees, worded as the application's other alerts: a title, a message that
  // says why, and the one button, which loads the page again; where that would send a form again,
  // Don't Send before it, which shows the page without the form. An unresponsive page's question
  // has a title of its own and two buttons: Wait, and Reload. A page whose document did not come
  // has a title of its own, and Try Again.
  static constexpr const char* kAlertTitle = "Page Stopped";
  static constexpr const char* kTryAgainTitle = "Try Again";
  static constexpr const char* kUnresponsiveTitle = "Page Not Responding";
  // A page whose document did not come (WebProcessError::Kind::NotLoaded), with Try Again.
  static constexpr const char* kNotLoadedTitle = "Page Not Loaded";
  static constexpr const char* kWaitTitle = "Wait";
  static constexpr const char* kReloadTitle = "Reload";
  // A form that would be sent again (WebProcessError::Kind::ResendForm): its title, and its two
  // buttons, the first the question's cancel and default (what the user who closes it or presses
  // Return without reading it chooses).
  static constexpr const char* kResendTitle = "Send the Form Again?";
  static constexpr const char* kDontSendTitle = "Don't Send";
  static constexpr const char* kSendAgainTitle = "Send Again";
  static std::string alertTitle(const WebProcessError& error);
  static std::string alertMessage(const WebProcessError& error);

 private:
  // `resendAgreed`: the person said to send a form again (see Host::reloadCurrentEntry).
  void loadPageAgain(bool resendAgreed = false);
  // The person said not to send the form the page came from: its address, by GET.
  void loadPageWithoutForm();
  void showError(const WebProcessError& error);
  void awaitAnswer();
  void askAboutUnresponsivePage();

  Host& host_;
  WebProcessErrorPresenter presenter_;
  std::deque<TimePoint> ends_;  // within the last kEndsWindow, oldest first
  bool gone_ = false;
  // The load the owner asked for, until it commits or ends.
  std::optional<Load> asked_;
  // A document has committed; it came from a text (its load), or from a POST.
  bool hasDocument_ = false;
  std::optional<Load> committedText_;
  bool committedFromPost_ = false;
  // The loads the owner asked for, and their count at the last end.
  unsigned ownerLoads_ = 0;
  unsigned ownerLoadsAtEnd_ = 0;
  // This sequence has loaded the page again after its end, and that load has neither committed
  // nor ended.
  bool loadingAgain_ = false;
  // The person chose the page without its form (Don't Send): until a document commits, the page
  // is loaded again that way, so that trying again after that load failed sends nothing either.
  bool withoutForm_ = false;
  // The error shown for this view; destroying it withdraws it.
  std::unique_ptr<WithdrawableAlert> shown_;
  // The page's process answers the engine; while it does not, the delay until the user is asked,
  // and the question shown.
  bool responsive_ = true;
  std::chrono::milliseconds unresponsiveDelay_ = kUnresponsiveDelay;
  std::unique_ptr<Timer> unresponsiveTimer_;
  std::unique_ptr<WithdrawableAlert> asking_;
  // The question whether to send a form again, while it shows.
  std::unique_ptr<WithdrawableAlert> resendQuestion_;
};

}  // namespace portico::platform
