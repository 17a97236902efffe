#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/Log.h"

namespace portico::platform {

// The order in which a web view's delegate hears of things (a load decision's effects, a load
// event, a document's commit or end, a message) and its callers get their answers (whether a
// delivered script ran): the order the view learnt of them. Nothing reaches the delegate while the
// view waits for its page (a synchronous evaluation) or while any wait holds the main run loop
// (RunLoop::DispatchHold): calls are held then, and made in order by a post to the main run loop
// once no wait holds it; once calls are held, later ones queue behind them, so the delegate is
// never re-entered from inside its own script calls. The real and the fake web view deliver
// through it. Without a main run loop, held calls are never made. Main thread only.
class DelegateCallQueue {
 public:
  DelegateCallQueue() = default;
  DelegateCallQueue(const DelegateCallQueue&) = delete;
  DelegateCallQueue& operator=(const DelegateCallQueue&) = delete;

  // The object the calls belong to (the web view): kept alive for each call made, and held calls
  // are not made once it has gone. Set once, before the first call; none: no object.
  void setOwner(std::weak_ptr<void> owner) {
    owner_ = std::move(owner);
    owned_ = true;
  }

  // Makes `call` now, or holds it while a wait holds calls (or earlier calls are still held, to
  // keep their order).
  void deliver(std::function<void()> call);
  // Makes `call` from the main run loop, after every call delivered so far: never from inside the
  // caller's own call, and without holding the calls delivered after it (they may come first). For
  // what a caller is told back (whether a delivered script ran), in order with what the delegate
  // heard before it.
  void deliverLater(std::function<void()> call);
  // Drops the held calls unmade (the view goes).
  void dropHeld() { held_.clear(); }

  // Holds the calls that arrive while it lives (the view waits for its page).
  class Hold {
   public:
    explicit Hold(DelegateCallQueue& queue) : queue_(queue) { ++queue_.holds_; }
    ~Hold() {
      --queue_.holds_;
      queue_.schedule();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    DelegateCallQueue& queue_;
  };

  // Calls a delegate member (a copy: the delegate may replace itself meanwhile) with `args`; an
  // exception it throws is logged.
  template <typename Fn, typename... Args>
  static void call(const Fn& member, const Args&... args) {
    if (!member) return;
    try {
      auto copy = member;
      copy(args...);
    } catch (const std::exception& e) {
      base::log(std::string("WebView: a delegate call failed: ") + e.what());
    }
  }

 private:
  void schedule();
  void runHeld();

  std::weak_ptr<void> owner_;
  bool owned_ = false;
  std::deque<std::function<void()>> held_;
  int holds_ = 0;
  bool posted_ = false;  // a post to the main run loop will make the held calls
  // Lives as long as this object: the post that makes the held calls finds it gone otherwise.
  std::shared_ptr<DelegateCallQueue*> self_ = std::make_shared<DelegateCallQueue*>(this);
};

}  // namespace portico::platform
