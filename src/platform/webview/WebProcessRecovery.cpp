#include "platform/webview/WebProcessRecovery.h"

#include <functional>
#include <memory>
#include <utility>

#include "base/Log.h"
#include "platform/net/URLError.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {

void WebProcessRecovery::loadAsked(Load load) {
  ++ownerLoads_;
  loadingAgain_ = false;
  asked_ = std::move(load);
}

void WebProcessRecovery::historyMoveAsked() {
  ++ownerLoads_;
  loadingAgain_ = false;
  asked_.reset();
}

bool WebProcessRecovery::reloadAsked() {
  ++ownerLoads_;
  if (!gone_) return false;
  // The page its process took away, as the sequence would load it (and only this once).
  ownerLoadsAtEnd_ = ownerLoads_;
  loadPageAgain();
  return true;
}

void WebProcessRecovery::loadEnded() {
  loadingAgain_ = false;
  asked_.reset();
}

void WebProcessRecovery::loadFailed(const base::Error& error) {
  bool again = std::exchange(loadingAgain_, false) && gone_ && ownerLoads_ == ownerLoadsAtEnd_;
  bool cancelled =
      error.domain() == net::kURLErrorDomain && error.code() == net::kURLErrorCancelled;
  if (!again || cancelled) {
    asked_.reset();
    return;
  }
  // The page is still gone, and nothing else will show: the user is told, and may try again
  // (the load that failed, when it was one the owner had asked for, is kept for that).
  WebProcessError failure;
  failure.loadFailure = error.localizedDescription();
  base::log("WebView: the page could not be loaded again (" + failure.loadFailure +
            "); the error is shown");
  host_.runSoon([this, failure, loads = ownerLoads_] {
    if (!gone_ || ownerLoads_ != loads || loadingAgain_) return;
    showError(failure);
  });
}

void WebProcessRecovery::committed(bool fromPost) {
  gone_ = false;
  loadingAgain_ = false;
  withoutForm_ = false;
  hasDocument_ = true;
  committedFromPost_ = fromPost;
  // A text's document commits as the load of that text; any other document is not a text's.
  committedText_.reset();
  if (asked_ && !asked_->request) committedText_ = std::move(asked_);
  asked_.reset();
  // The page shows again: its error has nothing more to try.
  shown_.reset();
}

void WebProcessRecovery::processEnded(WebProcessEnd reason, std::string_view pageURL,
                                      bool formInFlight) {
  gone_ = true;
  loadingAgain_ = false;
  withoutForm_ = false;
  ownerLoadsAtEnd_ = ownerLoads_;
  // A page without a process answers nothing: there is nothing to wait for.
  responsivenessChanged(true);
  if (host_.ownerTakesOver(reason)) {
    base::log("WebView: the page's process " + std::string(reasonText(reason)) +
              "; its owner takes over: " + std::string(pageURL));
    return;
  }
  RunLoop* loop = RunLoop::main();
  Step step = countEnd(loop != nullptr ? loop->now() : std::chrono::steady_clock::now());
  // A document a form's POST made is never sent again unasked; a form on its way may have
  // reached the server, which the user has to know before anything else shows; a load asked for
  // and not yet committed is asked again whatever came before it.
  WebProcessError error;
  error.reason = reason;
  error.resendsForm = !asked_ && committedFromPost_;
  error.formInFlight = !asked_ && formInFlight;
  if (error.formInFlight) {
    step = Step::ShowError;
    base::log("WebView: the page's process " + std::string(reasonText(reason)) +
              " while the page was sending a form, which may have reached the server; the page "
              "is not loaded again unasked: " +
              std::string(pageURL));
  } else if (error.resendsForm) {
    step = Step::ShowError;
    base::log(
        "WebView: the page's process " + std::string(reasonText(reason)) +
        "; the page came from a form, which is not sent again unasked: " + std::string(pageURL));
  } else {
    base::log(logLine(reason, step, pageURL));
  }
  host_.runSoon([this, step, error, loads = ownerLoads_] {
    // The owner's own load since the end (a reload included) is what shows next.
    if (ownerLoads_ != loads) return;
    if (step == Step::Reload) {
      loadPageAgain();
    } else {
      showError(error);
    }
  });
}

