#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/WeakFactory.h"

namespace portico::container {

struct ContainerPage;
class PageDocuments;

// Delivers the events the container tells its page on its own (a URL the application was opened
// with, a pushed message, pause and resume, the network coming and going) so that each reaches a
// page that takes it, exactly once, in the order they came. An event stays the container's until
// a page has taken it: it is handed to the page's document shown once that document can run it
// (its own scripts have run: its DOMContentLoaded, the end of its load, whichever the web view
// tells first), without waiting for the page (nobody reads the answer, and a busy page must not
// hold up the application), and the web view says whether that document took it (see
// WebView::deliverToDocument: each event script is false where the page has no function for it,
// see PageEvents). A document that ends before running it (its process ended, another document
// replaced it) gives it back, and so does one that ran it without taking it (a page without the
// bridge script, or without the handler): it goes to the next page's document that can run it,
// before the events that came after it, and a document that did not take it is offered it again
// only when it says again that it can run events (its load's end after its DOMContentLoaded: a
// handler defined by then). A page that is shown and not replaced stays the one events go to,
// whatever loads were started, stopped or cancelled meanwhile. PorticoDelegate owns it and tells
// it when a document can run events. Main thread only.
class PageEventQueue {
 public:
  // Most events kept for a page that does not take them; past it the oldest not handed over is
  // dropped, logged.
  static constexpr size_t kMaxKept = 256;

  // Events for the web view of `page` and its documents `documents`, which outlive the queue.
  PageEventQueue(const ContainerPage& page, PageDocuments& documents);
  ~PageEventQueue();
  PageEventQueue(const PageEventQueue&) = delete;
  PageEventQueue& operator=(const PageEventQueue&) = delete;

  // Hands the event script `script` to the page, or keeps it until a page can take it.
  void deliver(std::string script);

  // The document `document` can run events: its own scripts have run (its DOMContentLoaded, its
  // load's end). When it is the page's document shown, the events kept go to it, those it did not
  // take before included; any other document is not told events.
  void documentCanRun(uint64_t document);

  // The events no page has taken yet, oldest first (handed over or not).
  std::vector<std::string> kept() const;

 private:
  struct Event {
    uint64_t serial;
    std::string script;
    uint64_t handedTo = 0;   // the document it was handed to and that has not said; 0: none
    uint64_t refusedBy = 0;  // the last document that ran it without taking it; 0: none
  };
  void handOver();
  void answered(uint64_t serial, uint64_t document, bool taken);

  const ContainerPage& page_;
  PageDocuments& documents_;
  std::deque<Event> events_;
  uint64_t lastSerial_ = 0;
  platform::WeakFactory<PageEventQueue> alive_{this};  // ends the views' answers to come
};

}  // namespace portico::container
