/*
 * Owns three serial queues and routes work to them by enum value. Submitted blocks are counted as
 * they are queued, which lets waitUntilIdle notice work that other blocks added, and one closing
 * flag switches submit and runSync to their shut-down behaviour.
 */
#include "sdk/stats/TallyQueues.h"

#include "platform/runloop/SerialQueue.h"

namespace portico::sdk::stats {

TallyQueues::TallyQueues()
    : analysis_(std::make_unique<platform::SerialQueue>("ZuzurivAnalysis")),
      store_(std::make_unique<platform::SerialQueue>("StatStore")),
      dispatcher_(std::make_unique<platform::SerialQueue>("HttpDispatcher")) {}

TallyQueues::~TallyQueues() { close(); }

void TallyQueues::close() {
  // Must come before the resets: unique_ptr clears its pointer before destroying the queue, so a
  // draining block that called back in would otherwise dereference null.
  closing_ = true;
  // Each queue runs what it already holds; what those blocks submit from now on is dropped.
  analysis_.reset();
  store_.reset();
  dispatcher_.reset();
}

platform::SerialQueue& TallyQueues::queue(TallyQueue queue) const {
  switch (queue) {
    case TallyQueue::kAnalysis:
      return *analysis_;
    case TallyQueue::kStore:
      return *store_;
    case TallyQueue::kDispatcher:
      break;
  }
  return *dispatcher_;
}

void TallyQueues::submit(TallyQueue q, std::function<void()> fn) {
  if (closing_) return;
  submitted_ += 1;
  queue(q).async(std::move(fn));
}

void TallyQueues::runSync(TallyQueue q, const std::function<void()>& fn) {
  // Tested first: a queue already stopped by close() is gone.
  if (closing_) {
    fn();
    return;
  }
  platform::SerialQueue& serial = queue(q);
  // A serial queue cannot wait for itself; sync from its own block would never return.
  if (serial.isCurrent()) {
    fn();
    return;
  }
  serial.sync(fn);
}

void TallyQueues::waitUntilIdle() {
  while (true) {
    uint64_t before = submitted_.load();
    for (TallyQueue q : {TallyQueue::kAnalysis, TallyQueue::kStore, TallyQueue::kDispatcher}) {
      queue(q).sync([] {});
    }
    // A store block may submit to the analysis queue after that queue was drained. The count then
    // moves, say from 5 to 6, and another pass follows.
    if (submitted_.load() == before) return;
  }
}

}  // namespace portico::sdk::stats