void WebProcessRecovery::loadPageAgain(bool resendAgreed) {
  if (!gone_ || ownerLoads_ != ownerLoadsAtEnd_) return;
  if (withoutForm_ && !resendAgreed) {
    loadPageWithoutForm();
  } else if (asked_) {
    loadingAgain_ = true;
    Load load = *asked_;
    host_.loadAgain(load);
  } else if (committedText_) {
    loadingAgain_ = true;
    asked_ = committedText_;
    Load load = *asked_;
    host_.loadAgain(load);
  } else if (hasDocument_) {
    loadingAgain_ = true;
    host_.reloadCurrentEntry(resendAgreed);
  }
}

void WebProcessRecovery::loadPageWithoutForm() {
  if (!gone_ || ownerLoads_ != ownerLoadsAtEnd_) return;
  withoutForm_ = true;
  loadingAgain_ = true;
  host_.loadEntryWithoutForm();
}

void WebProcessRecovery::showError(const WebProcessError& error) {
  if (!presenter_) {
    base::log("WebView: nobody shows the page's error; the view stays empty");
    return;
  }
  // The presenter never calls it once `shown_` is destroyed, with this object at the latest.
  shown_.reset();
  auto presenter = presenter_;
  // Its Try Again sends a form again only when its text said so; the way on that sends nothing
  // is then offered beside it (and is what closing the error chooses): the page's address by GET.
  std::function<void()> dontSend;
  if (error.resendsForm) {
    dontSend = [this] {
      shown_.reset();
      forgetEnds();
      ownerLoadsAtEnd_ = ownerLoads_;
      base::log("WebView: the user does not send the form again; the page is asked for by GET");
      loadPageWithoutForm();
    };
  }
  shown_ = presenter(
      error,
      [this, resendAgreed = error.resendsForm] {
        shown_.reset();
        forgetEnds();
        ownerLoadsAtEnd_ = ownerLoads_;
        loadPageAgain(resendAgreed);
      },
      std::move(dontSend));
}

void WebProcessRecovery::responsivenessChanged(bool responsive) {
  if (responsive) {
    responsive_ = true;
    unresponsiveTimer_.reset();
    // The page answers again: the question has nothing left to ask.
    asking_.reset();
    return;
  }
  if (!responsive_ || gone_) return;
  responsive_ = false;
  awaitAnswer();
}

void WebProcessRecovery::awaitAnswer() {
  RunLoop* loop = RunLoop::main();
  if (loop == nullptr) return;
  // The timer goes with this object, and with the page's answer.
  unresponsiveTimer_ =
      loop->postDelayed(unresponsiveDelay_, [this] { askAboutUnresponsivePage(); });
}

void WebProcessRecovery::askAboutUnresponsivePage() {
  if (responsive_ || gone_ || asking_) return;
  const auto delay = unresponsiveDelay_.count();
  base::log(
      "WebView: the page has not answered for " +
      (delay % 1000 == 0 ? std::to_string(delay / 1000) + " s" : std::to_string(delay) + " ms") +
      "; the user is asked whether to wait for it or reload it");
  if (!presenter_) return;
  WebProcessError question;
  question.kind = WebProcessError::Kind::Unresponsive;
  auto presenter = presenter_;
  // The presenter never calls it once `asking_` is destroyed, with this object at the latest.
  asking_ = presenter(
      question,
      [this] {
        asking_.reset();
        base::log("WebView: the user reloads the page that does not answer; its process is ended");
        // The user's reload: no end before it counts against the page.
        forgetEnds();
        host_.endProcess();
      },
      [this] {
        asking_.reset();
        // Asked again if the page still does not answer by the end of another delay.
        if (!responsive_ && !gone_) awaitAnswer();
      });
}

