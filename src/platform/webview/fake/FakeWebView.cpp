#include "platform/webview/fake/FakeWebView.h"

#include <utility>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {

void FakeWebView::onScript(std::string script, std::function<std::string()> answer) {
  answers_[std::move(script)] = std::move(answer);
}

void FakeWebView::answerScript(std::string script, std::string answer) {
  onScript(std::move(script), [answer = std::move(answer)] { return answer; });
}

void FakeWebView::setScriptHandler(
    std::function<std::optional<std::string>(std::string_view)> handler) {
  handler_ = std::move(handler);
}

bool FakeWebView::offer(const net::URLRequest& offered, NavigationType type, bool userGesture) {
  // A top-level navigation is its own main document.
  net::URLRequest request = offered;
  if (request.mainDocumentURL().isEmpty()) request.setMainDocumentURL(request.url());
  NavigationFacts facts;
  facts.mainFrame = request.mainDocumentURL().absoluteString() == request.url().absoluteString();
  facts.userGesture = userGesture;
  // Copy the decision function: it may replace the delegate while it runs.
  auto decide = delegate_.shouldStartLoadWithRequest;
  if (decide) {
    NavigationFacts outside = std::exchange(deciding_, facts);
    bool allowed = decide(request, type);
    deciding_ = outside;
    if (!allowed) return false;
  }
  // A frame's page changes neither the page shown nor its history.
  if (!facts.mainFrame) return true;
  current_ = request;
  ++pageGeneration_;
  // A reload shows the page it reloads again, in its place in the history.
  if (type != NavigationType::Reload || history_.empty()) {
    if (!history_.empty()) history_.resize(historyIndex_ + 1);
    history_.push_back(request);
    historyIndex_ = history_.size() - 1;
  }
  if (auto started = delegate_.webViewDidStartLoad) started();
  return true;
}

void FakeWebView::showHistoryPage(size_t index) {
  historyIndex_ = index;
  current_ = history_[index];
  ++pageGeneration_;
  if (auto started = delegate_.webViewDidStartLoad) started();
}

void FakeWebView::goBack() {
  ++goBackCount_;
  if (canGoBack()) showHistoryPage(historyIndex_ - 1);
}

void FakeWebView::goForward() {
  ++goForwardCount_;
  if (canGoForward()) showHistoryPage(historyIndex_ + 1);
}

namespace {

// Links and forms are what a user starts; other navigations come from script.
bool startedByTheUser(NavigationType type) {
  return type == NavigationType::LinkClicked || type == NavigationType::FormSubmitted;
}

}  // namespace

bool FakeWebView::navigate(const net::URLRequest& request, NavigationType type) {
  return offer(request, type, startedByTheUser(type));
}

bool FakeWebView::navigate(const net::URLRequest& request, NavigationType type, bool userGesture) {
  return offer(request, type, userGesture);
}

bool FakeWebView::navigate(std::string_view urlText, NavigationType type) {
  return navigate(urlText, type, startedByTheUser(type));
}

bool FakeWebView::navigate(std::string_view urlText, NavigationType type, bool userGesture) {
  net::URLRequest request(net::URL::parse(urlText).value_or(net::URL()));
  request.setMainDocumentURL(request.url());
  return offer(request, type, userGesture);
}

bool FakeWebView::postScriptMessage(std::string_view name, std::string_view body) {
  if (messageHandlers_.find(name) == messageHandlers_.end()) return false;
  auto received = delegate_.didReceiveScriptMessage;  // it may replace the delegate
  if (received) received(name, body);
  return true;
}

void FakeWebView::finishLoad() {
  pageGone_ = false;
  if (auto finished = delegate_.webViewDidFinishLoad) finished();
}

void FakeWebView::failLoad(const base::Error& error) {
  if (auto failed = delegate_.didFailLoadWithError) failed(error);
}

void FakeWebView::endWebProcess(WebProcessEnd reason) {
  pageGone_ = true;
  if (auto terminated = delegate_.webContentProcessDidTerminate) {
    terminated(reason);
    return;
  }
  RunLoop* loop = RunLoop::main();
  WebProcessRecovery::TimePoint now =
      loop != nullptr ? loop->now() : std::chrono::steady_clock::now();
  if (recovery_.processEnded(now) == WebProcessRecovery::Step::Reload) {
    loadPageAgain();
    return;
  }
  shownErrors_.push_back(reason);
  tryAgain_ = [this] {
    recovery_.tryAgain();
    loadPageAgain();
  };
  if (auto presenter = errorPresenter_) presenter(reason, tryAgain_);
}

void FakeWebView::loadPageAgain() {
  if (!pageGone_) return;
  if (!loads_.empty() && loads_.back().html) {
    Load last = loads_.back();
    loadHTMLString(*last.html, last.baseURL);
  } else if (current_) {
    offer(*current_, NavigationType::Reload, true);
  }
}

void FakeWebView::loadRequest(const net::URLRequest& request) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  loads_.push_back(Load{request, std::nullopt, {}});
  // The application's own load, of the page.
  net::URLRequest page = request;
  page.setMainDocumentURL(page.url());
  offer(page, NavigationType::Other, true);
}

void FakeWebView::loadHTMLString(std::string_view html, const net::URL& baseURL) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  loads_.push_back(Load{std::nullopt, std::string(html), baseURL});
  net::URLRequest request(baseURL.isEmpty() ? net::URL::parse("about:blank").value_or(net::URL())
                                            : baseURL);
  request.setMainDocumentURL(request.url());
  offer(request, NavigationType::Other, true);
}

std::string FakeWebView::stringByEvaluatingJavaScriptFromString(std::string_view script) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  if (pageGone_) {
    scriptsForNoPage_.emplace_back(script);
    return {};
  }
  if (recordsScripts_) scripts_.emplace_back(script);
  if (auto it = answers_.find(script); it != answers_.end()) {
    auto answer = it->second;  // the answer may register further answers
    return answer();
  }
  if (handler_) {
    auto handler = handler_;
    return handler(script).value_or(std::string());
  }
  return {};
}

void FakeWebView::evaluateJavaScript(std::string_view script, ScriptSyntax) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  if (pageGone_) {
    scriptsForNoPage_.emplace_back(script);
    return;
  }
  if (recordsScripts_) notWaitedFor_.emplace_back(script);
  // Nobody waits for the answer of a script evaluated this way.
  (void)stringByEvaluatingJavaScriptFromString(script);
}

void FakeWebView::evaluateJavaScriptForPage(uint64_t generation, std::string_view script,
                                            ScriptSyntax syntax) {
  PORTICO_ASSERT_ON_MAIN_THREAD();
  if (generation != pageGeneration_) {
    scriptsForOtherPages_.emplace_back(script);
    return;
  }
  evaluateJavaScript(script, syntax);
}

}  // namespace portico::platform
