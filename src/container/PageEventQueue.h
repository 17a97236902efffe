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
// page that has loaded, exactly once, in the order they came. An event stays the container's
// until the page's script has run it: it is handed to the page's document shown once a load has
// finished while it showed (without waiting for the page: nobody reads the answer, and a busy page
// must not hold up the application), and the web view says whether that document ran it. A
// document that ends before running it (its process ended, another document replaced it) gives it
// back: it goes to the next page's document that loads, before the events that came after it. A
// page that is shown and not replaced stays the one events go to, whatever loads were started,
// stopped or cancelled meanwhile. PorticoDelegate owns it and tells it when a load finishes. Main
// thread only.
class PageEventQueue {
 public:
  // Most events kept for a page that does not come; past it the oldest not yet handed over is
  // dropped, logged.
  static constexpr size_t kMaxKept = 256;

  // Events for the web view of `page` and its documents `documents`, which outlive the queue.
  PageEventQueue(const ContainerPage& page, PageDocuments& documents);
  ~PageEventQueue();
  PageEventQueue(const PageEventQueue&) = delete;
  PageEventQueue& operator=(const PageEventQueue&) = delete;

  // Hands the event script `script` to the page, or keeps it until a page has loaded.
  void deliver(std::string script);

  // A load finished: the page's document shown has loaded (the events go to it).
  void pageDidFinishLoad();

  // The events the page has not run yet, oldest first (handed over or not).
  std::vector<std::string> kept() const;

 private:
  struct Event {
    uint64_t serial;
    std::string script;
    uint64_t handedTo = 0;  // the document it was handed to and that has not said; 0: none
  };
  void handOver();
  void ran(uint64_t serial, uint64_t document, bool ran);

  const ContainerPage& page_;
  PageDocuments& documents_;
  std::deque<Event> events_;
  uint64_t lastSerial_ = 0;
  platform::WeakFactory<PageEventQueue> alive_{this};  // ends the views' answers to come
};

}  // namespace portico::container