void WebProcessRecovery::askToResendForm(std::function<void(bool send)> answer) {
  resendQuestion_.reset();
  if (!presenter_) {
    base::log("WebView: the page would send a form again; nobody can be asked, so it is not sent");
    answer(false);
    return;
  }
  WebProcessError question;
  question.kind = WebProcessError::Kind::ResendForm;
  auto answered = std::make_shared<std::function<void(bool)>>(std::move(answer));
  auto presenter = presenter_;
  // The presenter never calls them once `resendQuestion_` is destroyed, with this object at the
  // latest.
  resendQuestion_ = presenter(
      question,
      [this, answered] {
        resendQuestion_.reset();
        base::log("WebView: the user sends the form again");
        (*answered)(true);
      },
      [this, answered] {
        resendQuestion_.reset();
        base::log("WebView: the user does not send the form again; the page stays");
        (*answered)(false);
      });
}

WebProcessRecovery::Step WebProcessRecovery::countEnd(TimePoint now) {
  while (!ends_.empty() && now - ends_.front() >= kEndsWindow) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() >= kMaxEnds ? Step::ShowError : Step::Reload;
}

std::string_view WebProcessRecovery::reasonText(WebProcessEnd reason) {
  switch (reason) {
    case WebProcessEnd::Crashed:
      return "crashed";
    case WebProcessEnd::ExceededMemoryLimit:
      return "exceeded its memory limit";
    case WebProcessEnd::TerminatedByAPI:
      return "was terminated by the application";
  }
  return "ended";
}

std::string WebProcessRecovery::logLine(WebProcessEnd reason, Step step, std::string_view pageURL) {
  std::string line = "WebView: the page's process ";
  line += reasonText(reason);
  line += step == Step::Reload ? "; loading the page again: "
                               : "; it ended too often, the page is not loaded again: ";
  line += pageURL.empty() ? std::string_view("(no page)") : pageURL;
  return line;
}

std::string WebProcessRecovery::alertTitle(const WebProcessError& error) {
  switch (error.kind) {
    case WebProcessError::Kind::Unresponsive:
      return kUnresponsiveTitle;
    case WebProcessError::Kind::NotLoaded:
      return kNotLoadedTitle;
    case WebProcessError::Kind::ResendForm:
      return kResendTitle;
    case WebProcessError::Kind::Ended:
      break;
  }
  return kAlertTitle;
}

std::string WebProcessRecovery::alertMessage(const WebProcessError& error) {
  if (error.kind == WebProcessError::Kind::Unresponsive) {
    return "This page is not responding. You can wait for it, or reload it (what it was doing is "
           "lost).";
  }
  if (error.kind == WebProcessError::Kind::ResendForm) {
    return "This page came from a form you sent. Showing it again sends the form again: an order "
           "or a payment may be made twice.";
  }
  if (error.kind == WebProcessError::Kind::NotLoaded) {
    std::string message = error.loadFailureHost.empty()
                              ? std::string("This page could not be loaded")
                              : "The page at " + error.loadFailureHost + " could not be loaded";
    message += error.loadFailure.empty() ? "." : ": " + error.loadFailure;
    if (!message.ends_with('.')) message += '.';
    return message;
  }
  if (!error.loadFailure.empty()) {
    std::string message = "This page stopped and could not be loaded again: " + error.loadFailure;
    if (!message.ends_with('.')) message += '.';
    return message;
  }
  if (error.formInFlight) {
    std::string message =
        "This page stopped while it was sending a form. The form may have been sent: check "
        "before you send it again. ";
    // The page it was sent from came from a form too: loading it sends that one again.
    message += error.resendsForm
                   ? "The page it was sent from came from a form too: Try Again sends that form "
                     "again, Don't Send shows it without the form."
                   : "Try Again shows the page it was sent from.";
    return message;
  }
  if (error.resendsForm) {
    return "This page stopped. It came from a form you sent: Try Again sends the form again, "
           "Don't Send shows the page without the form.";
  }
  switch (error.reason) {
    case WebProcessEnd::ExceededMemoryLimit:
      return "This page used too much memory and was closed several times.";
    case WebProcessEnd::Crashed:
      return "This page crashed several times and was closed.";
    case WebProcessEnd::TerminatedByAPI:
      break;
  }
  return "This page was closed several times.";
}

}  // namespace portico::platform
