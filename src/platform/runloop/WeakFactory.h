#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {

// The one liveness guard for callbacks that may outlive their owner. An owner keeps a factory as
// its last member (so it goes first), made with `this`; callbacks it hands out hold weak()
// references or are wrapped by bind(), and do nothing once the owner is gone. Delayed calls made
// with postDelayed() are kept in the factory and cancelled with it.
//
// The references do not keep the owner alive: what weak().lock() gives is for the call that
// locked it, on the owner's thread. An owner that is itself shared by design (a shared_ptr with
// weak back references) hands out weak_from_this() instead, which also keeps it alive during the
// call. Thread rule: the owner's thread; a reference may be copied and dropped on any thread.
template <typename T>
class WeakFactory {
 public:
  explicit WeakFactory(T* owner) : self_(owner, [](T*) {}) {}
  // Ends every reference and cancels every pending delayed call.
  ~WeakFactory() { invalidate(); }
  WeakFactory(const WeakFactory&) = delete;
  WeakFactory& operator=(const WeakFactory&) = delete;

  // A reference to the owner that expires when the factory goes or is invalidated.
  std::weak_ptr<T> weak() const { return self_; }

  // `fn` wrapped so that a call runs `fn(owner, args...)` while the owner lives and does nothing
  // afterwards.
  template <typename Fn>
  auto bind(Fn fn) const {
    return [weak = weak(), fn = std::move(fn)](auto&&... args) mutable {
      if (std::shared_ptr<T> owner = weak.lock()) fn(*owner, std::forward<decltype(args)>(args)...);
    };
  }

  // Runs `fn(owner)` on `loop` after `delay`. The call is kept here until it has run: the
  // factory's destruction, invalidate() or cancelPending() cancels it. Thread of `loop` only.
  void postDelayed(RunLoop& loop, Duration delay, std::function<void(T&)> fn) {
    std::erase_if(timers_, [](const std::unique_ptr<Timer>& t) { return !t->isActive(); });
    timers_.push_back(loop.postDelayed(delay, bind(std::move(fn))));
  }
  // How many delayed calls are still to run.
  size_t pendingCount() const {
    return static_cast<size_t>(
        std::count_if(timers_.begin(), timers_.end(),
                      [](const std::unique_ptr<Timer>& t) { return t->isActive(); }));
  }
  // Cancels every delayed call still to run.
  void cancelPending() { timers_.clear(); }

  // Ends every reference, handed out or still to come, and cancels the pending calls: for an
  // owner whose destructor must silence its callbacks before it tears down its members.
  void invalidate() {
    cancelPending();
    self_.reset();
  }
  // False once invalidated.
  bool isValid() const { return self_ != nullptr; }

 private:
  std::shared_ptr<T> self_;  // owns nothing: its control block is what the references watch
  std::vector<std::unique_ptr<Timer>> timers_;
};

}  // namespace portico::platform
