#include "platform/webview/DelegateCallQueue.h"

#include <string>
#include <utility>

#include "base/Log.h"
#include "platform/runloop/RunLoop.h"

namespace portico::platform {
namespace {

// Whether a wait holds the main run loop (this view's or another's).
bool mainLoopHeld() {
  RunLoop* loop = RunLoop::main();
  return loop != nullptr && loop->isDispatchHeld();
}

}  // namespace

DelegateCallQueue::~DelegateCallQueue() { dropHeld(); }

bool DelegateCallQueue::mustHold() const {
  return holds_ > 0 || !held_.empty() || running_ || mainLoopHeld();
}

void DelegateCallQueue::deliver(std::function<void()> call) {
  if (mustHold()) {
    hold(std::move(call), false);
    return;
  }
  // The delegate may drop the last reference to the view; it stays for the whole call.
  std::shared_ptr<void> keep = owner_.lock();
  call();
}

void DelegateCallQueue::deliverLater(std::function<void()> call) {
  if (mustHold()) {
    hold(std::move(call), false);
    return;
  }
  // Everything before it has been made: a post of its own keeps the order without holding the
  // calls that come after it.
  post(std::move(call), false);
}

void DelegateCallQueue::answerLater(std::function<void(bool)> ran, bool value) {
  std::function<void()> call = [ran = std::move(ran), value] { ran(value); };
  if (mustHold()) {
    hold(std::move(call), true);
    return;
  }
  post(std::move(call), true);
}

void DelegateCallQueue::hold(std::function<void()> call, bool answer) {
  held_.push_back({std::move(call), answer});
  schedule();
}

void DelegateCallQueue::post(std::function<void()> call, bool answer) {
  RunLoop* loop = RunLoop::main();
  if (loop == nullptr) return;
  if (answer) {
    // Made whatever becomes of the view: it holds nothing of it.
    loop->post(std::move(call));
    return;
  }
  loop->post([self = std::weak_ptr<DelegateCallQueue*>(self_), owner = owner_, owned = owned_,
              call = std::move(call)] {
    std::shared_ptr<void> keep = owner.lock();
    if (self.lock() && (keep || !owned)) call();
  });
}

void DelegateCallQueue::dropHeld() {
  std::deque<Held> held = std::move(held_);
  held_.clear();
  RunLoop* loop = RunLoop::main();
  if (loop == nullptr) return;
  for (Held& entry : held) {
    if (entry.answer) loop->post(std::move(entry.call));
  }
}

void DelegateCallQueue::schedule() {
  // A run in progress makes what is held now once the call it is in returns.
  if (posted_ || running_ || holds_ > 0 || held_.empty()) return;
  RunLoop* loop = RunLoop::main();
  if (loop == nullptr) return;  // no main loop runs: nothing would make the calls
  posted_ = true;
  // Runs once no wait holds the loop, after what was posted before it: the delegate's calls keep
  // their order with the rest of the application's work.
  loop->post([self = std::weak_ptr<DelegateCallQueue*>(self_), owner = owner_, owned = owned_] {
    std::shared_ptr<void> keep = owner.lock();
    std::shared_ptr<DelegateCallQueue*> queue = self.lock();
    if (!queue) return;
    if (owned && !keep) {
      // The view has gone: its calls with it, but for the answers.
      (*queue)->posted_ = false;
      (*queue)->dropHeld();
      return;
    }
    (*queue)->runHeld();
  });
}

void DelegateCallQueue::logFailedCall(const char* what) {
  base::log(std::string("WebView: a delegate call failed: ") +
            (what != nullptr ? what : "it threw something that is not an exception"));
}

void DelegateCallQueue::runHeld() {
  posted_ = false;
  // One run at a time: a run entered again from inside one of its calls (a nested main loop)
  // leaves the rest to the run in progress.
  if (running_) return;
  // The run ends however this function is left: a run left marked as running would hold every
  // later call of the view for good. What is still held then is made by a run of its own.
  class Running {
   public:
    explicit Running(DelegateCallQueue& queue) : queue_(queue), alive_(queue.self_) {
      queue_.running_ = true;
    }
    ~Running() {
      // A call may destroy the view, and this queue with it: nothing is touched then.
      if (alive_.expired()) return;
      queue_.running_ = false;
      queue_.schedule();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    bool queueGone() const { return alive_.expired(); }

   private:
    DelegateCallQueue& queue_;
    std::weak_ptr<DelegateCallQueue*> alive_;
  } running(*this);
  // A call that starts a wait holds what arrives meanwhile; the end of that wait schedules the
  // rest.
  while (!held_.empty() && holds_ == 0) {
    std::function<void()> call = std::move(held_.front().call);
    held_.pop_front();
    try {
      call();
    } catch (const std::exception& e) {
      logFailedCall(e.what());
    } catch (...) {
      logFailedCall(nullptr);
    }
    if (running.queueGone()) return;
  }
}

}  // namespace portico::platform
