#include "container/PageEventQueue.h"

#include <algorithm>
#include <utility>

#include "container/ContainerLog.h"
#include "container/ContainerPage.h"
#include "container/PageDocuments.h"
#include "platform/webview/WebView.h"

namespace portico::container {

PageEventQueue::PageEventQueue(const ContainerPage& page, PageDocuments& documents)
    : page_(page), documents_(documents) {}

PageEventQueue::~PageEventQueue() = default;

void PageEventQueue::deliver(std::string script) {
  if (events_.size() >= kMaxKept) {
    // The oldest not handed over, else the oldest: a page that never runs what it is handed
    // holds no more than the limit either.
    auto waiting = std::find_if(events_.begin(), events_.end(),
                                [](const Event& event) { return event.handedTo == 0; });
    if (waiting == events_.end()) waiting = events_.begin();
    containerLog("ERROR: too many events wait for the page; the oldest is dropped");
    events_.erase(waiting);
  }
  events_.push_back({++lastSerial_, std::move(script)});
  handOver();
}

void PageEventQueue::documentCanRun(uint64_t document) {
  std::shared_ptr<PageDocument> shown = documents_.page();
  if (!shown || shown->id() != document) return;
  shown->setLoaded();
  // What it did not take before is offered again: its handlers may have come since.
  for (Event& event : events_) {
    if (event.refusedBy == document) event.refusedBy = 0;
  }
  handOver();
}

std::vector<std::string> PageEventQueue::kept() const {
  std::vector<std::string> scripts;
  for (const Event& event : events_) scripts.push_back(event.script);
  return scripts;
}

void PageEventQueue::handOver() {
  platform::WebView* webView = page_.webView.get();
  std::shared_ptr<PageDocument> shown = documents_.page();
  if (webView == nullptr || !shown || !shown->loaded()) return;
  const uint64_t document = shown->id();
  for (Event& event : events_) {
    if (event.handedTo == document || event.refusedBy == document) continue;
    // An event handed to a document that has ended comes back before anything after it is
    // handed over: the order holds.
    if (event.handedTo != 0) return;
    event.handedTo = document;
    webView->deliverToDocument(
        document, event.script,
        alive_.bind([serial = event.serial, document](PageEventQueue& self, bool taken) {
          self.answered(serial, document, taken);
        }));
  }
}

void PageEventQueue::answered(uint64_t serial, uint64_t document, bool taken) {
  auto event = std::find_if(events_.begin(), events_.end(),
                            [serial](const Event& e) { return e.serial == serial; });
  if (event == events_.end() || event->handedTo != document) return;
  if (taken) {
    events_.erase(event);
    return;
  }
  // Not taken: it waits for the next page that can take it, in its place. The document that had
  // it is not offered it again unless it says again that it can run events (one that ended never
  // does).
  event->handedTo = 0;
  event->refusedBy = document;
  handOver();
}

}  // namespace portico::container
