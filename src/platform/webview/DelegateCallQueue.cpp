#include "platform/webview/DelegateCallQueue.h"

#include <utility>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {
namespace {

// Whether a wait holds the main run loop (this view's or another's).
bool mainLoopHeld() {
  RunLoop* loop = RunLoop::main();
  return loop != nullptr && loop->isDispatchHeld();
}

}  // namespace

void DelegateCallQueue::deliver(std::function<void()> call) {
  if (holds_ > 0 || !held_.empty() || mainLoopHeld()) {
    held_.push_back(std::move(call));
    schedule();
    return;
  }
  // The delegate may drop the last reference to the view; it stays for the whole call.
  std::shared_ptr<void> keep = owner_.lock();
  call();
}

void DelegateCallQueue::deliverLater(std::function<void()> call) {
  if (holds_ > 0 || !held_.empty() || mainLoopHeld()) {
    held_.push_back(std::move(call));
    schedule();
    return;
  }
  // Everything before it has been made: a post of its own keeps the order without holding the
  // calls that come after it.
  RunLoop* loop = RunLoop::main();
  if (loop == nullptr) return;
  loop->post([self = std::weak_ptr<DelegateCallQueue*>(self_), owner = owner_, owned = owned_,
              call = std::move(call)] {
    std::shared_ptr<void> keep = owner.lock();
    if (self.lock() && (keep || !owned)) call();
  });
}

void DelegateCallQueue::schedule() {
  if (posted_ || holds_ > 0 || held_.empty()) return;
  RunLoop* loop = RunLoop::main();
  if (loop == nullptr) return;  // no main loop runs: nothing would make the calls
  posted_ = true;
  // Runs once no wait holds the loop, after what was posted before it: the delegate's calls keep
  // their order with the rest of the application's work.
  loop->post([self = std::weak_ptr<DelegateCallQueue*>(self_), owner = owner_, owned = owned_] {
    std::shared_ptr<void> keep = owner.lock();
    std::shared_ptr<DelegateCallQueue*> queue = self.lock();
    if (queue && (keep || !owned)) (*queue)->runHeld();
  });
}

void DelegateCallQueue::runHeld() {
  posted_ = false;
  // A call that starts a wait holds what arrives meanwhile; the end of that wait schedules the
  // rest.
  while (!held_.empty() && holds_ == 0) {
    std::function<void()> call = std::move(held_.front());
    held_.pop_front();
    call();
  }
}

}  // namespace portico::platform
