#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace portico::platform {

// The order in which a web view's delegate hears of things (a load decision's effects, a load
// event, a document's commit or end, a message) and its callers get their answers (whether a
// delivered script ran): the order the view learnt of them. Nothing reaches the delegate while the
// view waits for its page (a synchronous evaluation) or while any wait holds the main run loop
// (RunLoop::DispatchHold): calls are held then, and made in order by a post to the main run loop
// once no wait holds it; once calls are held, later ones queue behind them, so the delegate is
// never re-entered from inside its own script calls.
//
// Held calls are made by one run at a time, and never nested: a call delivered from inside a held
// call (the delegate loads a page, which reports its start) queues behind the held calls and is
// made by the same run once the call that delivered it has returned; a held call that turns the
// main run loop itself (a nested loop) finds the run busy, and the calls behind it wait for it to
// return. A call that starts a wait (a synchronous evaluation) stops the run; the wait's end
// starts the next one.
//
// Calls belong to the view: once it has gone (its owner is gone, dropHeld(), or this queue is
// destroyed), calls still held or posted are not made. Answers (answerLater) are the exception:
// each is made exactly once, the view gone or not. The real and the fake web view deliver through
// it. Without a main run loop, held calls and answers are never made (nothing would run them).
// Main thread only.
class DelegateCallQueue {
 public:
  DelegateCallQueue() = default;
  // Makes the answers still held, from the main run loop (see answerLater).
  ~DelegateCallQueue();
  DelegateCallQueue(const DelegateCallQueue&) = delete;
  DelegateCallQueue& operator=(const DelegateCallQueue&) = delete;

  // The object the calls belong to (the web view): kept alive for each call made, and held calls
  // are not made once it has gone. Set once, before the first call; none: no object.
  void setOwner(std::weak_ptr<void> owner) {
    owner_ = std::move(owner);
    owned_ = true;
  }

  // Makes `call` now, or holds it while a wait holds calls (or earlier calls are still held, to
  // keep their order, or a run of held calls is making them).
  void deliver(std::function<void()> call);
  // Makes `call` from the main run loop, after every call delivered so far: never from inside the
  // caller's own call, and without holding the calls delivered after it (they may come first).
  void deliverLater(std::function<void()> call);
  // Tells `ran` `value` as deliverLater() makes a call, in order with what the delegate heard
  // before it, and exactly once: should the view go first (its held calls dropped, its owner
  // gone before the post runs, this queue destroyed), it is told all the same, with the same
  // value, from the main run loop. For what a caller waits for whatever becomes of the view
  // (whether a delivered script ran); `ran` must hold nothing of the view's.
  void answerLater(std::function<void(bool)> ran, bool value);
  // Drops the held calls unmade (the view goes); the answers among them are made from the main
  // run loop.
  void dropHeld();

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

  // Calls a delegate member (a copy: the delegate may replace itself meanwhile) with `args`;
  // whatever it throws is logged, and goes no further (into the engine's or the main loop's C
  // code).
  template <typename Fn, typename... Args>
  static void call(const Fn& member, const Args&... args) {
    if (!member) return;
    try {
      auto copy = member;
      copy(args...);
    } catch (const std::exception& e) {
      logFailedCall(e.what());
    } catch (...) {
      logFailedCall(nullptr);
    }
  }

 private:
  // Logs that a delegate call threw `what` (null: something that is not a std::exception).
  static void logFailedCall(const char* what);

  // A held call; an answer is made even once the view has gone.
  struct Held {
    std::function<void()> call;
    bool answer = false;
  };

  // Whether a call now has to wait behind others (or for a wait to end).
  bool mustHold() const;
  void hold(std::function<void()> call, bool answer);
  void post(std::function<void()> call, bool answer);
  void schedule();
  void runHeld();

  std::weak_ptr<void> owner_;
  bool owned_ = false;
  std::deque<Held> held_;
  int holds_ = 0;
  bool posted_ = false;   // a post to the main run loop will make the held calls
  bool running_ = false;  // runHeld() is making the held calls
  // Lives as long as this object: the post that makes the held calls finds it gone otherwise.
  std::shared_ptr<DelegateCallQueue*> self_ = std::make_shared<DelegateCallQueue*>(this);
};

}  // namespace portico::platform
