#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace portico::base {
class Error;
}

namespace portico::container {

struct ContainerPage;

// Delivers the events the container tells its page on its own (a URL the application was opened
// with, a pushed message, pause and resume) so that each reaches a page that has loaded, once.
// An event that comes while the page is live is handed to it at once, without waiting for the
// page (nobody reads its answer, and a busy page must not hold up the application). One that
// comes while no page is live — before the first page has loaded, while a page loads, after the
// page's process has ended — is kept, and the kept events are handed over in the order they came
// once a page has loaded. PorticoDelegate owns it and tells it of the web view's load events.
// Main thread only.
class PageEventQueue {
 public:
  // Most events kept for a page that does not come; past it the oldest is dropped, logged.
  static constexpr size_t kMaxKept = 256;

  // Events for the web view of `page`, which outlives the queue.
  explicit PageEventQueue(const ContainerPage& page) : page_(page) {}
  PageEventQueue(const PageEventQueue&) = delete;
  PageEventQueue& operator=(const PageEventQueue&) = delete;

  // Hands the event script `script` to the live page, or keeps it until a page has loaded.
  void deliver(std::string script);

  // The web view's load events: a load started (no page is live until it ends), a page has
  // loaded (it is live: the kept events go to it), a load failed (the page shown before is live
  // again when it still shows and no other load took over; else the events wait for the next
  // page).
  void pageDidStartLoad();
  void pageDidFinishLoad();
  void pageDidFailLoad(const base::Error& error);

  // The events kept for the next page, oldest first.
  const std::deque<std::string>& kept() const { return kept_; }

 private:
  // Whether a page is live: it has loaded, no load runs, and its process has not ended.
  bool pageLive() const;
  void handOver();

  const ContainerPage& page_;
  std::deque<std::string> kept_;
  bool loaded_ = false;
  // The page generation of the last page that loaded; none before the first.
  std::optional<uint64_t> loadedGeneration_;
};

}  // namespace portico::container
