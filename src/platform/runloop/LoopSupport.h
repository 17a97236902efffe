#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runloop/RunLoop.h"

namespace portico::platform {

// The timers of one loop, ordered by due time and then by scheduling order. Shared by the loop
// implementations so that they order and cancel timers the same way. Loop thread only, except
// that a handle may be cancelled or destroyed on any thread.
class TimerQueue {
 public:
  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Schedules `fn` at `due`; with a non-zero `interval` it repeats every `interval` (at least one
  // millisecond, so a repeating timer cannot starve its loop). The handle cancels on destruction
  // and may outlive the queue.
  std::unique_ptr<Timer> schedule(TimePoint due, Duration interval, std::function<void()> fn);

  // The due time of the earliest timer, if any.
  std::optional<TimePoint> nextDue() const;

  // A mark for fireOne(): timers scheduled (or rescheduled) after the mark are left for later, so
  // one pass over the due timers always ends.
  uint64_t mark() const;

  // Fires the earliest timer that is due at `now` and was scheduled before `mark`; false when
  // there is none. A repeating timer is rescheduled one interval after its due time (or after
  // `now`, when the loop fell behind).
  bool fireOne(TimePoint now, uint64_t mark);

  // The number of scheduled timers.
  size_t size() const;

  // Drops every timer without firing it.
  void clear();

 private:
  struct State;
  struct Core;
  class Handle;
  std::shared_ptr<Core> core_;
};

// The callbacks posted to one loop, in FIFO order. Thread-safe.
class PostQueue {
 public:
  // Appends `fn`; returns true when the queue was empty before.
  bool push(std::function<void()> fn);
  // Removes and returns the oldest callback, if any.
  std::optional<std::function<void()>> pop();
  size_t size() const;
  bool empty() const { return size() == 0; }
  // Drops every pending callback (destroying them outside the lock).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posts_;  // guarded by mutex_
};

// Drops a loop's pending posts and timers while the loop can still take new ones: destroying a
// callback may destroy an object that posts to the loop on its way out (a deleteSoon, a last
// timer), and what it posts is dropped in turn, until nothing new comes. Loop thread only.
void dropPendingWork(PostQueue& posts, TimerQueue& timers);

// The nested run()/runUntil() calls active on a loop. quit() ends the innermost one. Thread-safe.
class RunFrames {
 public:
  // Marks one run()/runUntil() call for as long as it lives. Loop thread only.
  class Scope {
   public:
    Scope(RunFrames& frames, const std::function<bool()>* predicate);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool quitRequested() const;

   private:
    friend class RunFrames;
    RunFrames& frames_;
    const std::function<bool()>* predicate_;
    bool quit_ = false;  // guarded by frames_.mutex_
  };

  // Asks the innermost active call to return; does nothing when none is active.
  void quit();
  // True when the innermost call should return now: it was asked to quit or its predicate holds.
  // Loop thread only (it evaluates the predicate).
  bool shouldStop() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Scope*> frames_;  // guarded by mutex_
};

}  // namespace portico::platform
