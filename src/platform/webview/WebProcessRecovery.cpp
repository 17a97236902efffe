#include "platform/webview/WebProcessRecovery.h"

#include <utility>

#include "base/Log.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {

void WebProcessRecovery::loadAsked(Load load) {
  ++ownerLoads_;
  asked_ = std::move(load);
}

void WebProcessRecovery::historyMoveAsked() {
  ++ownerLoads_;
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

void WebProcessRecovery::loadEnded() { asked_.reset(); }

void WebProcessRecovery::committed(bool fromPost) {
  gone_ = false;
  hasDocument_ = true;
  committedFromPost_ = fromPost;
  // A text's document commits as the load of that text; any other document is not a text's.
  committedText_.reset();
  if (asked_ && !asked_->request) committedText_ = std::move(asked_);
  asked_.reset();
  // The page shows again: its error has nothing more to try.
  shown_.reset();
}

void WebProcessRecovery::processEnded(WebProcessEnd reason, std::string_view pageURL) {
  gone_ = true;
  ownerLoadsAtEnd_ = ownerLoads_;
  if (host_.ownerTakesOver(reason)) {
    base::log("WebView: the page's process " + std::string(reasonText(reason)) +
              "; its owner takes over: " + std::string(pageURL));
    return;
  }
  RunLoop* loop = RunLoop::main();
  Step step = countEnd(loop != nullptr ? loop->now() : std::chrono::steady_clock::now());
  // A document a form's POST made is never sent again unasked; a load asked for and not yet
  // committed is asked again whatever came before it.
  WebProcessError error{reason, !asked_ && committedFromPost_};
  if (error.resendsForm) {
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

void WebProcessRecovery::loadPageAgain() {
  if (!gone_ || ownerLoads_ != ownerLoadsAtEnd_) return;
  if (asked_) {
    Load load = *asked_;
    host_.loadAgain(load);
  } else if (committedText_) {
    asked_ = committedText_;
    Load load = *asked_;
    host_.loadAgain(load);
  } else if (hasDocument_) {
    host_.reloadCurrentEntry();
  }
}

void WebProcessRecovery::showError(const WebProcessError& error) {
  if (!presenter_) {
    base::log("WebView: nobody shows the page's error; the view stays empty");
    return;
  }
  // The presenter never calls it once `shown_` is destroyed, with this object at the latest.
  shown_.reset();
  auto presenter = presenter_;
  shown_ = presenter(error, [this] {
    shown_.reset();
    forgetEnds();
    ownerLoadsAtEnd_ = ownerLoads_;
    loadPageAgain();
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

std::string WebProcessRecovery::alertMessage(const WebProcessError& error) {
  if (error.resendsForm) {
    return "This page stopped. It came from a form you sent: Try Again sends the form again.";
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
