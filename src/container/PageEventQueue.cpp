#include "container/PageEventQueue.h"

#include <utility>

#include "base/Error.h"
#include "container/ContainerLog.h"
#include "container/ContainerPage.h"
#include "platform/net/URLError.h"
#include "platform/webview/WebView.h"

namespace portico::container {

bool PageEventQueue::pageLive() const {
  const platform::WebView* webView = page_.webView.get();
  return loaded_ && webView != nullptr && !webView->pageGone() &&
         loadedGeneration_ == webView->pageGeneration();
}

void PageEventQueue::deliver(std::string script) {
  if (pageLive()) {
    // Nobody reads the page's answer to an event: it is not waited for, and keeps its place
    // among the scripts handed over before and after it.
    page_.webView->evaluateJavaScript(script);
    return;
  }
  if (kept_.size() == kMaxKept) {
    containerLog("ERROR: too many events wait for the page; the oldest is dropped");
    kept_.pop_front();
  }
  kept_.push_back(std::move(script));
}

void PageEventQueue::pageDidStartLoad() { loaded_ = false; }

void PageEventQueue::pageDidFinishLoad() {
  if (!page_.webView) return;
  loaded_ = true;
  loadedGeneration_ = page_.webView->pageGeneration();
  handOver();
}

void PageEventQueue::pageDidFailLoad(const base::Error& error) {
  // A load cancelled for another one leaves the events to the page that one brings.
  if (error.domain() == platform::net::kURLErrorDomain &&
      error.code() == platform::net::kURLErrorCancelled) {
    return;
  }
  // Only the page that loaded last may be live again: a failed load that had shown a document
  // of its own leaves the events to the next page that loads.
  loaded_ = true;
  handOver();
}

void PageEventQueue::handOver() {
  while (!kept_.empty() && pageLive()) {
    std::string script = std::move(kept_.front());
    kept_.pop_front();
    page_.webView->evaluateJavaScript(script);
  }
}

}  // namespace portico::container
